#pragma once

#include <memory>
#include <ondrik/gpg-client/Armor.h>
#include <ondrik/gpg-client/ClientOptions.h>
#include <ondrik/gpg-client/ClientResult.h>
#include <ondrik/gpg-client/ConnectorStatus.h>
#include <ondrik/gpg-client/Decrypted.h>
#include <ondrik/gpg-client/Key.h>
#include <ondrik/gpg-client/KeyChange.h>
#include <ondrik/gpg-client/SecureBuffer.h>
#include <ondrik/gpg-client/SignatureKind.h>
#include <ondrik/gpg-client/Verified.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// The user's GnuPG through the running connector. Connects at its first call and again
// whenever a call finds the connection gone, so a failed call never leaves it unusable. Threads
// may share one client: their calls take turns, as the connector answers one call of a
// connection at a time.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] ClientResult<ConnectorStatus> status();
    [[nodiscard]] ClientResult<std::vector<Key>> listKeys();
    // key: a fingerprint, a long key ID, or an address or user ID; every key that matches.
    [[nodiscard]] ClientResult<std::vector<Key>> findKey(std::string_view key);
    [[nodiscard]] ClientResult<SecureBuffer> exportPublicKey(std::string_view fingerprint,
                                                             Armor armor = Armor::armored);
    // The fingerprint of the imported key.
    [[nodiscard]] ClientResult<std::string> importPublicKey(std::span<const std::uint8_t> key);
    // signerFingerprint signs the message too.
    [[nodiscard]] ClientResult<SecureBuffer>
    encrypt(std::span<const std::uint8_t> data,
            const std::vector<std::string>& recipientFingerprints, Armor armor = Armor::armored,
            std::optional<std::string> signerFingerprint = {});
    [[nodiscard]] ClientResult<Decrypted> decrypt(std::span<const std::uint8_t> message);
    [[nodiscard]] ClientResult<SecureBuffer> sign(std::span<const std::uint8_t> data,
                                                  std::string_view signerFingerprint,
                                                  SignatureKind kind = SignatureKind::detached);
    // data is what a detached signature signs, or the signed message of the kind named.
    [[nodiscard]] ClientResult<Verified> verify(std::span<const std::uint8_t> data,
                                                SignatureKind kind,
                                                std::span<const std::uint8_t> signature = {});

    // The first step of a key change: the connector checks it and issues its token.
    [[nodiscard]] ClientResult<PreparedKeyChange> prepareKeyChange(const KeyChange& change);
    // The second step, once the user confirmed: the changed key. The token is used up whatever
    // the outcome.
    [[nodiscard]] ClientResult<std::vector<Key>> performKeyChange(PreparedKeyChange&& prepared);
    // For a change the user declined: the token is given back, so nobody else can redeem it.
    [[nodiscard]] ClientResult<Done> discardKeyChange(PreparedKeyChange&& prepared);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace ondrik
