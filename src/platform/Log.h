#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ondrik {

// The system log (syslog, ident "ondrik-gpg-connector"), with the category
// written into each line; copied to standard error when that is a terminal, and
// written there instead where no system log listens. Messages are escaped, so
// each is one line whose text nothing in it can hide or reorder.
namespace Log {

enum class Level { debug, info, error };
enum class Category { operations, channel, gpgme, update, app };

void write(Level level, Category category, std::string_view message);

inline void error(Category category, std::string_view message) {
    write(Level::error, category, message);
}
inline void info(Category category, std::string_view message) {
    write(Level::info, category, message);
}

// An argument that must not reach the log unless the user asked for private
// logging (ONDRIK_GPG_CONNECTOR_PRIVATE_LOGGING=1, read once).
std::string privateArgument(std::string_view value);

const char* categoryName(Category category);

// The message as it is written: \n, \t and \r spelled out, everything else as
// UnicodeText::escapedForDisplay shows it (control and format characters and each byte of
// ill-formed UTF-8 as \xHH or \u{HHHH}), so journalctl shows text rather than "[blob data]".
std::string escapedLine(std::string_view message);

// Whether a system log listens on the socket at socketPath.
bool acceptsLogLines(const char* socketPath);

// Whether the lines written go to standard error as well (a terminal, or no system log).
bool reachesStandardError();
// Whether whoever reads standard error sees the lines written: they reach it, or it is the
// journal stream systemd connected (JOURNAL_STREAM), which has them already.
bool standardErrorShowsTheLines();

// Lets tests see the lines the program writes; an empty function restores syslog.
using Sink = std::function<void(Level, Category, std::string_view)>;
void replaceSinkForTesting(Sink sink);

} // namespace Log
} // namespace ondrik
