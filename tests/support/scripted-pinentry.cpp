// A pinentry for tests: answers GETPIN from a file instead of a person.
// Usage: scripted-pinentry <answer-file> <log-file> [options gpg-agent adds, ignored]
// The answer file holds "cancel", or "answer" followed by a newline and the passphrase bytes,
// or "answers" followed by one passphrase a line: each prompt takes the first line, and the
// last line keeps answering (a passphrase change asks for the old one, then the new one twice).
// "hold" keeps a prompt open, like a person who has not typed yet, until the file says otherwise
// or the agent goes away. "no display" makes it exit before its greeting, as pinentry-gtk-2 or
// pinentry-qt do where they find no display of theirs.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

struct Answer {
    bool cancel;
    std::string passphrase;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Takes the first of several answers and leaves the rest for the next prompt.
Answer takeNextAnswer(const std::string& path, const std::string& answers) {
    const std::size_t end = answers.find('\n');
    if (end == std::string::npos) {
        return {false, answers};
    }
    const std::string draft = path + ".next";
    std::ofstream(draft, std::ios::binary) << "answers\n" << answers.substr(end + 1);
    std::rename(draft.c_str(), path.c_str());
    return {false, answers.substr(0, end)};
}

// A missing or unreadable file cancels, so a forgotten answer fails a test instead of hanging it.
Answer readAnswer(const std::string& path) {
    const std::string content = readFile(path);
    const std::string sequencePrefix = "answers\n";
    if (content.compare(0, sequencePrefix.size(), sequencePrefix) == 0) {
        return takeNextAnswer(path, content.substr(sequencePrefix.size()));
    }
    const std::string answerPrefix = "answer\n";
    if (content.compare(0, answerPrefix.size(), answerPrefix) != 0) {
        return {true, ""};
    }
    return {false, content.substr(answerPrefix.size())};
}

std::string assuanEscaped(const std::string& data) {
    std::string escaped;
    for (const char character : data) {
        if (character == '%') {
            escaped += "%25";
        } else if (character == '\r') {
            escaped += "%0D";
        } else if (character == '\n') {
            escaped += "%0A";
        } else {
            escaped += character;
        }
    }
    return escaped;
}

void reply(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

constexpr int holdPollMilliseconds = 20;

// False when the agent closed its end while the prompt was held: nobody is left to answer.
bool waitWhileHeld(const std::string& answerPath) {
    while (readFile(answerPath) == "hold\n") {
        pollfd agent{STDIN_FILENO, POLLIN, 0};
        if (::poll(&agent, 1, holdPollMilliseconds) != 0) {
            return false;
        }
    }
    return true;
}

// The variables by which a real pinentry finds its display, as gpg-agent handed them on.
void logSession(const std::string& logPath) {
    std::ofstream log(logPath, std::ios::app);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            log << "session " << name << "=" << value << "\n";
        }
    }
}

void servePin(const std::string& answerPath, const std::string& logPath) {
    std::ofstream(logPath, std::ios::app) << "GETPIN\n";
    logSession(logPath);
    if (!waitWhileHeld(answerPath)) {
        std::exit(0);
    }
    const Answer answer = readAnswer(answerPath);
    if (answer.cancel) {
        reply("ERR 83886179 Operation cancelled <Pinentry>");
        return;
    }
    if (!answer.passphrase.empty()) {
        reply("D " + assuanEscaped(answer.passphrase));
    }
    reply("OK");
}

void serveInfo(const std::string& what) {
    if (what == "pid") {
        reply("D " + std::to_string(::getpid()));
    } else if (what == "version") {
        reply("D 1.2.1");
    }
    reply("OK");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: scripted-pinentry <answer-file> <log-file>\n";
        return 2;
    }
    const std::string answerPath = argv[1];
    const std::string logPath = argv[2];
    if (readFile(answerPath) == "no display\n") {
        std::cerr << "could not connect to display\n";
        return 1;
    }
    reply("OK Pleased to meet you");
    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "GETPIN") {
            servePin(answerPath, logPath);
        } else if (command == "GETINFO") {
            serveInfo(argument);
        } else if (command == "BYE") {
            reply("OK closing connection");
            return 0;
        } else {
            // Settings, CONFIRM, MESSAGE and RESET all succeed: the script only decides GETPIN.
            reply("OK");
        }
    }
    return 0;
}
