/*
 * Runs a table of shell command lines through the client against a live connector and a throw-away
 * keyring, checking output, exit status and the files left behind. The fixture makes the keys and
 * input files, then the table runs once in English and once in German against the same connector.
 * Rows share the folder, so new files are removed after each row and an altered input must be
 * restored by the row. The German pass also searches the output for English sentences from the
 * catalogue. A separate test sends one failing request to the connector directly and through the
 * client.
 */
#include "RunningConnector.h"
#include "support/GermanLocale.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <pwd.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

constexpr const char* note = "pay 10 euros\n";
// One byte more than a command may send.
constexpr const char* overLimit = "73400321";

// A file a command line must leave in its folder, and how it must begin; binary output is
// anything but armor.
struct Written {
    std::string name;
    // Matched as a prefix, so an empty string accepts whatever the file holds; for such a row it
    // is the comparison of file names that proves the file was written.
    std::string start;
    // With this set, the content must be non-empty and must not begin with five dashes, the way
    // armor starts.
    bool binary = false;
};

struct Row {
    const char* name;
    // Run by /bin/sh in a folder holding note.txt, message.asc (encrypted to $KEY), signed.asc
    // (note.txt signed inline by $KEY), clear.asc (the same, cleartext), empty.asc (an empty
    // message signed inline), tampered.gpg (a message to $KEY changed after it was made), owen.asc
    // ($KEY's public key) and garbage.txt; $CLIENT is the client, $KEY the first key of the keyring
    // with its secret key (Pat's public key comes before it); $AS_ACCOUNT runs a program with the
    // keyring's home as the account's home, where gpg.conf names the second key, Dora's, as
    // default-key.
    std::string commandLine;
    // The shell reports the last command it ran, so a row that wants an earlier status keeps it.
    // With a PATTERN that matches no key beside one that does, s=$? stores the client's 2, grep
    // confirms that owen is still listed, and exit $s hands back 2; if grep finds nothing, the
    // line ends with 1 and the row fails.
    int exitStatus;
    // Part of the output, in English and in German; empty where the row shows no message.
    std::string english;
    // May be just a part that both languages share, such as the file name missing.asc.
    std::string german;
    std::optional<Written> written;
};

// gettext's entries of the German table: English message id and its German text.
std::vector<std::pair<std::string, std::string>> catalogueEntries() {
    std::ifstream file(std::string(ONDRIK_SOURCE_DIRECTORY) + "/po/de.po");
    std::vector<std::pair<std::string, std::string>> entries;
    // Points at the half of the last entry that quoted lines are being added to, or is null
    // outside an entry. It aims into the vector, and emplace_back may move the elements, so it has
    // to be set anew right after each new entry.
    std::string* current = nullptr;
    // The keyword is optional because a long text in a .po file continues on lines that hold just
    // a quoted string. For such a line group 1 is empty and group 2 is the text between the outer
    // quotes.
    const std::regex quoted(R"re(^(msgid |msgstr )?"(.*)"$)re");
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        // Comments, blank lines and other keywords end the text, so a quoted string that follows
        // them is not glued to the entry before.
        if (!std::regex_match(line, match, quoted)) {
            current = nullptr;
            continue;
        }
        if (match[1] == "msgid ") {
            entries.emplace_back();
            current = &entries.back().first;
        } else if (match[1] == "msgstr ") {
            current = entries.empty() ? nullptr : &entries.back().second;
        }
        if (current == nullptr) {
            continue;
        }
        const std::string text = match[2];
        // Undoes the escapes: a backslash followed by n becomes a line break, and before another
        // character the backslash just goes. In the four characters a\nb, index 1 is escaped, so a
        // line break is added and the index skips the n, leaving three characters. A lone
        // backslash at the end of the text stays.
        for (std::size_t index = 0; index < text.size(); ++index) {
            const bool escaped = text[index] == '\\' && index + 1 < text.size();
            *current += escaped && text[index + 1] == 'n' ? '\n' : text[index + escaped];
            index += escaped;
        }
    }
    return entries;
}

// The English words a German output must not hold: every fixed part longer than 12 characters
// of a message the table translates, and GnuPG's own texts the table knows.
std::set<std::string> englishSentences() {
    // These go in directly: No data and End of file have 7 and 11 characters and would fall to the
    // length rule below.
    std::set<std::string> sentences{"Unusable public key", "No data", "End of file"};
    const std::regex placeholder("%[0-9]");
    for (const auto& [english, german] : catalogueEntries()) {
        // The catalogue's header has an empty msgid. An entry without a translation, or with the
        // same text in both languages, may rightly show up in a German output, so it cannot count
        // as a slip.
        if (english.empty() || german.empty() || german == english) {
            continue;
        }
        // Submatch -1 walks over the pieces between the placeholders, since the values filled in
        // are not known here. A message written No key matches %1. would give a piece of 15
        // characters ending in a space, which is kept, and a lone full stop, which is not.
        for (std::sregex_token_iterator part(english.begin(), english.end(), placeholder, -1), end;
             part != end; ++part) {
            if (part->length() > 12) {
                sentences.insert(part->str());
            }
        }
    }
    return sentences;
}

// The home that the password database gives the user running the test. The keyring's home is
// mounted over this path for $AS_ACCOUNT, so that gpg finds its gpg.conf there. Without an entry
// the result is an empty string.
std::string accountHome() {
    const passwd* account = ::getpwuid(::getuid());
    return account == nullptr ? std::string() : std::string(account->pw_dir);
}

// A file that is missing reads as an empty string, the same as an empty file, so a caller must
// check the name separately.
std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const TemporaryDirectory& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The command lines gpg users type, against the real connector and gpg: output, exit status
// and the files each leaves, in English and again in German.
class ClientCommandTableTest : public ::testing::Test {
protected:
    // The order of the keys matters: Pat's public key, then Owen's pair, then Dora's. Owen's is
    // thereby the first that can sign, while gpg.conf names Dora's, so the rows can tell the two
    // ways of choosing a default key apart.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        // First in the keyring, and only public: the default key is the first that can sign.
        GnuPGTestHome friends;
        const std::string pat = friends.generateKey("Pat <pat@example.org>");
        ASSERT_EQ(home_.gpg({"--import"}, friends.exportPublicKey(pat)).status, 0);
        key_ = home_.generateKey("Owen <owen@example.org>");
        const std::string dora = home_.generateKey("Dora <dora@example.org>");
        std::ofstream(home_.gnupgHome() + "/gpg.conf", std::ios::app)
            << "default-key " << dora << "\n";
        const auto encrypted = home_.gpg(
            {"--armor", "--trust-model", "always", "--encrypt", "--recipient", key_}, note);
        ASSERT_EQ(encrypted.status, 0) << encrypted.err;
        std::ofstream(files_ / "note.txt") << note;
        std::ofstream(files_ / "message.asc") << encrypted.out;
        for (const auto& [name, form, content] : {std::tuple("signed.asc", "--sign", note),
                                                  std::tuple("clear.asc", "--clear-sign", note),
                                                  std::tuple("empty.asc", "--sign", "")}) {
            // The signer is named because gpg.conf already points at Dora's key, and these files
            // are to be signed by $KEY.
            const auto signedMessage = home_.gpg({"--armor", "--local-user", key_, form}, content);
            ASSERT_EQ(signedMessage.status, 0) << signedMessage.err;
            std::ofstream(files_ / name) << signedMessage.out;
        }
        std::ofstream(files_ / "garbage.txt") << "not an OpenPGP message\n";
        // Left without --armor, so that the bit flipped below belongs to the packet itself and not
        // to a base64 character.
        auto tampered =
            home_.gpg({"--trust-model", "always", "--encrypt", "--recipient", key_}, note);
        // Has to hold before the index below is used: with an empty output, size() - 5 would wrap
        // round to a huge number.
        ASSERT_EQ(tampered.status, 0) << tampered.err;
        // Within the last packet, so only the integrity check can find it.
        tampered.out[tampered.out.size() - 5] ^= 1;
        std::ofstream(files_ / "tampered.gpg", std::ios::binary) << tampered.out;
        std::ofstream(files_ / "owen.asc") << home_.exportPublicKey(key_);
        // Taken last, since a file not in this list counts as a command's output and is deleted
        // after its row. A new input has to be written above this line.
        inputs_ = namesIn(files_);
    }

    // Several rows put two checks in one line. In a chain with &&, a leading ! turns round the
    // status of the whole pipeline after it, so ! "$CLIENT" -K | grep pat succeeds just when pat
    // is absent. With a grep at the end, status 0 also says that the name was found. The row that
    // appends to note.txt writes the file anew before it exits, because the clean-up between rows
    // removes new files but does not repair inputs, and the table runs twice.
    static std::vector<Row> rows() {
        return {
            {"export to standard output", R"("$CLIENT" export "$KEY" -o -)", 0, "", "", {}},
            {"export to /dev/stdout",
             R"("$CLIENT" export "$KEY" --output /dev/stdout)",
             0,
             "",
             "",
             {}},
            {"short output option", R"("$CLIENT" decrypt -o plain.txt message.asc)", 0, "", "",
             Written{"plain.txt", note}},
            {"gpg's -e with a bundled output", R"("$CLIENT" -e -r "$KEY" -ao note.asc note.txt)", 0,
             "", "", Written{"note.asc", "-----BEGIN PGP MESSAGE-----"}},
            {"gpg's --encrypt with the recipient attached",
             R"("$CLIENT" --encrypt -r"$KEY" --armor -o note.asc note.txt)", 0, "", "",
             Written{"note.asc", "-----BEGIN PGP MESSAGE-----"}},
            {"gpg's -d with the output attached", R"("$CLIENT" -d -oplain.txt message.asc)", 0, "",
             "", Written{"plain.txt", note}},
            {"gpg's --decrypt after its options", R"("$CLIENT" -o plain.txt --decrypt message.asc)",
             0, "", "", Written{"plain.txt", note}},
            {"gpg's -sa", R"("$CLIENT" -sa -u "$KEY" -o note.asc note.txt)", 0, "", "",
             Written{"note.asc", "-----BEGIN PGP MESSAGE-----"}},
            {"gpg's -ba", R"("$CLIENT" -ba -u "$KEY" -o note.sig note.txt)", 0, "", "",
             Written{"note.sig", "-----BEGIN PGP SIGNATURE-----"}},
            {"gpg's -bao taking the next argument", R"("$CLIENT" -u "$KEY" -bao note.sig note.txt)",
             0, "", "", Written{"note.sig", "-----BEGIN PGP SIGNATURE-----"}},
            {"gpg's --clear-sign", R"("$CLIENT" --clear-sign -u "$KEY" -o note.asc note.txt)", 0,
             "", "", Written{"note.asc", "-----BEGIN PGP SIGNED MESSAGE-----"}},
            {"gpg's -se, then -d",
             R"("$CLIENT" -se -r "$KEY" -u "$KEY" -ao note.asc note.txt && "$CLIENT" -d note.asc)",
             0, "Good signature", "Gültige Signatur",
             Written{"note.asc", "-----BEGIN PGP MESSAGE-----"}},
            {"gpg's -k", R"("$CLIENT" -k)", 0, "dora@example.org", "dora@example.org", {}},
            {"gpg's --list-keys PATTERN",
             R"("$CLIENT" --list-keys DORA && ! "$CLIENT" list-keys '<Dora@example.org>' | grep owen)",
             0,
             "dora@example.org",
             "dora@example.org",
             {}},
            {"gpg's -K",
             R"("$CLIENT" -K && ! "$CLIENT" -K | grep pat && "$CLIENT" -k pat)",
             0,
             "pat@example.org",
             "pat@example.org",
             {}},
            {"a PATTERN that matches no key, beside one that does",
             R"(listed=$("$CLIENT" -k nobody owen); s=$?;)"
             R"( echo "$listed" | grep -q owen@example.org && exit $s)",
             2,
             "No key matches nobody.",
             "Kein Schlüssel passt zu nobody.",
             {}},
            {"gpg's commands in conflict",
             R"("$CLIENT" -d -k)",
             2,
             "conflicting commands -d and -k.",
             "widersprüchliche Befehle -d und -k.",
             {}},
            {"verify SIGFILE FILE",
             R"("$CLIENT" -b -u "$KEY" -o note.sig note.txt && "$CLIENT" verify note.sig note.txt)",
             0, "Good signature", "Gültige Signatur", Written{"note.sig", "-----BEGIN PGP"}},
            {"--verify SIGFILE FILE of standard input",
             R"("$CLIENT" -bu "$KEY" -o note.sig note.txt && "$CLIENT" --verify note.sig - <note.txt)",
             0, "Good signature", "Gültige Signatur", Written{"note.sig", "-----BEGIN PGP"}},
            {"verify --signature SIGFILE FILE",
             R"("$CLIENT" sign -o note.sig note.txt && "$CLIENT" verify --signature note.sig note.txt)",
             0, "Good signature", "Gültige Signatur", Written{"note.sig", "-----BEGIN PGP"}},
            {"verify of an inline signed message alone",
             R"("$CLIENT" verify signed.asc)",
             0,
             "pay 10 euros",
             "pay 10 euros",
             {}},
            {"verify of a cleartext signed message alone",
             R"("$CLIENT" --verify clear.asc)",
             0,
             "Good signature",
             "Gültige Signatur",
             {}},
            {"verify SIGFILE FILE of a tampered FILE",
             R"("$CLIENT" -bu "$KEY" -o note.sig note.txt && echo more >>note.txt;)"
             R"( "$CLIENT" verify note.sig note.txt; s=$?; echo "$NOTE" >note.txt; exit $s)",
             1, "BAD signature", "UNGÜLTIGE Signatur", Written{"note.sig", "-----BEGIN PGP"}},
            {"default key of gpg.conf",
             R"($AS_ACCOUNT "$CLIENT" sign -o note.sig note.txt &&)"
             R"( "$CLIENT" verify note.sig note.txt 2>&1 | grep Dora)",
             0, "the default-key of", "dem default-key aus", Written{"note.sig", "-----BEGIN PGP"}},
            {"default key: the first that can sign",
             R"("$CLIENT" -sa -o note.asc note.txt && "$CLIENT" verify note.asc 2>&1 | grep Owen)",
             0, "the first secret key that can sign", "dem ersten geheimen Schlüssel",
             Written{"note.asc", "-----BEGIN PGP MESSAGE-----"}},
            {"empty verified message to a file", R"("$CLIENT" verify -o empty.txt empty.asc)", 0,
             "Good signature", "Gültige Signatur", Written{"empty.txt", ""}},
            {"decrypt of an inline signed message", R"("$CLIENT" decrypt -o plain.txt signed.asc)",
             0, "Good signature", "Gültige Signatur", Written{"plain.txt", note}},
            {"gpg's -d of a cleartext signed message",
             R"("$CLIENT" -d clear.asc)",
             0,
             "pay 10 euros",
             "pay 10 euros",
             {}},
            {"missing input file",
             R"("$CLIENT" decrypt missing.asc)",
             2,
             "missing.asc could not be opened",
             "missing.asc",
             {}},
            {"empty output name",
             R"("$CLIENT" -d -o '' message.asc)",
             2,
             "--output needs a FILE name",
             "--output braucht einen DATEI-Namen",
             {}},
            {"output that exists",
             R"("$CLIENT" -d -o note.txt message.asc)",
             2,
             "note.txt already exists",
             "note.txt",
             {}},
            {"short option without its value",
             R"("$CLIENT" decrypt -o)",
             2,
             "--output needs a value.",
             "--output braucht einen Wert.",
             {}},
            {"short recipient option", R"("$CLIENT" encrypt -r "$KEY" -o note.asc note.txt)", 0, "",
             "", Written{"note.asc", "-----BEGIN PGP MESSAGE-----"}},
            {"binary signature", R"("$CLIENT" sign -u "$KEY" --binary -o note.sig note.txt)", 0, "",
             "", Written{"note.sig", "", true}},
            {"armored signature", R"("$CLIENT" sign -u "$KEY" --armor -o note.asc note.txt)", 0, "",
             "", Written{"note.asc", "-----BEGIN PGP SIGNATURE-----"}},
            {"both expiration choices",
             R"("$CLIENT" change-expiration "$KEY" --expires 2030-01-01 --never)",
             2,
             "not both",
             "nicht beides",
             {}},
            {"name gpg would not take",
             R"("$CLIENT" add-user-id "$KEY" --name 'Owen (work)' --email owen@example.org --yes)",
             2,
             "holds one of < > ( ) [ ]",
             "enthält eines der Zeichen < > ( ) [ ]",
             {}},
            {"empty key", R"("$CLIENT" find-key '')", 2, "is empty", "ist leer", {}},
            {"input over the limit",
             std::string("head -c ") + overLimit + R"( /dev/zero | "$CLIENT" encrypt -r "$KEY")",
             3,
             "Standard input is larger than one command may send to the GPG Connector: at most 70 "
             "MiB (73400320 bytes)",
             "Die Standardeingabe ist größer, als ein Befehl an den GPG Connector senden darf: "
             "höchstens 70 MiB (73400320 Bytes)",
             {}},
            {"unknown recipient",
             R"("$CLIENT" encrypt -r 0123456789ABCDEF note.txt)",
             2,
             "Key not found: 0123456789ABCDEF",
             "Schlüssel nicht gefunden: 0123456789ABCDEF",
             {}},
            {"garbage to verify", R"("$CLIENT" verify garbage.txt)", 2, "", "", {}},
            {"garbage to import",
             R"("$CLIENT" import garbage.txt)",
             2,
             "garbage.txt holds no OpenPGP key.",
             "garbage.txt enthält keinen OpenPGP-Schlüssel.",
             {}},
            {"nothing to import",
             R"("$CLIENT" import < /dev/null)",
             2,
             "Standard input holds no OpenPGP key.",
             "Die Standardeingabe enthält keinen OpenPGP-Schlüssel.",
             {}},
            {"a key imported again",
             R"("$CLIENT" import owen.asc)",
             0,
             "was already in the keyring, unchanged.",
             "war bereits unverändert im Schlüsselbund.",
             {}},
            {"garbage to decrypt",
             R"("$CLIENT" decrypt garbage.txt)",
             2,
             "Decryption failed: the input is not an OpenPGP message",
             "Entschlüsselung fehlgeschlagen: die Eingabe ist keine OpenPGP-Nachricht",
             {}},
            {"tampered message",
             R"("$CLIENT" decrypt tampered.gpg)",
             3,
             "Decryption failed: the message is damaged or was changed after it was made (its "
             "integrity check failed)",
             "Entschlüsselung fehlgeschlagen: die Nachricht ist beschädigt oder wurde nach ihrer "
             "Erstellung verändert (ihre Integritätsprüfung schlug fehl)",
             {}},
        };
    }

    // Runs the rows in one language. The checks in the loop are EXPECTs, so a failed row is
    // reported, its files are still cleared and the rest still run.
    void expectTable(const RunningConnector& connector, bool german) {
        const std::set<std::string> english = englishSentences();
        // A catalogue that was missing or read wrongly would leave few sentences, and the search
        // for English in the German output would then pass without testing anything.
        ASSERT_GT(english.size(), 100U);
        for (const Row& row : rows()) {
            SCOPED_TRACE(std::string(row.name) + (german ? " (German)" : ""));
            // Each row gets a new shell, started in the folder. The path stands in single quotes
            // and must not hold one itself. $AS_ACCOUNT is unquoted in its row, because the shell
            // has to split it into the program and its arguments: --bind, the keyring's home, the
            // account's home and --. Neither home may therefore contain a space.
            ChildProcess shell(
                {"/bin/sh", "-c", "cd '" + files_.path().string() + "' && " + row.commandLine},
                connector.commandLineOptions(
                    german, {std::string("CLIENT=") + ONDRIK_CLIENT_PROGRAM, "KEY=" + key_,
                             std::string("NOTE=") + note,
                             "AS_ACCOUNT=" + std::string(ONDRIK_PRIVATE_MOUNTS) + " --bind " +
                                 home_.home() + " " + accountHome() + " --"}));
            const ChildProcess::Finished finished = shell.wait();
            EXPECT_EQ(finished.exitStatus, row.exitStatus) << finished.output;
            // Searching for an empty string always succeeds, so rows without a message pass here
            // whatever they print.
            EXPECT_NE(finished.output.find(german ? row.german : row.english), std::string::npos)
                << finished.output;
            // A success with no expected message must also be free of lines the client marks with
            // its own name. The row that verifies garbage has no message either, but its status is
            // 2, so it is not held to this.
            if (row.english.empty() && row.exitStatus == 0) {
                EXPECT_EQ(finished.output.find("ondrik-gpg-client:"), std::string::npos)
                    << finished.output;
            }
            // Picks the two export rows by the word in their command line. The armor has to be the
            // very first output, so nothing may be printed ahead of the key.
            if (row.commandLine.find("export") != std::string::npos) {
                EXPECT_TRUE(finished.output.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"))
                    << finished.output;
            }
            for (const std::string& sentence : german ? english : std::set<std::string>()) {
                EXPECT_EQ(finished.output.find(sentence), std::string::npos)
                    << "English \"" << sentence << "\" in " << finished.output;
            }
            // A row's output must be gone before the next row starts: several write note.asc, and
            // the client refuses an output that exists with status 2.
            expectWritten(row.written);
        }
    }

    // Exactly the row's file beside the inputs, then removed for the next row.
    void expectWritten(const std::optional<Written>& written) const {
        std::set<std::string> expected = inputs_;
        if (written) {
            expected.insert(written->name);
            const std::string content = contentOf(files_ / written->name);
            EXPECT_TRUE(content.starts_with(written->start)) << content;
            if (written->binary) {
                EXPECT_FALSE(content.empty() || content.starts_with("-----")) << content;
            }
        }
        EXPECT_EQ(namesIn(files_), expected);
        // Goes over a list of names made beforehand, so that files are not deleted while the
        // directory is being read.
        for (const std::string& name : namesIn(files_)) {
            if (!inputs_.contains(name)) {
                std::filesystem::remove(files_ / name);
            }
        }
    }

    GnuPGTestHome home_;
    std::string key_;
    TemporaryDirectory files_;
    std::set<std::string> inputs_;
};

// One connector serves both passes, so the change of language has to come from the client's side.
// A failed published() or usable() ends the test at that point, which spares a failure in each
// row.
TEST_F(ClientCommandTableTest, EachCommandLineGivesItsOutputStatusAndFilesInBothLanguages) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    expectTable(connector, false);
    const GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    expectTable(connector, true);
    expectStopsCleanly(connector);
}

// The connector speaks English on the wire whatever its locale; the German user reads the failure
// in German because the client tells it by its code, GnuPG's words in libgpg-error's German.
TEST(ClientFailureTest, AnUnusableKeyIsEnglishOnTheWireAndGermanFromTheClient) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    GnuPGTestHome home;
    // A day is far longer than the test takes, so the key has not expired when it is refused; what
    // fails is encrypting to it.
    const std::string signOnly =
        home.generateExpiringKey("Sam <sam@example.org>", std::chrono::hours(24));
    const GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    // The connector itself is started in a German environment, which makes the English text in its
    // reply a result worth testing and not just the effect of an English default. LANGUAGE is set
    // too, as gettext prefers it over LANG.
    ConnectorSurroundings german;
    german.environment = {"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    RunningConnector connector(home, german);
    ASSERT_TRUE(connector.published());

    // Talks to the connector without the client, to see the raw reply. The data travels as base64,
    // and the braces around signOnly make an array of one fingerprint.
    const nlohmann::json reply = connector.call(nlohmann::json{
        {"protocolVersion", 2},
        {"operation", "encrypt"},
        {"data", base64(note)},
        {"recipientFingerprints", {signOnly}}}.dump());
    EXPECT_FALSE(replyOk(reply));
    const std::string wire = replyError(reply);
    EXPECT_NE(wire.find("Unusable public key"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("Unbrauchbar"), std::string::npos) << wire;
    // A field that is missing counts as an empty string, so it fails the comparison, with the
    // reply printed, and does not throw.
    EXPECT_EQ(reply.value("errorCode", ""), "connector.error.key_unusable") << reply.dump();
    EXPECT_EQ(reply.value("gnupgErrorCode", ""), "GPG_ERR_UNUSABLE_PUBKEY") << reply.dump();

    const TemporaryDirectory files;
    std::ofstream(files / "note.txt") << note;
    const ChildProcess::Finished told =
        connector.runCommandLine({"encrypt", "-r", signOnly, files / "note.txt"}, true);
    EXPECT_EQ(told.exitStatus, 2) << told.output;
    EXPECT_NE(told.output.find("ondrik-gpg-client: Verschlüsselung fehlgeschlagen: Unbrauchbarer "
                               "öffentlicher Schlüssel\n"),
              std::string::npos)
        << told.output;
    // The failure alone does not say which key is meant, so the output must also name the
    // fingerprint.
    EXPECT_NE(
        told.output.find("Mit dem Schlüssel " + signOnly + " kann nicht verschlüsselt werden"),
        std::string::npos)
        << told.output;
    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
