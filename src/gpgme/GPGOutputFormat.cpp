/*
 * Runs gpg within a time and output limit and cuts its text into lines, status words or colon
 * fields. Line and word splitting share one loop and differ only in the function that measures a
 * separator; colon records have their own loop because their empty fields carry meaning. The
 * pieces are views into the caller's text, so that buffer must outlive them.
 */
#include "gpgme/GPGOutputFormat.h"

#include <array>
#include <span>

namespace ondrik {

namespace {

using Fields = GPGOutputFormat::Fields;

// U+0085, U+2028 and U+2029 end a line as surely as LF does.
constexpr std::array<std::string_view, 3> wideTerminators{"\xC2\x85", "\xE2\x80\xA8",
                                                          "\xE2\x80\xA9"};
// U+00A0, U+1680, U+202F, U+205F and U+3000; U+2000 to U+200A are a range of their own.
constexpr std::array<std::string_view, 5> wideSpaces{"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF",
                                                     "\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t prefixLength(std::string_view text, std::span<const std::string_view> candidates) {
    for (const std::string_view candidate : candidates) {
        if (text.starts_with(candidate)) {
            return candidate.size();
        }
    }
    return 0;
}

// Byte length of the line terminator text starts with, or 0.
std::size_t terminatorLength(std::string_view text) {
    // Tested before the lone CR, so that a CRLF pair counts as one terminator of two bytes.
    if (text.starts_with("\r\n")) {
        return 2;
    }
    if (text.starts_with('\n') || text.starts_with('\r') || text.starts_with('\v') ||
        text.starts_with('\f')) {
        return 1;
    }
    return prefixLength(text, wideTerminators);
}

// U+2000 to U+200A are encoded as E2 80 80 to E2 80 8A, so only the third byte varies.
bool startsWithEnQuadToHairSpace(std::string_view text) {
    if (text.size() < 3 || text[0] != '\xE2' || text[1] != '\x80') {
        return false;
    }
    // Where char is signed, a byte such as 0x80 is negative and would fail the range test without
    // this cast.
    const auto last = static_cast<unsigned char>(text[2]);
    return last >= 0x80 && last <= 0x8A;
}

// Byte length of the Unicode white space character text starts with, or 0.
std::size_t whiteSpaceLength(std::string_view text) {
    if (const std::size_t terminator = terminatorLength(text); terminator > 0) {
        return terminator;
    }
    if (text.starts_with(' ') || text.starts_with('\t')) {
        return 1;
    }
    if (startsWithEnQuadToHairSpace(text)) {
        return 3;
    }
    return prefixLength(text, wideSpaces);
}

// The non-empty pieces between separators.
Fields splitDroppingEmpty(std::string_view text, std::size_t (*separatorLength)(std::string_view)) {
    Fields pieces;
    std::size_t start = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t length = separatorLength(text.substr(offset));
        // Stepping by single bytes is enough for UTF-8: each separator begins with an ASCII or
        // lead byte, so none can match in the middle of another character.
        if (length == 0) {
            ++offset;
            continue;
        }
        // Adjacent separators leave offset equal to start and add nothing: "a\n\nb" gives "a" and
        // "b".
        if (offset > start) {
            pieces.push_back(text.substr(start, offset - start));
        }
        offset += length;
        start = offset;
    }
    // Text that does not end in a separator still has its last piece pending here.
    if (offset > start) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

} // namespace

Result<SecureBytes> GPGOutputFormat::run(const GPGCommandRunner& gpg,
                                         const std::vector<std::string>& arguments, Limits limits) {
    return gpg.run(arguments, limits.timeoutSeconds, limits.maximumOutputLength);
}

std::vector<std::string> GPGOutputFormat::throwAwayHomeArguments(const std::string& home) {
    return {"--no-options", "--homedir", home, "--batch", "--no-autostart", "--no-auto-key-locate"};
}

Fields GPGOutputFormat::lines(std::string_view text) {
    return splitDroppingEmpty(text, terminatorLength);
}

std::optional<Fields> GPGOutputFormat::statusFields(std::string_view line) {
    Fields fields = splitDroppingEmpty(line, whiteSpaceLength);
    // The empty test must come first, since front() on an empty vector is undefined; a blank line
    // thus gives nullopt.
    if (fields.empty() || fields.front() != GPGCommandRunner::statusTag) {
        return std::nullopt;
    }
    return fields;
}

// Always gives one field more than there are colons: "pub::x" gives "pub", "" and "x", and an
// empty line gives one empty field.
Fields GPGOutputFormat::colonFields(std::string_view line) {
    Fields fields;
    std::size_t start = 0;
    for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
         colon = line.find(':', start)) {
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

std::string_view GPGOutputFormat::withoutLeadingWhiteSpace(std::string_view text) {
    // Ends on empty text as well, for which whiteSpaceLength returns 0.
    while (const std::size_t space = whiteSpaceLength(text)) {
        text.remove_prefix(space);
    }
    return text;
}

} // namespace ondrik
