// What Ondrik does every day through the GPG Connector: list the keys, then encrypt, decrypt,
// sign and verify a note with the user's own key. Exit status 0 when every step held.
#include <algorithm>
#include <cstdio>
#include <ondrik/gpg-client/Client.h>
#include <string_view>

// The span borrows the text's bytes, so the text must outlive it.
static std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

static int failed(const char* step, const ondrik::ClientError& error) {
    std::fprintf(stderr, "%s failed: %s\n", step, error.message.c_str());
    return 1;
}

int main() {
    ondrik::Client gnupg;
    const auto keys = gnupg.listKeys();
    if (!keys) {
        return failed("Listing the keys", keys.error());
    }
    // Takes the first key that can serve every step below: encrypting and signing, and decrypting
    // with its secret half.
    const auto own = std::ranges::find_if(*keys, [](const ondrik::Key& key) {
        return key.hasSecretKey && key.canEncrypt && key.canSign;
    });
    // Must come before own is dereferenced; with no match it points past the last key.
    if (own == keys->end()) {
        std::fputs("No key of your own can encrypt and sign.\n", stderr);
        return 1;
    }
    std::printf("%zu keys; yours: %s\n", keys->size(), own->fingerprint.c_str());
    const std::string_view note = "Meet at noon.";
    // The note is encrypted to the user's own key, so the secret key found above can open it
    // again.
    const auto sealed = gnupg.encrypt(bytesOf(note), {own->fingerprint});
    if (!sealed) {
        return failed("Encryption", sealed.error());
    }
    const auto opened = gnupg.decrypt(sealed->bytes());
    if (!opened) {
        return failed("Decryption", opened.error());
    }
    const auto signature = gnupg.sign(bytesOf(note), own->fingerprint);
    if (!signature) {
        return failed("Signing", signature.error());
    }
    // A detached signature does not contain the note, so the note is passed along with it.
    const auto checked =
        gnupg.verify(bytesOf(note), ondrik::SignatureKind::detached, signature->bytes());
    if (!checked) {
        return failed("Verification", checked.error());
    }
    // Calls that succeeded are not enough: the plaintext must equal the note, and verify can
    // return a result whose verdict is bad.
    const bool same = opened->plaintext.view() == note;
    const bool good = checked->verdict.good();
    std::printf("Decrypted %s; signature %s.\n", same ? "unchanged" : "CHANGED",
                good ? "good" : "BAD");
    return same && good ? 0 : 1;
}
