#pragma once

#include <gpgme.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ondrik::bench {

// The same work as the connector's operations, done by calling GPGME in this process: the
// limit that the connector's cost is measured against. Each call makes its own context and
// looks up its keys, as the connector does for every request.
class DirectGPGME {
public:
    // Uses gnupgHome for every context; false from ready() when GPGME could not start.
    explicit DirectGPGME(const std::string& gnupgHome);

    bool ready() const { return ready_; }

    bool status() const;
    // The public and the secret listing, as the connector makes both for one answer.
    std::optional<std::size_t> listKeys() const;
    std::optional<std::string> encrypt(std::string_view plaintext,
                                       const std::string& recipient) const;
    std::optional<std::string> decrypt(std::string_view ciphertext) const;
    std::optional<std::string> signDetached(std::string_view data, const std::string& signer) const;
    bool verifyDetached(std::string_view data, std::string_view signature) const;

private:
    struct ContextRelease {
        void operator()(gpgme_ctx_t context) const { gpgme_release(context); }
    };
    using Context = std::unique_ptr<std::remove_pointer_t<gpgme_ctx_t>, ContextRelease>;

    Context newContext() const;

    bool ready_ = false;
};

} // namespace ondrik::bench
