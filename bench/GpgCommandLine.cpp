/*
 * Does the same operations by running gpg through the test home, one process per output() call. A
 * method succeeds when gpg exits with status 0, and what gpg wrote to standard output is its
 * result. The test home is held by reference and must outlive this object.
 */
#include "GpgCommandLine.h"

namespace ondrik::bench {

std::optional<std::string> GpgCommandLine::output(const std::vector<std::string>& arguments,
                                                  const std::string& input) const {
    auto run = home_.gpg(arguments, input);
    if (run.status != 0) {
        return std::nullopt;
    }
    return std::move(run.out);
}

bool GpgCommandLine::status() const {
    return output({"--version"}).has_value();
}

std::optional<std::size_t> GpgCommandLine::listKeys() const {
    const auto publicListing = output({"--list-keys", "--with-colons"});
    const auto secretListing = output({"--list-secret-keys", "--with-colons"});
    if (!publicListing || !secretListing) {
        return std::nullopt;
    }
    // A key's record starts a line with "pub:". The search below needs a preceding newline, so a
    // record at the very start is counted here: "pub:a\nfpr:b\npub:c" gives 1 + 1 = 2.
    std::size_t count = publicListing->starts_with("pub:") ? 1 : 0;
    for (std::size_t at = publicListing->find("\npub:"); at != std::string::npos;
         at = publicListing->find("\npub:", at + 1)) {
        ++count;
    }
    return count;
}

std::optional<std::string> GpgCommandLine::encrypt(const std::string& plaintext,
                                                   const std::string& recipient) const {
    return output({"--encrypt", "--recipient", recipient}, plaintext);
}

std::optional<std::string> GpgCommandLine::decrypt(const std::string& ciphertext) const {
    return output({"--decrypt"}, ciphertext);
}

std::optional<std::string> GpgCommandLine::signDetached(const std::string& data,
                                                        const std::string& signer) const {
    return output({"--armor", "--detach-sign", "--local-user", signer}, data);
}

bool GpgCommandLine::verifyDetached(const std::string& data,
                                    const std::string& signaturePath) const {
    // The "-" makes gpg read the signed data from standard input; the exit status alone carries
    // the verdict.
    return output({"--verify", signaturePath, "-"}, data).has_value();
}

} // namespace ondrik::bench
