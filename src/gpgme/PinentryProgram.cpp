/*
 * Finds out which pinentry gpg-agent would start, so that it can be named to the user. current
 * first looks for the option in the home's gpg-agent.conf through configuredIn; failing that, it
 * runs gpgconf and has defaultIn pick the path from its component list. Both parsers work on text
 * alone and take it line by line with nextLine. The name found is refused if it holds control or
 * format characters, and is otherwise resolved where possible.
 */
#include "gpgme/PinentryProgram.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/PathTrust.h"
#include "gpgme/ProcessRunner.h"
#include "platform/AsciiText.h"
#include "platform/FileDescriptor.h"
#include "platform/UnicodeText.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik::PinentryProgram {

namespace {

constexpr std::array<const char*, 2> gpgconfPaths{"/usr/bin/gpgconf", "/usr/local/bin/gpgconf"};
constexpr std::size_t maximumConfigurationLength = 1'048'576;
constexpr std::size_t maximumComponentsLength = 65'536;
constexpr double gpgconfTimeoutSeconds = 5;
// The carriage return is included so that files with CRLF line ends parse the same.
constexpr std::string_view blanks = " \t\r";

// The next line of text, which is then left without it.
std::string_view nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline empties text, which ends the callers' loops.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

int hexDigit(char digit) {
    constexpr std::string_view digits = "0123456789abcdef";
    const std::size_t value =
        digits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(digit))));
    return value == std::string_view::npos ? -1 : static_cast<int>(value);
}

// gpgconf writes its field separator and the percent sign itself as %XX.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Both digits must be present: "%3a" becomes ":", while a cut-off "%3" at the end is
        // copied as it stands.
        const int high = index + 2 < text.size() ? hexDigit(text[index + 1]) : -1;
        const int low = index + 2 < text.size() ? hexDigit(text[index + 2]) : -1;
        if (text[index] == '%' && high >= 0 && low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            index += 2;
        } else {
            decoded += text[index];
        }
    }
    return decoded;
}

// O_NONBLOCK and the fstat keep a FIFO in the file's place from holding the request.
std::optional<std::string> readSmallFile(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // Sized to the limit at once and cut to the bytes read afterwards. Of a longer file, just the
    // first maximumConfigurationLength bytes are seen.
    std::string content(maximumConfigurationLength, '\0');
    std::size_t total = 0;
    while (total < content.size()) {
        const ssize_t count = ::read(file.get(), content.data() + total, content.size() - total);
        if (count == 0 || (count < 0 && errno != EINTR)) {
            break;
        }
        // An interrupted read adds nothing and is tried again.
        total += count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    content.resize(total);
    return content;
}

std::optional<std::string> builtInDefault() {
    for (const char* path : gpgconfPaths) {
        // Checked before it is run: the program and the directories from /usr down must belong to
        // root.
        const auto gpgconf = PathTrust::trustedRealPath(path, {"/usr"}, OwnerPolicy::rootOnly,
                                                        ImageKind::executable);
        if (!gpgconf) {
            continue;
        }
        const auto components = runProcess(ProcessRequest{*gpgconf,
                                                          {"--list-components"},
                                                          GPGEnvironment::controlledEnvironment(),
                                                          maximumComponentsLength,
                                                          gpgconfTimeoutSeconds,
                                                          {}});
        // The first gpgconf that passes the check settles the answer; if its run fails, the next
        // path is not tried.
        return components ? defaultIn(components->view()) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> configuredIn(std::string_view agentConfiguration) {
    constexpr std::string_view option = "pinentry-program";
    std::optional<std::string> configured;
    while (!agentConfiguration.empty()) {
        const std::string_view line = AsciiText::trimmed(nextLine(agentConfiguration), blanks);
        // A blank must follow the name, so a longer option such as "pinentry-program-x" does not
        // match, nor does the bare name without a value.
        if (!line.starts_with(option) || line.size() == option.size() ||
            blanks.find(line[option.size()]) == std::string_view::npos) {
            continue;
        }
        std::string_view value = AsciiText::trimmed(line.substr(option.size()), blanks);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // An empty pair of quotes leaves an earlier value in place; otherwise a later line
        // replaces it.
        if (!value.empty()) {
            configured = std::string(value);
        }
    }
    return configured;
}

std::optional<std::string> defaultIn(std::string_view components) {
    constexpr std::string_view name = "pinentry:";
    while (!components.empty()) {
        const std::string_view line = nextLine(components);
        // The search starts behind the name, so it finds the colon after the description:
        // "pinentry:Passphrase Entry:/usr/bin/pinentry" yields "/usr/bin/pinentry". A line shorter
        // than the name finds none and is skipped.
        const std::size_t separator = line.find(':', name.size());
        if (line.starts_with(name) && separator != std::string_view::npos &&
            separator + 1 < line.size()) {
            return percentDecoded(line.substr(separator + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::string> current() {
    std::optional<std::string> named;
    if (const auto home = GPGEnvironment::gnupgHome()) {
        if (const auto configuration = readSmallFile(*home + "/gpg-agent.conf")) {
            named = configuredIn(*configuration);
        }
    }
    if (!named) {
        named = builtInDefault();
    }
    // It is shown to the user and sent to the main application.
    if (!named || UnicodeText::hasControlOrFormatCharacter(*named)) {
        return std::nullopt;
    }
    // resolvedRealPath accepts absolute paths alone, so a bare name such as "pinentry" is returned
    // as configured.
    return PathTrust::resolvedRealPath(*named).value_or(*named);
}

} // namespace ondrik::PinentryProgram
