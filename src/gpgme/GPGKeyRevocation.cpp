/*
 * Finds out why a key was revoked by reading gpg's colon-separated signature listing. The entry
 * point that takes a fingerprint runs gpg and hands its output to the parser, which walks it line
 * by line and stops at the first verified revocation of the primary key. A failed run and a key
 * without such a revocation both end in nullopt, so callers cannot tell them apart.
 */
#include "gpgme/GPGKeyRevocation.h"

#include "gpgme/GPGOutputFormat.h"

#include <charconv>

namespace ondrik {

namespace {

// Counted from 0, so these are the 11th and 21st fields of a line.
constexpr std::size_t signatureClassField = 10;
constexpr std::size_t commentField = 20;

// gpg writes the comment the way it writes user IDs: "\xHH" for the separator, the backslash
// and control characters, "\n" and the like for some of them.
std::string unescaped(std::string_view text) {
    std::string plain;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\\' || index + 1 == text.size()) {
            plain += text[index];
            continue;
        }
        const char kind = text[++index];
        unsigned value = 0;
        // Here index rests on the "x", and both digits must exist and be consumed. "\x3a" becomes
        // ":", while "\xzz" falls through to the last branch and yields "xzz".
        if (kind == 'x' && index + 2 < text.size() &&
            std::from_chars(text.data() + index + 1, text.data() + index + 3, value, 16).ptr ==
                text.data() + index + 3) {
            plain += static_cast<char>(value);
            index += 2;
        } else if (kind == 'n') {
            plain += '\n';
        } else if (kind == 'r') {
            plain += '\r';
        } else {
            plain += kind;
        }
    }
    return plain;
}

// A key revocation has class 20; gpg appends the reason code after a comma ("20x,01").
std::optional<std::int64_t> keyRevocationReason(std::string_view signatureClass) {
    if (!signatureClass.starts_with("20")) {
        return std::nullopt;
    }
    const std::size_t comma = signatureClass.find(',');
    std::int64_t reason = 0;
    if (comma == std::string_view::npos) {
        return reason;
    }
    const std::string_view code = signatureClass.substr(comma + 1);
    // The code must be hexadecimal to its end: "20x,01" gives 1. An unreadable code still belongs
    // to a revocation, so it counts as 0 instead of discarding the line.
    if (std::from_chars(code.data(), code.data() + code.size(), reason, 16).ptr !=
        code.data() + code.size()) {
        return std::int64_t{0};
    }
    return reason;
}

} // namespace

std::optional<GPGKeyRevocation> GPGKeyRevocation::fromColonListing(std::string_view listing) {
    bool inPrimaryKey = false;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        const auto fields = GPGOutputFormat::colonFields(line);
        // A rev line belongs to the record above it, so after the first uid or sub it concerns
        // that user ID or subkey, not the key itself.
        if (fields[0] == "pub") {
            inPrimaryKey = true;
        } else if (fields[0] == "uid" || fields[0] == "sub") {
            inPrimaryKey = false;
        }
        // Only a signature gpg verified ("!") counts: anyone can append an unverifiable one.
        if (!inPrimaryKey || fields[0] != "rev" || fields.size() <= signatureClassField ||
            fields[1] != "!") {
            continue;
        }
        const auto reason = keyRevocationReason(fields[signatureClassField]);
        if (!reason) {
            continue;
        }
        // A line too short for a comment still counts as a revocation, with an empty explanation.
        return GPGKeyRevocation{
            *reason, fields.size() > commentField ? unescaped(fields[commentField]) : ""};
    }
    return std::nullopt;
}

std::optional<GPGKeyRevocation> GPGKeyRevocation::of(const GPGCommandRunner& gpg,
                                                     const std::string& fingerprint) {
    // The "--" ends the options, so the fingerprint cannot be taken for one.
    const auto listing = GPGOutputFormat::run(
        gpg,
        {"--batch", "--no-auto-key-locate", "--with-colons", "--check-sigs", "--", fingerprint},
        GPGOutputFormat::listing);
    if (!listing) {
        return std::nullopt;
    }
    return fromColonListing(listing->view());
}

} // namespace ondrik
