/*
 * Checks how command lines become parsed commands, without starting the client or a connector.
 * Three tables do much of the work: argument lists with the request and file paths they must give,
 * gpg spellings paired with their long forms, and argument lists that must fail with an exact
 * message. Requests are compared as encoded JSON, so a field that should be absent counts as much
 * as one that should be there. Further tests look at flags that stay on the client's side and at
 * the usage text, which depends on the connector's capabilities and on the locale. The German test
 * binds a gettext domain, which holds for the whole process from then on.
 */
#include "client/ClientCommand.h"

#include "support/GermanLocale.h"

#include <gtest/gtest.h>
#include <libintl.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {
namespace {

// Lets a test write its arguments as a braced list at the call. They are views, so the text behind
// them has to outlive the call; the tests pass string literals, which last for the whole run.
Result<ClientCommand> parse(const std::vector<std::string_view>& arguments) {
    return ClientCommand::parse(arguments);
}

// Gives the JSON text of a request. One that cannot be encoded fails the test without ending it
// and yields an empty string; the failure is recorded even where two empty strings would then
// compare equal.
std::string wireForm(const GPGConnectorRequest& request) {
    const auto encoded = request.encode();
    // The streamed part of a gtest assertion is evaluated only on failure, so error() is not
    // called on a good result.
    EXPECT_TRUE(encoded) << encoded.error().message;
    return encoded ? std::string(encoded->view()) : std::string();
}

// Follows a command line into both halves of its result: what goes to the connector and what the
// client does with local files. A path stays out of the JSON: "import key.asc" gives a request
// that names no file and an input path of key.asc. Defaults are covered by leaving options out:
// sign without --kind asks for a detached signature, verify without --signature for a cleartext
// one.
TEST(ClientCommandTest, ArgumentsBecomeTheRequestAndItsFiles) {
    const struct {
        std::vector<std::string_view> arguments;
        // A lifecycle action changes a key and needs a confirmation before its request may be
        // sent; the client program's tests show the two steps.
        ClientAction action;
        // Set by --yes, which leaves the JSON as it is: the --never row carries it and its request
        // says nothing of it.
        bool assumeYes;
        // Compared as text, so the order of fields matters too. The expiry counts seconds from the
        // start of 2001 in UTC: thirty years to 2031 are 10957 days, January to April add 120, and
        // 11077 × 86400 gives 957052800. With --never the field is absent instead.
        std::string request;
        // Empty when the command reads no file. "-" stands for standard input, which encrypt takes
        // when no file is named. After a bare "--" a name may start with dashes, as --message.gpg
        // does.
        std::optional<std::string> input;
        std::optional<std::string> output = std::nullopt;
        std::optional<std::string> signature = std::nullopt;
    } cases[] = {
        {{"status"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"status"})",
         std::nullopt},
        {{"list-keys"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"listKeys"})",
         std::nullopt},
        {{"find-key", "0x1234567890ABCDEF"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"findKey","fingerprint":"0x1234567890ABCDEF"})",
         std::nullopt},
        {{"export", "--output=key.asc", "FPR"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"exportPublicKey","fingerprint":"FPR"})",
         std::nullopt,
         "key.asc"},
        {{"import", "key.asc"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"importPublicKey"})",
         "key.asc"},
        {{"encrypt", "--recipient", "A", "--recipient", "B", "--signer", "S", "--binary"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"encrypt","recipientFingerprints":["A","B"],)"
         R"("signerFingerprint":"S","armor":false})",
         "-"},
        {{"decrypt", "--output", "plain.txt", "--", "--message.gpg"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"decrypt"})",
         "--message.gpg",
         "plain.txt"},
        {{"sign", "--signer", "S", "--text", "-"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"sign","signerFingerprint":"S","textMode":true,)"
         R"("signatureKind":"detached"})",
         "-"},
        {{"sign", "--signer", "S", "--kind", "inline", "doc.txt"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"sign","signerFingerprint":"S",)"
         R"("signatureKind":"inline"})",
         "doc.txt"},
        {{"verify", "--signature", "doc.sig", "doc.txt"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"verify","signatureKind":"detached"})",
         "doc.txt",
         std::nullopt,
         "doc.sig"},
        {{"verify", "signed.asc"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"verify","signatureKind":"cleartext"})",
         "signed.asc"},
        {{"verify", "--signature", "doc.sig", "-"},
         ClientAction::request,
         false,
         R"({"protocolVersion":2,"operation":"verify","signatureKind":"detached"})",
         "-",
         std::nullopt,
         "doc.sig"},
        {{"change-expiration", "FPR", "--expires", "2031-05-01"},
         ClientAction::lifecycle,
         false,
         R"({"protocolVersion":2,"operation":"changeExpiration","fingerprint":"FPR",)"
         R"("expiresAt":957052800})",
         std::nullopt},
        {{"change-expiration", "FPR", "--never", "--yes"},
         ClientAction::lifecycle,
         true,
         R"({"protocolVersion":2,"operation":"changeExpiration","fingerprint":"FPR"})",
         std::nullopt},
        {{"add-user-id", "FPR", "--name", "Alice A", "--email", "alice@example.org"},
         ClientAction::lifecycle,
         false,
         R"({"protocolVersion":2,"operation":"addUserID","fingerprint":"FPR",)"
         R"("name":"Alice A","email":"alice@example.org"})",
         std::nullopt},
        {{"revoke-user-id", "FPR", "--user-id", "Old <old@example.org>"},
         ClientAction::lifecycle,
         false,
         R"({"protocolVersion":2,"operation":"revokeUserID","fingerprint":"FPR",)"
         R"("userID":"Old <old@example.org>"})",
         std::nullopt},
        {{"change-passphrase", "FPR"},
         ClientAction::lifecycle,
         false,
         R"({"protocolVersion":2,"operation":"changePassphrase","fingerprint":"FPR"})",
         std::nullopt},
        {{"apply-revocation-certificate", "FPR", "revoke.asc", "--yes"},
         ClientAction::lifecycle,
         true,
         R"({"protocolVersion":2,"operation":"applyRevocationCertificate","fingerprint":"FPR"})",
         "revoke.asc"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.front());
        const auto command = parse(test.arguments);
        // A failed parse ends the whole test here, with the rows still to come, because the lines
        // below read the command through the result.
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->action, test.action);
        EXPECT_EQ(wireForm(command->request), test.request);
        EXPECT_EQ(command->inputPath, test.input);
        EXPECT_EQ(command->outputPath, test.output);
        EXPECT_EQ(command->signaturePath, test.signature);
        EXPECT_EQ(command->assumeYes, test.assumeYes);
    }
}

// A gpg user's spelling means what the long options mean.
TEST(ClientCommandTest, GpgStyleOptionsMeanTheLongOnes) {
    // Both sides go through the same parser, so a row proves that two spellings agree, not what
    // they mean; the table of requests above pins that down for many of the long options.
    const struct {
        // In -sau the letters s and a stand alone and u takes the next argument, S; in -rA and
        // -oout.txt the value is the rest of the word. An option that wants a value takes the next
        // word even if it starts with a dash: "-seu -ab" makes "-ab" the signer, and "-o -eout"
        // makes "-eout" the output file without selecting encrypt.
        std::vector<std::string_view> gpgStyle;
        // Some long forms rely on defaults: -a adds nothing where output is armored already, "-o
        // -" and /dev/stdout equal no --output, and a file left out equals "-". -s together with
        // -e means encrypting with a signer, while -s without it means an inline signature, unlike
        // the sign command with its detached default.
        std::vector<std::string_view> longForm;
    } cases[] = {
        {{"encrypt", "-r", "A", "-r", "B", "-u", "S", "-o", "out.asc", "-a", "in.txt"},
         {"encrypt", "--recipient", "A", "--recipient", "B", "--signer", "S", "--output", "out.asc",
          "in.txt"}},
        {{"sign", "--local-user", "S", "-b", "doc.txt"},
         {"sign", "--signer", "S", "--kind", "detached", "doc.txt"}},
        {{"sign", "-u", "S", "--detach-sign", "--text"}, {"sign", "--signer", "S", "--text"}},
        {{"sign", "-u", "S", "--clearsign", "doc.txt"},
         {"sign", "--signer", "S", "--kind", "cleartext", "doc.txt"}},
        {{"sign", "-u", "S", "--clear-sign"}, {"sign", "--signer", "S", "--kind=cleartext", "-"}},
        {{"decrypt", "-o", "-", "message.gpg"}, {"decrypt", "message.gpg"}},
        {{"decrypt", "--output", "/dev/stdout"}, {"decrypt"}},
        {{"export", "-o", "key.asc", "-a", "FPR"}, {"export", "--output=key.asc", "FPR"}},
        {{"-e", "-rA", "-ao", "out.asc", "in.txt"},
         {"encrypt", "--recipient", "A", "--armor", "--output", "out.asc", "in.txt"}},
        {{"-o", "out.txt", "--decrypt", "message.gpg"},
         {"decrypt", "--output=out.txt", "message.gpg"}},
        {{"-d", "-oout.txt"}, {"decrypt", "--output", "out.txt", "-"}},
        {{"-sau", "S", "doc.txt"},
         {"sign", "--kind", "inline", "--armor", "--signer", "S", "doc.txt"}},
        {{"-ba", "-uS", "doc.txt"}, {"sign", "--kind", "detached", "--signer", "S", "doc.txt"}},
        {{"--clear-sign", "-u", "S"}, {"sign", "--kind", "cleartext", "--signer", "S"}},
        {{"-seu", "S", "-rA"}, {"encrypt", "--signer", "S", "--recipient", "A"}},
        {{"-seu", "-ab", "-r", "-cd"}, {"encrypt", "--signer", "-ab", "--recipient", "-cd"}},
        {{"-o", "-eout", "--encrypt", "-r", "A"}, {"encrypt", "--output=-eout", "--recipient=A"}},
        {{"--verify", "doc.sig", "doc.txt"}, {"verify", "--signature", "doc.sig", "doc.txt"}},
        {{"verify", "doc.sig", "-"}, {"verify", "--signature", "doc.sig", "-"}},
        {{"-k", "alice"}, {"list-keys", "alice"}},
        {{"--list-secret-keys"}, {"list-keys", "--secret"}},
        {{"-K", "alice", "bob"}, {"list-keys", "--secret", "alice", "bob"}},
        {{"--export", "-a", "FPR"}, {"export", "FPR"}},
        {{"--import", "--", "-key.asc"}, {"import", "--", "-key.asc"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.gpgStyle.size());
        const auto gpgStyle = parse(test.gpgStyle);
        const auto longForm = parse(test.longForm);
        ASSERT_TRUE(gpgStyle) << gpgStyle.error().message;
        ASSERT_TRUE(longForm) << longForm.error().message;
        EXPECT_EQ(wireForm(gpgStyle->request), wireForm(longForm->request));
        EXPECT_EQ(gpgStyle->inputPath, longForm->inputPath);
        EXPECT_EQ(gpgStyle->outputPath, longForm->outputPath);
        EXPECT_EQ(gpgStyle->signaturePath, longForm->signaturePath);
        // The patterns and the secret-only flag live in the command beside the request, so the
        // JSON comparison cannot be relied on to notice a lost one.
        EXPECT_EQ(gpgStyle->keyPatterns, longForm->keyPatterns);
        EXPECT_EQ(gpgStyle->secretKeysOnly, longForm->secretKeysOnly);
        EXPECT_EQ(gpgStyle->defaultSigner, longForm->defaultSigner);
        // No row says --binary, so a gpg spelling that switched on decoding by the client would
        // fail here.
        EXPECT_FALSE(gpgStyle->binaryOutput);
    }
}

// Signatures and keys come armored from the connector; --binary asks the client to decode them.
TEST(ClientCommandTest, BinaryOutputIsAskedForWhereTheResultCanBeEither) {
    // The first list names its type so that the outer braces have one to deduce; the others are
    // converted to it.
    for (const std::vector<std::string_view>& arguments :
         {std::vector<std::string_view>{"export", "--binary", "FPR"},
          {"sign", "-u", "S", "--binary", "doc.txt"},
          {"sign", "-u", "S", "--kind", "inline", "--binary"}}) {
        const auto command = parse(arguments);
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_TRUE(command->binaryOutput) << arguments.front();
    }
    // For encrypt the choice travels in the request, as "armor":false in the table of requests
    // shows, and leaves the client nothing to decode.
    const auto encrypt = parse({"encrypt", "-r", "A", "--binary"});
    ASSERT_TRUE(encrypt);
    EXPECT_FALSE(encrypt->binaryOutput);
    EXPECT_EQ(encrypt->request.armor, false);
}

// The flag belongs to commands that yield signed content; "sign --write-invalid" is a usage error
// below. Left off, it makes the program hold back content whose signature is bad.
TEST(ClientCommandTest, ContentWithAnInvalidSignatureIsWrittenOnlyWhenAskedFor) {
    for (const std::vector<std::string_view>& arguments :
         {std::vector<std::string_view>{"verify", "--write-invalid", "signed.asc"},
          {"decrypt", "--write-invalid"}}) {
        const auto command = parse(arguments);
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_TRUE(command->writeInvalidContent);
    }
    const auto command = parse({"verify", "signed.asc"});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->writeInvalidContent);
}

// A request for help wins over a command's own rules: "encrypt --help" names no recipient and
// would otherwise be a usage error.
TEST(ClientCommandTest, HelpAndRawTakeNothingElse) {
    for (const std::vector<std::string_view>& arguments :
         {std::vector<std::string_view>{"help"}, {"--help"}, {"encrypt", "--help"}, {"-h"}}) {
        const auto command = parse(arguments);
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->action, ClientAction::help);
    }
    const auto raw = parse({"raw"});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->action, ClientAction::raw);
    // Understood in the place of a command; after one, as in "status --version", it is an unknown
    // option.
    const auto version = parse({"--version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->action, ClientAction::version);
}

// usage() takes the connector's capability list, or nullopt when it is not known. A key change is
// granted by a capability named "lifecycle-" plus the command, so lifecycle-add-user-id covers
// add-user-id.
TEST(ClientCommandTest, HelpMarksTheKeyChangesTheRunningConnectorDoesNotGrant) {
    // With no list there is nothing to compare against, so no command may be marked.
    const std::string unknown = ClientCommand::usage(std::nullopt);
    EXPECT_EQ(unknown.find("not granted"), std::string::npos);
    // The help leaves these out altogether instead of marking them; revoke-key, for one, is
    // rejected as an unknown command.
    for (const char* never : {"revoke-key", "rotate-subkey", "generate-revocation-certificate"}) {
        EXPECT_EQ(unknown.find(never), std::string::npos) << never;
    }
    const std::string marked = ClientCommand::usage(
        std::vector<std::string>{"status", "lifecycle-change-expiration", "lifecycle-add-user-id"});
    // The match runs across the line break into the next command, which proves that no mark stands
    // between the two.
    EXPECT_NE(
        marked.find("  change-expiration KEY (--expires YYYY-MM-DD | --never)\n  add-user-id"),
        std::string::npos)
        << marked;
    EXPECT_NE(marked.find("  change-passphrase KEY\n      (not granted by the running connector)"),
              std::string::npos)
        << marked;
}

// The program prints these messages after its own name, so a reworded message has to be changed
// here as well.
TEST(ClientCommandTest, UsageErrorsSayWhatIsWrong) {
    // In -eax the letters e and a are accepted and the message names x alone. -b counts as a
    // --kind, so "-b --kind inline" gives it twice. With --signature the signature is already
    // named, so "doc.sig doc.txt" is one file too many. 2031-02-30 has the right shape but is no
    // calendar date. "verify --signature -" without a FILE would take both from standard input.
    const struct {
        std::vector<std::string_view> arguments;
        const char* message;
    } cases[] = {
        {{}, "no command given."},
        {{"frobnicate"}, "unknown command \"frobnicate\"."},
        {{"status", "--frob"}, "unknown option --frob."},
        {{"status", "extra"}, "status takes no arguments."},
        {{"status", "--output", "x"}, "status does not take --output."},
        {{"list-keys", "--secret=no"}, "--secret takes no value."},
        {{"-e", "-d", "message.gpg"}, "conflicting commands -e and -d."},
        {{"-a", "-o", "out.asc"}, "no command given."},
        {{"-eax"}, "unknown option -x."},
        {{"verify", "doc.sig", "doc.txt", "more.txt"}, "verify takes at most SIGFILE and FILE."},
        {{"verify", "--signature", "doc.sig", "doc.sig", "doc.txt"},
         "verify takes at most SIGFILE and FILE."},
        {{"decrypt", "-o", "", "message.gpg"},
         "--output needs a FILE name (\"-\" for standard output)."},
        {{"find-key"}, "find-key takes one KEY."},
        {{"export", "A", "B"}, "export takes one KEY."},
        {{"export", "A", "--output"}, "--output needs a value."},
        {{"decrypt", "--output", "a", "--output", "b"}, "--output may be given only once."},
        {{"encrypt", "plain.txt"}, "encrypt needs at least one --recipient."},
        {{"sign", "--signer", "S", "--kind", "Detached"},
         "--kind is detached, cleartext or inline, not \"Detached\"."},
        {{"sign", "--signer", "S", "--kind", "inline", "--text"},
         "--text applies to detached signatures only."},
        {{"verify", "--kind", "detached", "doc.txt"},
         "--signature SIGFILE goes with detached signatures, and only with them."},
        {{"verify", "--signature", "-"},
         "the signature and the signed FILE must come from different places."},
        {{"verify", "--signature", "doc.sig", "--output", "x", "doc.txt"},
         "a detached signature has no content to write to --output."},
        {{"change-expiration", "FPR"},
         "change-expiration needs either --expires YYYY-MM-DD or --never."},
        {{"change-expiration", "FPR", "--never", "--expires", "2031-05-01"},
         "change-expiration takes --expires YYYY-MM-DD or --never, not both."},
        {{"find-key", ""},
         "KEY is empty; name a key by its fingerprint, long key ID or e-mail address."},
        {{"decrypt", "-o"}, "--output needs a value."},
        {{"decrypt", "-x", "message.gpg"}, "unknown option -x."},
        {{"encrypt", "-r", "A", "--armor", "--binary"}, "--armor and --binary exclude each other."},
        {{"sign", "-u", "S", "--clear-sign", "--binary"},
         "a cleartext signature is text; --binary does not apply to it."},
        {{"sign", "-u", "S", "-b", "--kind", "inline"}, "--kind may be given only once."},
        {{"change-expiration", "FPR", "--expires", "2031-02-30"},
         "--expires needs a date written YYYY-MM-DD, not \"2031-02-30\"."},
        {{"add-user-id", "FPR", "--name", "Alice"}, "add-user-id needs --email."},
        {{"status", "--yes"}, "status does not take --yes."},
        {{"revoke-key", "FPR"}, "unknown command \"revoke-key\"."},
        {{"verify", "--signature", "doc.sig"},
         "verify --signature SIGFILE needs the signed FILE (\"-\" for standard input)."},
        {{"verify", "--signature", "doc.sig", "--write-invalid", "doc.txt"},
         "a detached signature has no content to write."},
        {{"sign", "--signer", "S", "--write-invalid"}, "sign does not take --write-invalid."},
        {{"status", "--version"}, "unknown option --version."},
        {{"encrypt", "--recipient", "A", "--binary=no"}, "--binary takes no value."},
    };
    for (const auto& test : cases) {
        // Labelled by the message and not by the first argument, because one row has no arguments
        // and front() on an empty vector is undefined.
        SCOPED_TRACE(test.message);
        const auto command = parse(test.arguments);
        ASSERT_FALSE(command);
        // The same words raised under another error domain would not pass.
        EXPECT_EQ(command.error().domain, ClientCommand::errorDomain);
        EXPECT_EQ(command.error().message, test.message);
    }
}

// The German help writes a date as its German messages do.
TEST(ClientCommandTest, TheGermanKeyChangeSynopsesAreTranslatedWhereTheyHaveWords) {
    // gettext needs to know where the domain's catalogues are. Both binding calls return null on
    // failure, and stopping there keeps a failed binding from looking like a wrong translation.
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    // The expected text is UTF-8. Without this, gettext converts messages to the locale's
    // character set, which could change the Ü.
    ASSERT_NE(bind_textdomain_codeset("ondrik-gpg-connector", "UTF-8"), nullptr);
    // A named object, so it lasts to the end of the test; usage() has to run while it exists.
    const testing::GermanLocale locale;
    // A machine without a usable German locale fails the test instead of skipping it.
    ASSERT_TRUE(locale.usable());
    const std::string usage = ClientCommand::usage(std::nullopt);
    // Placeholders are translated, while commands and options stay as they are typed. The lines
    // are matched as one block, so their order and the absence of marks between them are checked
    // too.
    EXPECT_NE(usage.find("  change-expiration SCHLÜSSEL (--expires JJJJ-MM-TT | --never)\n"
                         "  add-user-id SCHLÜSSEL --name NAME --email E-MAIL\n"
                         "  revoke-user-id SCHLÜSSEL --user-id BENUTZER-ID\n"
                         "  change-passphrase SCHLÜSSEL\n"),
              std::string::npos)
        << usage;
}

} // namespace
} // namespace ondrik
