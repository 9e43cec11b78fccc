#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ondrik::testing {

enum class KeyType { ed25519, rsa2048 };

// A throw-away account home with its own .gnupg, its own agent and a pinentry that answers
// from a file, so integration tests never come near the real keyring or a real prompt.
class GnuPGTestHome {
public:
    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    GnuPGTestHome();
    ~GnuPGTestHome();
    GnuPGTestHome(const GnuPGTestHome&) = delete;
    GnuPGTestHome& operator=(const GnuPGTestHome&) = delete;

    const std::string& home() const { return home_; }
    std::string gnupgHome() const;

    // status is the exit code, 128 + the signal for a killed gpg, or -1 when it never ran.
    Run gpg(const std::vector<std::string>& args, const std::string& input = "") const;

    // A protected key also becomes the pinentry's answer, since that is what its next use needs.
    std::string generateKey(const std::string& userID, KeyType type = KeyType::ed25519,
                            const std::string& passphrase = "");

    // A signing-only key without passphrase that expires lifetime after it was made.
    std::string generateExpiringKey(const std::string& userID, std::chrono::seconds lifetime);

    void setPinentryAnswer(const std::string& passphrase);
    void setPinentryCancels();
    // The next prompt stays open until another answer is set, or until its agent goes away.
    void setPinentryHolds();
    // The pinentry fails at its start, as an X11-only one does where there is no X display.
    void setPinentryCannotOpen();
    // One answer a prompt, in order; the last one keeps answering.
    void setPinentryAnswers(const std::vector<std::string>& passphrases);
    int pinentryPromptCount() const;
    // The display variables the prompts found, as NAME=value, in order.
    std::vector<std::string> pinentrySessionVariables() const;
    // The running agent of this home, or -1 when none answers.
    pid_t agentProcessID() const;

    std::string exportPublicKey(const std::string& fingerprint, bool armor = true) const;
    // The revocation certificate gpg stored when it made the key, ready to import.
    std::string revocationCertificate(const std::string& fingerprint) const;
    // A new revocation certificate that says the key was superseded, a soft revocation.
    std::string supersedingRevocationCertificate(const std::string& fingerprint,
                                                 const std::string& explanation = "") const;
    std::string exportSecretKey(const std::string& fingerprint) const;

private:
    Run gnupgTool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input) const;
    bool writeConfiguration() const;
    void writePinentryAnswer(const std::string& content);
    std::vector<std::string> secretFingerprints() const;
    void stopDaemons() const;

    std::string home_;
    bool usable_ = false;
};

// True while any process runs on behalf of home: named in its command line or as its HOME.
bool processUsesHome(const std::string& home);

} // namespace ondrik::testing
