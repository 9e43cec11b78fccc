/*
 * Finds a dotted version in free text and compares versions as lists of numbers against the
 * minimum engine version. Comparing numbers rather than characters puts 2.10 above 2.9.
 */
#include "gpgme/GPGVersion.h"

#include <algorithm>
#include <limits>

namespace ondrik::GPGVersion {

std::optional<std::string> fromText(std::string_view text) {
    const auto isDigit = [](char character) { return character >= '0' && character <= '9'; };
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1]))) {
            continue;
        }
        std::size_t end = start;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        std::size_t matched = end;
        while (matched + 1 < text.size() && text[matched] == '.' && isDigit(text[matched + 1])) {
            matched += 2;
            while (matched < text.size() && isDigit(text[matched])) {
                ++matched;
            }
        }
        // matched passes end only if a dotted group followed, so a lone number such as "20" is
        // rejected and the search moves on.
        if (matched > end) {
            return std::string(text.substr(start, matched - start));
        }
    }
    return std::nullopt;
}

// A run of digits too long for 64 bits stays at the largest value instead of wrapping
// round to a small one, so it still compares as the large number it is.
std::vector<std::uint64_t> components(std::string_view text) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> components;
    bool inRun = false;
    for (const char character : text) {
        if (character < '0' || character > '9') {
            inRun = false;
            continue;
        }
        // Any character that is not a digit ends a run, so "2.4.7-beta1" becomes 2, 4, 7, 1.
        if (!inRun) {
            components.push_back(0);
            inRun = true;
        }
        std::uint64_t& component = components.back();
        const auto digit = static_cast<std::uint64_t>(character - '0');
        // The test comes before the multiplication so that nothing overflows: 1844674407370955161
        // followed by 5 still gives exactly the largest value, followed by 6 it is held there.
        component = component > (largest - digit) / 10 ? largest : component * 10 + digit;
    }
    return components;
}

bool meetsMinimum(std::string_view version) {
    const auto have = components(version);
    const auto need = components(minimumEngine);
    // The first difference decides, and the shorter list counts as padded with zeros: 2.4 equals
    // 2.4.0. Text without digits compares as 0.
    for (std::size_t index = 0; index < std::max(have.size(), need.size()); ++index) {
        const std::uint64_t left = index < have.size() ? have[index] : 0;
        const std::uint64_t right = index < need.size() ? need[index] : 0;
        if (left != right) {
            return left > right;
        }
    }
    return true;
}

} // namespace ondrik::GPGVersion
