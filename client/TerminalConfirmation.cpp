/*
 * Opens the controlling terminal, writes the summary and then the question to it, and judges one
 * line read back from the same descriptor. Failing to open the terminal gives error code 1, and
 * failing to write gives code 2. A failed or ended read is no error: the characters read so far
 * are judged, so an empty answer means no.
 */
#include "client/TerminalConfirmation.h"

#include "platform/FileDescriptor.h"
#include "platform/Strings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ondrik {

namespace {

// Bounds the memory an endless line can take. The loop in readLine runs while the size is at most
// this, so it stops with 65 characters held.
constexpr std::size_t longestAnswer = 64;

bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = ::write(descriptor, text.data(), text.size());
        if (count < 0 && errno != EINTR) {
            return false;
        }
        // A short write drops just the bytes that went out. After EINTR the count is -1, so
        // nothing is dropped and the same bytes are tried again.
        text.remove_prefix(count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    return true;
}

// One line; an end of input without one counts as no.
std::string readLine(int descriptor) {
    std::string line;
    char character = 0;
    while (line.size() <= longestAnswer) {
        const ssize_t count = ::read(descriptor, &character, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || character == '\n') {
            break;
        }
        line.push_back(character);
    }
    return line;
}

bool isYes(std::string answer) {
    // White space goes wherever it stands, so " Yes " becomes "yes". The translations are compared
    // as they are and match only if they are in lower case without spaces.
    std::erase_if(answer, [](unsigned char c) { return std::isspace(c) != 0; });
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The question names the answer in the user's language; y and yes always count.
    return answer == "y" || answer == "yes" || answer == Strings::translated("y") ||
           answer == Strings::translated("yes");
}

} // namespace

Result<bool> TerminalConfirmation::ask(std::string_view summary, std::string_view question) {
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.valid()) {
        return fail(Error{errorDomain, 1,
                          Strings::translated("There is no terminal to confirm the change on. Run "
                                              "the command in a terminal, or pass --yes to "
                                              "confirm it in advance.")});
    }
    if (!writeAll(terminal.get(), summary) || !writeAll(terminal.get(), question)) {
        return fail(
            Error{errorDomain, 2,
                  Strings::translated("The confirmation could not be shown on the terminal.")});
    }
    return isYes(readLine(terminal.get()));
}

} // namespace ondrik
