#pragma once

#include "support/GnuPGTestHome.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ondrik::bench {

// The same work as the connector's operations, done the way a program without GPGME would:
// one gpg process per call, the data through its standard input and output.
class GpgCommandLine {
public:
    explicit GpgCommandLine(const testing::GnuPGTestHome& home) : home_(home) {}

    bool status() const;
    std::optional<std::size_t> listKeys() const;
    std::optional<std::string> encrypt(const std::string& plaintext,
                                       const std::string& recipient) const;
    std::optional<std::string> decrypt(const std::string& ciphertext) const;
    std::optional<std::string> signDetached(const std::string& data,
                                            const std::string& signer) const;
    // gpg reads a detached signature only from a file.
    bool verifyDetached(const std::string& data, const std::string& signaturePath) const;

private:
    std::optional<std::string> output(const std::vector<std::string>& arguments,
                                      const std::string& input = "") const;

    const testing::GnuPGTestHome& home_;
};

} // namespace ondrik::bench
