/*
 * Does the benchmark's OpenPGP work through GPGME inside the calling process. The constructor
 * initialises the library and sets the GnuPG home as the engine default, which the contexts
 * created later pick up. Each operation then makes a context, looks up the keys it needs, wraps
 * its input and hands the output buffer's contents back as a string. Owning pointers release
 * contexts, keys and data on every return path, and a failed step gives nullopt or false.
 */
#include "DirectGPGME.h"

#include <clocale>
#include <vector>

namespace ondrik::bench {

namespace {

struct DataRelease {
    void operator()(gpgme_data_t data) const { gpgme_data_release(data); }
};
using Data = std::unique_ptr<std::remove_pointer_t<gpgme_data_t>, DataRelease>;

struct KeyRelease {
    void operator()(gpgme_key_t key) const { gpgme_key_unref(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gpgme_key_t>, KeyRelease>;

// Reads the input in place, as the connector does.
Data wrap(std::string_view bytes) {
    // The final 0 tells GPGME not to copy, so the bytes must outlive the returned object.
    gpgme_data_t data = nullptr;
    if (gpgme_data_new_from_mem(&data, bytes.data(), bytes.size(), 0) != 0) {
        return nullptr;
    }
    return Data(data);
}

Data emptyOutput() {
    gpgme_data_t data = nullptr;
    if (gpgme_data_new(&data) != 0) {
        return nullptr;
    }
    return Data(data);
}

// Takes ownership of the output, because gpgme_data_release_and_get_mem frees the data object
// while handing over its buffer. release() stops the smart pointer from freeing the object a
// second time.
std::optional<std::string> contentsOf(Data output) {
    std::size_t length = 0;
    char* buffer = gpgme_data_release_and_get_mem(output.release(), &length);
    if (buffer == nullptr) {
        return std::nullopt;
    }
    std::string contents(buffer, length);
    // The buffer comes from GPGME's allocator and must go back through gpgme_free, after its bytes
    // have been copied.
    gpgme_free(buffer);
    return contents;
}

// With secret set, the lookup succeeds only for a key whose secret part is available, which
// signing needs and encrypting does not.
Key keyFor(gpgme_ctx_t context, const std::string& fingerprint, bool secret) {
    gpgme_key_t key = nullptr;
    if (gpgme_get_key(context, fingerprint.c_str(), &key, secret ? 1 : 0) != 0) {
        return nullptr;
    }
    return Key(key);
}

std::optional<std::size_t> countKeys(gpgme_ctx_t context, bool secret) {
    if (gpgme_op_keylist_start(context, nullptr, secret ? 1 : 0) != 0) {
        return std::nullopt;
    }
    std::size_t count = 0;
    gpgme_key_t key = nullptr;
    while (gpgme_op_keylist_next(context, &key) == 0) {
        // Each key from the listing carries a reference of its own; without this call every listed
        // key would leak.
        gpgme_key_unref(key);
        ++count;
    }
    gpgme_op_keylist_end(context);
    return count;
}

} // namespace

DirectGPGME::DirectGPGME(const std::string& gnupgHome) {
    std::setlocale(LC_ALL, "");
    // gpgme_check_version also initialises the library, so it has to run before the other GPGME
    // calls.
    if (gpgme_check_version(nullptr) == nullptr) {
        return;
    }
    // The null program name keeps GPGME's default gpg; only the home directory is changed.
    ready_ = gpgme_set_engine_info(GPGME_PROTOCOL_OpenPGP, nullptr, gnupgHome.c_str()) == 0;
}

DirectGPGME::Context DirectGPGME::newContext() const {
    gpgme_ctx_t context = nullptr;
    if (gpgme_new(&context) != 0) {
        return nullptr;
    }
    // Ownership is taken before the next call, so a failure to set the protocol still releases the
    // context.
    Context owned(context);
    if (gpgme_set_protocol(context, GPGME_PROTOCOL_OpenPGP) != 0) {
        return nullptr;
    }
    return owned;
}

bool DirectGPGME::status() const {
    gpgme_engine_info_t info = nullptr;
    // Looks at the first engine in GPGME's list; its version is null when GPGME could not
    // determine one.
    return gpgme_get_engine_info(&info) == 0 && info != nullptr && info->version != nullptr;
}

std::optional<std::size_t> DirectGPGME::listKeys() const {
    const Context context = newContext();
    if (!context) {
        return std::nullopt;
    }
    const auto publicKeys = countKeys(context.get(), false);
    const auto secretKeys = countKeys(context.get(), true);
    if (!publicKeys || !secretKeys) {
        return std::nullopt;
    }
    // The secret count is not returned, but its listing must succeed for the call to count as
    // done.
    return *publicKeys;
}

std::optional<std::string> DirectGPGME::encrypt(std::string_view plaintext,
                                                const std::string& recipient) const {
    const Context context = newContext();
    if (!context) {
        return std::nullopt;
    }
    const Key key = keyFor(context.get(), recipient, false);
    Data input = wrap(plaintext);
    Data output = emptyOutput();
    if (!key || !input || !output) {
        return std::nullopt;
    }
    // GPGME expects a null-terminated array. The entry is borrowed from key, which stays alive
    // until the function returns.
    std::vector<gpgme_key_t> recipients{key.get(), nullptr};
    // With no flags set, GPGME does not skip the trust check, so a recipient key without enough
    // validity makes the call fail.
    if (gpgme_op_encrypt(context.get(), recipients.data(), static_cast<gpgme_encrypt_flags_t>(0),
                         input.get(), output.get()) != 0) {
        return std::nullopt;
    }
    return contentsOf(std::move(output));
}

std::optional<std::string> DirectGPGME::decrypt(std::string_view ciphertext) const {
    const Context context = newContext();
    Data input = wrap(ciphertext);
    Data output = emptyOutput();
    if (!context || !input || !output ||
        gpgme_op_decrypt_verify(context.get(), input.get(), output.get()) != 0) {
        return std::nullopt;
    }
    return contentsOf(std::move(output));
}

std::optional<std::string> DirectGPGME::signDetached(std::string_view data,
                                                     const std::string& signer) const {
    const Context context = newContext();
    if (!context) {
        return std::nullopt;
    }
    gpgme_set_armor(context.get(), 1);
    const Key key = keyFor(context.get(), signer, true);
    Data input = wrap(data);
    Data output = emptyOutput();
    if (!key || !input || !output || gpgme_signers_add(context.get(), key.get()) != 0 ||
        gpgme_op_sign(context.get(), input.get(), output.get(), GPGME_SIG_MODE_DETACH) != 0) {
        return std::nullopt;
    }
    return contentsOf(std::move(output));
}

bool DirectGPGME::verifyDetached(std::string_view data, std::string_view signature) const {
    const Context context = newContext();
    Data signatureData = wrap(signature);
    Data signedData = wrap(data);
    if (!context || !signatureData || !signedData ||
        gpgme_op_verify(context.get(), signatureData.get(), signedData.get(), nullptr) != 0) {
        return false;
    }
    // gpgme_op_verify can succeed for a bad signature, since its return value only says that the
    // check ran. The verdict is the status of the first signature. The result belongs to the
    // context and is read while that is still alive.
    const gpgme_verify_result_t result = gpgme_op_verify_result(context.get());
    return result != nullptr && result->signatures != nullptr &&
           result->signatures->status == GPG_ERR_NO_ERROR;
}

} // namespace ondrik::bench
