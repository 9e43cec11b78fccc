#pragma once

#include "gpgme/GPGCommandRunner.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// How gpg writes what a program reads (its status lines and colon listings), and how long
// and how much each kind of run may take.
class GPGOutputFormat {
public:
    GPGOutputFormat() = delete;

    using Fields = std::vector<std::string_view>;

    struct Limits {
        double timeoutSeconds = 0;
        std::size_t maximumOutputLength = 0;
    };
    // A listing of keys the connector reads for itself.
    static constexpr Limits listing{30, 1'048'576};
    // Offered key data, which may be as long as the largest key accepted.
    static constexpr Limits offeredKey{30, 16'777'216};
    // A change of the user's keys, which may wait for the user at pinentry.
    static constexpr Limits keyChange{300, 1'048'576};

    // gpg with exactly these arguments, within limits.
    static Result<SecureBytes> run(const GPGCommandRunner& gpg,
                                   const std::vector<std::string>& arguments, Limits limits);

    // What every run in a throw-away home begins with: no options file, no agent started for
    // it, no key fetched from the network.
    static std::vector<std::string> throwAwayHomeArguments(const std::string& home);

    // The non-empty lines of text, split at every Unicode line terminator.
    static Fields lines(std::string_view text);

    // The words of a status line, the status tag first and the keyword second, split at any
    // Unicode white space; nullopt when the line is not a status line.
    static std::optional<Fields> statusFields(std::string_view line);

    // The fields of one colon-listing record. A listing marks an absent value with an empty
    // field, so empty fields count.
    static Fields colonFields(std::string_view line);

    // text from its first character that is not Unicode white space.
    static std::string_view withoutLeadingWhiteSpace(std::string_view text);
};

} // namespace ondrik
