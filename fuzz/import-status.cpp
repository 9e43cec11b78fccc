/*
 * Feeds fuzzed gpg output to the import check, the passphrase-change check and the version parser,
 * and aborts when a property breaks. The input is split into an expectation, a fingerprint and a
 * status text, and all three checks get that same text. Two kinds of property are used: a changed
 * input must give the same or a stricter verdict, and a simpler model written here must agree with
 * the real code.
 */
#include "FuzzSupport.h"
#include "gpgme/GPGVersion.h"
#include "lifecycle/GPGKeyEditor.h"
#include "lifecycle/GPGPublicKeyImporter.h"
#include "platform/AsciiText.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ondrik {
namespace {

using fuzz::check;
using fuzz::withCarriageReturns;

// The first input byte picks an entry modulo the size, so a byte of 4 picks index 1. The list also
// serves the check that expectations exclude each other, so a value left out here would go
// untested.
constexpr std::array<ImportExpectation, 3> expectations{ImportExpectation::newPublicKey,
                                                        ImportExpectation::revocationCertificate,
                                                        ImportExpectation::revokedKeyUpdate};

// Flips each letter, so a1F becomes A1f. Unlike turning everything to one case, this changes every
// text that has a letter.
std::string swappedCase(std::string_view text) {
    std::string result(text);
    for (char& character : result) {
        character = character == AsciiText::upper(character) ? AsciiText::lower(character)
                                                             : AsciiText::upper(character);
    }
    return result;
}

bool accepted(std::string_view status, std::string_view fingerprint,
              ImportExpectation expectation) {
    return GPGPublicKeyImporter::importStatusAccepted(status, fingerprint, expectation);
}

// One report can only prove one thing: the expectations exclude each other by their counts.
void checkImportStatus(std::string_view status, std::string_view fingerprint,
                       ImportExpectation expectation) {
    const bool verdict = accepted(status, fingerprint, expectation);
    // Tested in one direction only: a rejected report may look like anything, but an accepted one
    // must have both parts.
    check(!verdict || (AsciiText::isHexadecimal(fingerprint) &&
                       status.find("IMPORT_RES") != std::string_view::npos),
          "an accepted import names a hexadecimal fingerprint and has a result line");
    check(accepted(status, swappedCase(fingerprint), expectation) == verdict,
          "the fingerprint's letter case does not matter");
    check(accepted(withCarriageReturns(status), fingerprint, expectation) == verdict,
          "CR LF line ends read like LF");
    // The leading line break puts the problem on a line of its own even when the status stops in
    // the middle of one.
    check(
        !accepted(std::string(status) + "\n[GNUPG:] IMPORT_PROBLEM 1\n", fingerprint, expectation),
        "an import problem rejects the import");
    if (verdict) {
        check(std::ranges::none_of(expectations,
                                   [&](ImportExpectation other) {
                                       return other != expectation &&
                                              accepted(status, fingerprint, other);
                                   }),
              "at most one expectation accepts a report");
    }
}

// Fields may be split at any white space, so the words are sought in order, not as one text.
bool namesPassphraseSuccess(std::string_view status) {
    // Searching on from the end of the last word keeps the order. The test is looser than a real
    // parser, as the words may lie on different lines, so it can only show that a success was
    // impossible.
    std::size_t offset = 0;
    constexpr std::array<std::string_view, 3> words{"[GNUPG:]", "SUCCESS", "keyedit.passwd"};
    for (const std::string_view word : words) {
        offset = status.find(word, offset);
        if (offset == std::string_view::npos) {
            return false;
        }
        offset += word.size();
    }
    return true;
}

void checkPassphraseStatus(std::string_view status) {
    const bool succeeded = GPGKeyEditor::passphraseChangeSucceeded(status);
    // The words can be present and the change still have failed, so only success is held against
    // them.
    check(!succeeded || namesPassphraseSuccess(status),
          "a passphrase change succeeds only with its SUCCESS line");
    check(!GPGKeyEditor::passphraseChangeSucceeded(std::string(status) + "\n[GNUPG:] ERROR x 1\n"),
          "an error line fails a passphrase change");
    // Text that already has a CR is left out: its CR LF would become CR CR LF, which is more than
    // another style of line end.
    if (status.find('\r') == std::string_view::npos) {
        check(GPGKeyEditor::passphraseChangeSucceeded(withCarriageReturns(status)) == succeeded,
              "CR LF line ends read like LF");
    }
}

// Numeric order of two runs of digits of any length.
int compareDigits(std::string_view left, std::string_view right) {
    // Without leading zeros, 007 becomes 7 and 000 becomes empty, so length can stand for size: 10
    // beats 9 by having more digits. Only runs of equal length are compared as text, where text
    // order is numeric order.
    const auto significant = [](std::string_view digits) {
        const std::size_t first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    left = significant(left);
    right = significant(right);
    if (left.size() != right.size()) {
        return left.size() < right.size() ? -1 : 1;
    }
    return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

// Splits 2.4.10 into 2, 4 and 10, whatever stands between them. The runs are views into text, so
// text must outlive them.
std::vector<std::string_view> digitRuns(std::string_view text) {
    const auto isDigit = [](char character) { return AsciiText::isDecimalDigit(character); };
    std::vector<std::string_view> runs;
    auto end = text.begin();
    while (end != text.end()) {
        const auto begin = std::find_if(end, text.end(), isDigit);
        end = std::find_if_not(begin, text.end(), isDigit);
        if (begin != end) {
            runs.emplace_back(begin, end);
        }
    }
    return runs;
}

// The same judgement as GPGVersion::meetsMinimum, on digit runs instead of machine integers.
bool meetsMinimumExactly(std::string_view version) {
    const auto have = digitRuns(version);
    const auto need = digitRuns(GPGVersion::minimumEngine);
    // The shorter version is filled up with zeros, so 2.4 equals 2.4.0. The first differing run
    // decides, and equal versions meet the minimum.
    for (std::size_t index = 0; index < std::max(have.size(), need.size()); ++index) {
        const int order = compareDigits(index < have.size() ? have[index] : "0",
                                        index < need.size() ? need[index] : "0");
        if (order != 0) {
            return order > 0;
        }
    }
    return true;
}

void checkVersionText(std::string_view text) {
    if (const auto version = GPGVersion::fromText(text)) {
        check(text.find(*version) != std::string_view::npos, "a version is part of the text");
        check(AsciiText::isDecimalDigit(version->front()) &&
                  AsciiText::isDecimalDigit(version->back()) &&
                  version->find_first_not_of("0123456789.") == std::string::npos &&
                  version->find("..") == std::string::npos &&
                  version->find('.') != std::string::npos,
              "a version is dot-separated runs of digits");
    }
    // Compared for every text, even one in which no version was found, so both sides must also
    // agree on malformed input.
    check(GPGVersion::meetsMinimum(text) == meetsMinimumExactly(text),
          "the minimum version check compares numbers of any length");
}

} // namespace
} // namespace ondrik

// One byte choosing the expectation, the expected fingerprint, a NUL byte, then gpg's status
// text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondrik;
    if (size == 0) {
        return 0;
    }
    const ImportExpectation expectation = expectations[data[0] % expectations.size()];
    std::string_view input = fuzz::textOf(data + 1, size - 1);
    // Cuts the fingerprint off input, which from here on is the status text alone. Without a NUL
    // byte the whole input is the fingerprint and the status is empty.
    const std::string_view fingerprint = fuzz::nextPart(input);
    checkImportStatus(input, fingerprint, expectation);
    checkPassphraseStatus(input);
    checkVersionText(input);
    return 0;
}
