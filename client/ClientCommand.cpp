/*
 * Turns a command line into a ClientCommand, and writes the help text. Parsing runs over the
 * arguments in stages that must agree on which argument is an option's value: bundled short
 * options are split first, gpg-style commands are then looked for if the first word names no
 * command, and an ArgumentReader finally sorts the rest into options and positionals. The entry
 * for the command in the commands table supplies a builder, which takes what it understands out of
 * the reader and fills in the request. Whatever is left in the reader afterwards is refused.
 * Failures travel back as Result values, and the first one ends the parse.
 */
#include "client/ClientCommand.h"

#include "client/KeySelection.h"
#include "platform/Strings.h"
#include "protocol/ConnectorOperation.h"
#include "protocol/ProtocolVersions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace ondrik {

namespace {

// usage() translates this whole text as one string and prints it first. It stops right under the
// heading for key changes because the lines that follow come from the synopsis fields of the
// commands table. Commands without a synopsis are described by hand in these two texts, so a new
// one needs its lines added here or in usageTail.
constexpr const char* usageHead = R"(Usage: ondrik-gpg-client COMMAND [OPTIONS] [ARGUMENTS]

Talks to the running GPG Connector, which serves your own GnuPG keyring. KEY is a full
fingerprint, a long key ID, or an e-mail address or user ID that matches exactly one key
(for --signer, one whose secret key you hold); FILE defaults to standard input ("-"
names it too). Results go to standard output unless -o/--output names a new file ("-"
is standard output); the file is written for every result, an empty one too.

gpg's spellings work too: -o for --output, -r for --recipient, -u and --local-user for
--signer, -a for --armor, -b and --detach-sign for --kind detached, --clear-sign for
--kind cleartext. So do gpg's commands, anywhere on the line: -e/--encrypt,
-d/--decrypt, -s/--sign (an inline signed message), -b/--detach-sign,
--clear-sign, --verify, -k/--list-keys, -K/--list-secret-keys, --export, --import;
-se signs what it encrypts. Short options bundle as in gpg (-ba, -sa, -ao FILE,
-rKEY). Unlike gpg, results still go to standard output, never to a FILE.asc or FILE.gpg
beside the input, so no file is made that the command line did not name.

Keys and messages:
  status                    Show the connector's versions, GnuPG and capabilities.
  list-keys [--secret] [PATTERN ...]
                            List the keys of the keyring with their validity
                            ([secret] marks a key whose private key you hold); --secret
                            lists only those, PATTERNs only the keys they match as in
                            gpg (part of a user ID, <ADDRESS>, =USER ID, a key ID).
  find-key KEY              Show one key.
  export KEY [--binary] [--output FILE]
                            Write the public key, armored unless --binary.
  import [FILE]             Import one public key.
  encrypt --recipient KEY [--recipient KEY ...] [--signer KEY] [--armor | --binary]
          [--output FILE] [FILE]
                            Encrypt (and sign with --signer); armored unless --binary.
  decrypt [--write-invalid] [--output FILE] [FILE]
                            Decrypt; a signature's verdict is shown on standard error.
                            A message that is only signed is verified and judged as
                            verify judges it: no decryption proves it whole.
  sign [--signer KEY] [--kind detached|cleartext|inline] [--text] [--armor | --binary]
       [--output FILE] [FILE]
                            Sign; detached by default, --text for a text-mode detached
                            signature; armored unless --binary (a cleartext signature
                            is always text). Without --signer, with gpg's default key:
                            default-key in ~/.gnupg/gpg.conf, else the first secret key
                            that can sign; the key used is named on standard error.
  verify SIGFILE FILE
  verify --signature SIGFILE FILE
  verify [--kind cleartext|inline] [--write-invalid] [--output FILE] [FILE]
                            Verify a detached signature of FILE ("-" for standard
                            input), or a cleartext or inline signed FILE (which of them
                            the message shows unless --kind says); FILE.sig or FILE.asc
                            alone, holding a detached signature, is checked against FILE.
                            The verdict goes to standard error.

Key changes (GnuPG's pinentry asks for the passphrase; each change is confirmed first):
)";

// Opens with indented lines because it continues the list of key changes that usage() has just
// written from the commands table.
constexpr const char* usageTail =
    R"(      The connector issues a one-time confirmation for the change; the change is shown
      and confirmed on the terminal before it is made. --yes confirms in advance.

Other:
  raw                       Send the request JSON on standard input as it is and print
                            the response JSON.
  help, --help              Show this text.
  --version                 Show the version and the protocol versions spoken.

Sizes: one command sends at most 70 MiB (73400320 bytes) of input, its files together;
larger input is refused before anything is sent. The connector hands back at most 64 MiB
of OpenPGP, and armor makes it a third larger with line ends on top: an armored
encryption of more than about 47 MiB that does not compress exceeds it, where --binary
does not. Signatures always come armored, so an inline signature of more than about
47 MiB that does not compress is refused, with --binary too.

Admission: the connector answers this tool only where its build admits the command-line
client (development builds do; a release only when its maker opted in). Where it is
admitted, every program you run can send requests through it, private-key changes with
--yes included, so only admit it on a machine where all your programs are trusted.

Verdicts: a good signature, also one from a key that nothing you trust certifies (with a
warning) or from a key that has since expired, writes the content and exits 0. A key
revoked since, a BAD signature and one GnuPG could not check withhold the content unless
--write-invalid asks for it, and exit 1. A signer missing from the keyring exits 1 for
verify; decrypt writes the plaintext and exits 0 with the warning.

Exit status: 0 on success; 1 when a signature is not valid; 2 on a mistake of yours
(arguments, a missing or unreadable FILE, an --output that exists or cannot be made, a
KEY that matches no key or cannot be used, a wrong or cancelled passphrase, input that is
not OpenPGP); 3 when the connector or GnuPG failed, or refused input over its limits; 4
when the connector is not running; 5 when you declined a key change, which was then not
made. raw exits 0 whenever a response arrived.
)";

// The English text is the key for the translation, and %1 and %2 stand for the arguments in order.
// Whole sentences are passed rather than pieces, so a translation can move the placeholders.
Failure usageError(const char* english, std::initializer_list<std::string_view> arguments = {}) {
    return fail(Error{ClientCommand::errorDomain, 1, Strings::translated(english, arguments)});
}

// One list serves all commands: it says only that an option exists and has no value. Whether a
// given command accepts it is settled later, when finish() finds it still untaken. --help is
// listed although parse() answers it earlier, so that "--help=x" is told it takes no value instead
// of being called unknown.
bool isFlag(std::string_view option) {
    static constexpr std::array<std::string_view, 8> flags{"--yes",           "--armor", "--binary",
                                                           "--text",          "--never", "--help",
                                                           "--write-invalid", "--secret"};
    return std::find(flags.begin(), flags.end(), option) != flags.end();
}

// Names are compared whole, so "--output" matches and "--output=FILE" does not. optionTakesNext
// relies on this: the second form already carries its value and must not swallow the argument
// after it. An option in neither this list nor the one in isFlag is reported as unknown.
bool takesValue(std::string_view option) {
    static constexpr std::array<std::string_view, 9> options{
        "--output",  "--recipient", "--signer", "--kind",   "--signature",
        "--expires", "--name",      "--email",  "--user-id"};
    return std::find(options.begin(), options.end(), option) != options.end();
}

// gpg's spellings of the same options, so that a gpg user's habits work here too. An alias with
// a value stands for the option with that value.
struct OptionAlias {
    std::string_view given;
    std::string_view name;
    // Empty for a plain respelling, whose value, if it needs one, still comes from the command
    // line. Otherwise the alias is complete in itself and must not consume the next argument.
    std::string_view value;
};

// -b, --detach-sign, --clear-sign and --clearsign appear in commandAliases too. This table applies
// to them when the line starts with a command word, as in "sign -b FILE"; in "-b FILE" they are
// the command itself.
constexpr std::array optionAliases{
    OptionAlias{"-o", "--output", ""},
    OptionAlias{"-r", "--recipient", ""},
    OptionAlias{"-u", "--signer", ""},
    OptionAlias{"--local-user", "--signer", ""},
    OptionAlias{"-a", "--armor", ""},
    OptionAlias{"-b", "--kind", "detached"},
    OptionAlias{"--detach-sign", "--kind", "detached"},
    OptionAlias{"--clear-sign", "--kind", "cleartext"},
    OptionAlias{"--clearsign", "--kind", "cleartext"},
};

// The entry of aliases that argument spells, or nullptr.
template <class Alias, std::size_t count>
const Alias* aliasIn(const std::array<Alias, count>& aliases, std::string_view argument) {
    // The result points into the table passed in, so the table must outlive it. Both callers pass
    // constexpr tables at namespace scope, which last for the whole run.
    const auto found = std::ranges::find(aliases, argument, &Alias::given);
    return found == aliases.end() ? nullptr : &*found;
}

const OptionAlias* aliasOf(std::string_view argument) {
    return aliasIn(optionAliases, argument);
}

// gpg's commands, which are options to gpg and may stand anywhere among the arguments. An alias
// with an option stands for the command with that option.
struct CommandAlias {
    std::string_view given;
    std::string_view command;
    // Written as one "--name=value" argument or a flag, so that commandAmong can insert it as a
    // single element.
    std::string_view option;
};

// Each command named here must exist in the commands table, since parse() dereferences the entry
// it looks up without a further check.
constexpr std::array commandAliases{
    CommandAlias{"-e", "encrypt", ""},
    CommandAlias{"--encrypt", "encrypt", ""},
    CommandAlias{"-d", "decrypt", ""},
    CommandAlias{"--decrypt", "decrypt", ""},
    CommandAlias{"-s", "sign", "--kind=inline"},
    CommandAlias{"--sign", "sign", "--kind=inline"},
    CommandAlias{"-b", "sign", "--kind=detached"},
    CommandAlias{"--detach-sign", "sign", "--kind=detached"},
    CommandAlias{"--clear-sign", "sign", "--kind=cleartext"},
    CommandAlias{"--clearsign", "sign", "--kind=cleartext"},
    CommandAlias{"--verify", "verify", ""},
    CommandAlias{"-k", "list-keys", ""},
    CommandAlias{"--list-keys", "list-keys", ""},
    CommandAlias{"--list-public-keys", "list-keys", ""},
    CommandAlias{"-K", "list-keys", "--secret"},
    CommandAlias{"--list-secret-keys", "list-keys", "--secret"},
    CommandAlias{"--export", "export", ""},
    CommandAlias{"--import", "import", ""},
};

const CommandAlias* commandAliasOf(std::string_view argument) {
    return aliasIn(commandAliases, argument);
}

// The option takes the argument after it as its value.
bool optionTakesNext(std::string_view argument) {
    // An alias with a built-in value, such as -b for "--kind detached", leaves the next argument
    // alone, although --kind itself would take it. -o has no built-in value and stands for
    // --output, so it does take the next one. unbundled and commandAmong both ask here, which
    // keeps their view of values the same as that of ArgumentReader.
    if (const OptionAlias* alias = aliasOf(argument); alias != nullptr) {
        return alias->value.empty() && takesValue(alias->name);
    }
    return takesValue(argument);
}

// The letters gpg takes bundled in one argument, and those of them that take a value.
constexpr std::string_view shortFlags = "abdeksK";
// Every letter here or in shortFlags needs an entry in optionAliases or commandAliases, because
// splitting only separates the letters and the later stages have to recognize each one.
constexpr std::string_view shortValues = "oru";

// As gpg reads them: "-ba" is "-b -a", and a letter taking a value takes the rest of the
// argument ("-rKEY", "-aoFILE") or, when nothing is left, the next argument ("-ao FILE").
Result<std::vector<std::string>> unbundled(std::span<const std::string_view> arguments) {
    // Each argument yields at least one element, so a non-empty command line stays non-empty.
    // parse() and commandAmong depend on that when they read the front element.
    std::vector<std::string> split;
    bool optionsEnded = false;
    // An option's value stays as it is, even one that begins with "-".
    bool valueNext = false;
    for (const std::string_view argument : arguments) {
        // Reads and resets the flag in one step, so exactly one argument is exempted. In "-o -ba"
        // the "-ba" is a file name and must not be split; a "--" in this place is a value as well
        // and does not end the options.
        if (std::exchange(valueNext, false)) {
            split.emplace_back(argument);
            continue;
        }
        // The "--" itself is passed on, because commandAmong and ArgumentReader need to see where
        // the options end too.
        optionsEnded = optionsEnded || argument == "--";
        // Only a single dash followed by at least two characters is a bundle. "-", "-o",
        // "--output" and plain words pass through unchanged, and so does everything from "--"
        // onwards.
        if (optionsEnded || argument.size() <= 2 || argument[0] != '-' || argument[1] == '-') {
            split.emplace_back(argument);
            valueNext = !optionsEnded && optionTakesNext(argument);
            continue;
        }
        for (std::size_t index = 1; index < argument.size(); ++index) {
            const char letter = argument[index];
            const std::string option{'-', letter};
            // Looked up before shortFlags because a letter with a value ends the bundle. "-aoFILE"
            // becomes "-a", "-o", "FILE", and the letters of FILE are never read as options.
            if (shortValues.find(letter) != std::string_view::npos) {
                split.push_back(option);
                if (index + 1 < argument.size()) {
                    split.emplace_back(argument.substr(index + 1));
                } else {
                    // With "-ao FILE" the value is the next argument, which the outer loop then
                    // copies as it is. If there is none, ArgumentReader later reports that the
                    // option needs a value.
                    valueNext = true;
                }
                break;
            }
            // Refuses the bundle at its first unknown letter and names only that letter: "-axb"
            // gives "unknown option -x".
            if (shortFlags.find(letter) == std::string_view::npos) {
                return usageError("unknown option %1.", {option});
            }
            split.push_back(option);
        }
    }
    return split;
}

// The command a gpg-style command line names, with the arguments it leaves for the command.
struct NamedCommand {
    // Views static text when it comes from commandAmong. When parse() fills it from the first
    // word, it views an element of the split arguments, which must therefore stay alive and
    // unchanged.
    std::string_view command;
    std::vector<std::string> arguments;
    // "-s" beside "-e": gpg signs what it encrypts.
    bool signsToo = false;
};

// Used only when the first word is not a command name. Pulls the command aliases out of the line
// and keeps all other arguments in order, so "-u KEY -b FILE" becomes the command sign with
// "--kind=detached -u KEY FILE". The arguments must not be empty, since the error messages read
// the first one.
Result<NamedCommand> commandAmong(const std::vector<std::string>& arguments) {
    NamedCommand named;
    std::vector<const CommandAlias*> found;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        // Nothing after "--" can be a command, even if it is spelled like one. The marker is
        // copied along so that ArgumentReader also treats the rest as positionals.
        if (arguments[index] == "--") {
            named.arguments.insert(named.arguments.end(),
                                   arguments.begin() + static_cast<std::ptrdiff_t>(index),
                                   arguments.end());
            break;
        }
        // Checked ahead of the option handling because -b and its long form are in both alias
        // tables; here they have to name the command, as no command word did.
        if (const CommandAlias* alias = commandAliasOf(arguments[index]); alias != nullptr) {
            found.push_back(alias);
            continue;
        }
        named.arguments.push_back(arguments[index]);
        // Moves an option's value over together with the option. Otherwise the "-e" in "-o -e"
        // would be taken for the encrypt command instead of a file name.
        if (optionTakesNext(arguments[index]) && index + 1 < arguments.size()) {
            named.arguments.push_back(arguments[++index]);
        }
    }
    // Tells two mistakes apart by the first argument: "-a FILE" has options but no command,
    // whereas "frobnicate FILE" starts with a word that is not one.
    if (found.empty() && arguments.front().starts_with('-')) {
        return usageError("no command given.");
    }
    if (found.empty()) {
        return usageError("unknown command \"%1\".", {arguments.front()});
    }
    const auto encrypts = [](const CommandAlias* alias) { return alias->command == "encrypt"; };
    const auto signsInline = [](const CommandAlias* alias) {
        return alias->option == "--kind=inline";
    };
    // The one pair of different commands that is allowed, in either order: "-se" and "-es" both
    // encrypt and sign. The inline option of -s is dropped here, because buildEncrypt does not
    // read --kind and finish() would refuse it. -b with -e does not qualify and ends as a conflict
    // below.
    if (found.size() == 2 && std::ranges::any_of(found, encrypts) &&
        std::ranges::any_of(found, signsInline)) {
        named.command = "encrypt";
        named.signsToo = true;
        return named;
    }
    // Repeating a command is harmless as long as both command and option agree, so "-s --sign"
    // passes. "-k -K" fails, since both mean list-keys but only one of them asks for secret keys.
    for (const CommandAlias* alias : found) {
        if (alias->command != found.front()->command || alias->option != found.front()->option) {
            return usageError("conflicting commands %1 and %2.",
                              {found.front()->given, alias->given});
        }
    }
    named.command = found.front()->command;
    // Goes to the front because an argument placed after a "--" would count as a positional. If
    // the user also gives --kind, the reader then holds two values and value() refuses the line,
    // so "-s --kind cleartext" is an error rather than a silent choice.
    if (!found.front()->option.empty()) {
        named.arguments.insert(named.arguments.begin(), std::string(found.front()->option));
    }
    return named;
}

// The arguments after the command word: options (each "--name value", "--name=value", a flag,
// or one of gpg's short forms) and the positional arguments. A builder takes what it understands;
// whatever is left over is a usage error, so no option is silently ignored.
class ArgumentReader {
public:
    // Sorts the arguments without knowing what the command accepts; it checks only that each
    // option exists and has a value exactly when it needs one. The command name is kept as a view
    // for the messages, while options and positionals are copied.
    static Result<ArgumentReader> split(std::string_view command,
                                        std::span<const std::string_view> arguments) {
        ArgumentReader reader(command);
        bool optionsEnded = false;
        for (std::size_t index = 0; index < arguments.size(); ++index) {
            std::string_view argument = arguments[index];
            // A lone "-" names a standard stream and is therefore a positional, not an option.
            if (optionsEnded || !argument.starts_with("-") || argument == "-") {
                reader.positionals_.emplace_back(argument);
                continue;
            }
            if (argument == "--") {
                optionsEnded = true;
                continue;
            }
            // Replaces gpg's spelling by the long name before anything else is checked, so the
            // rest of the loop and all builders deal with long names only. An alias with a value
            // is stored at once: "-b" is recorded as --kind with "detached".
            if (const OptionAlias* alias = aliasOf(argument)) {
                if (!alias->value.empty()) {
                    reader.options_.emplace(alias->name, alias->value);
                    continue;
                }
                argument = alias->name;
            }
            // Cuts at the first "=", so "--output=a=b" has the name --output and the value "a=b".
            // The view is shorter than the argument exactly when an "=" was there, which is what
            // the size comparisons below test.
            const std::string_view name =
                argument.starts_with("--") ? argument.substr(0, argument.find('=')) : argument;
            if (!isFlag(name) && !takesValue(name)) {
                return usageError("unknown option %1.", {name});
            }
            if (isFlag(name) && name.size() < argument.size()) {
                return usageError("%1 takes no value.", {name});
            }
            if (name.size() < argument.size()) {
                reader.options_.emplace(name, argument.substr(name.size() + 1));
            } else if (isFlag(name)) {
                // Stored with an empty value; only the presence of the entry matters, which is
                // what flag() looks at.
                reader.options_.emplace(name, "");
            } else if (index + 1 < arguments.size()) {
                // Takes the next argument whatever it looks like, "--" and "-x" included. This
                // matches how unbundled and commandAmong skip values; if the three differed, a
                // value could be read as an option or a command.
                reader.options_.emplace(name, arguments[++index]);
            } else {
                return usageError("%1 needs a value.", {name});
            }
        }
        return reader;
    }

    // Removes the flag as well as testing it, so asking for it is also what marks it as accepted.
    // Giving a flag twice is the same as giving it once.
    bool flag(std::string_view name) { return !take(name).empty(); }

    // Three outcomes: an error if the option was repeated, an empty optional if it was absent, and
    // otherwise its value. Callers have to check the Result before they look into the optional.
    Result<std::optional<std::string>> value(std::string_view name) {
        std::vector<std::string> values = take(name);
        if (values.size() > 1) {
            return usageError("%1 may be given only once.", {name});
        }
        if (values.empty()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(std::move(values.front()));
    }

    Result<std::string> required(std::string_view name) {
        auto given = value(name);
        if (!given) {
            return fail(given.error());
        }
        if (!*given) {
            return usageError("%1 needs %2.", {command_, name});
        }
        return std::move(**given);
    }

    // For options that may be repeated. A multimap keeps entries with equal keys in the order they
    // were inserted, so the recipients come out as they were typed.
    std::vector<std::string> values(std::string_view name) { return take(name); }

    // Has to be read before positionals(), which empties the list.
    std::size_t positionalCount() const { return positionals_.size(); }

    // The positionals, as many as the command takes; described names them for the message.
    Result<std::vector<std::string>> positionals(std::size_t minimum, std::size_t maximum,
                                                 const char* described) {
        // Too many positionals are refused here, not in finish(), which looks at options alone.
        // Every builder therefore has to call positionals() once, directly or through a helper, or
        // stray arguments would pass unnoticed.
        if (positionals_.size() < minimum || positionals_.size() > maximum) {
            return usageError("%1 takes %2.", {command_, Strings::translated(described)});
        }
        std::vector<std::string> taken = std::move(positionals_);
        positionals_.clear();
        return taken;
    }

    // To be called after the builder has taken its options. The one named in the message is the
    // first by sorted name, not the first on the command line.
    Result<void> finish() const {
        if (!options_.empty()) {
            return usageError("%1 does not take %2.", {command_, options_.begin()->first});
        }
        return {};
    }

private:
    explicit ArgumentReader(std::string_view command) : command_(command) {}

    // Every access to the options goes through here, and each removes what it returns. A second
    // request for the same name finds nothing, so a builder has to keep the result if it needs it
    // twice.
    std::vector<std::string> take(std::string_view name) {
        std::vector<std::string> taken;
        auto [first, last] = options_.equal_range(std::string(name));
        for (auto entry = first; entry != last; ++entry) {
            taken.push_back(entry->second);
        }
        options_.erase(first, last);
        return taken;
    }

    std::string_view command_;
    std::multimap<std::string, std::string> options_;
    std::vector<std::string> positionals_;
};

using Builder = Result<void> (*)(ArgumentReader&, ClientCommand&);

// Runs the steps in order and stops at the first failure, so builders read as a list.
template <class... Steps> Result<void> firstFailure(Steps&&... steps) {
    // Starts out as success. The fold over && runs a step only if the one before it succeeded, so
    // later steps may rely on fields that earlier ones have set; buildVerify does so.
    Result<void> outcome;
    ((outcome = steps(), outcome.has_value()) && ...);
    return outcome;
}

Result<void> noArguments(ArgumentReader& reader, ClientCommand&) {
    const auto none = reader.positionals(0, 0, "no arguments");
    return none ? Result<void>() : fail(none.error());
}

Result<void> buildListKeys(ArgumentReader& reader, ClientCommand& command) {
    // Asking for the flag also removes it from the reader; -K arrives here as the same option,
    // inserted by commandAmong.
    command.secretKeysOnly = reader.flag("--secret");
    auto patterns = reader.positionals(0, std::numeric_limits<std::size_t>::max(), "PATTERNs");
    if (!patterns) {
        return fail(patterns.error());
    }
    command.keyPatterns = std::move(*patterns);
    return {};
}

// An empty KEY, for instance from an unset shell variable in quotes, is refused here instead of
// being sent on. The field called fingerprint receives the text as typed, which may also be a key
// ID or an e-mail address.
Result<void> keyNamed(std::string key, ClientCommand& command) {
    if (key.empty()) {
        return usageError("KEY is empty; name a key by its fingerprint, long key ID or e-mail "
                          "address.");
    }
    command.request.fingerprint = std::move(key);
    return {};
}

Result<void> keyArgument(ArgumentReader& reader, ClientCommand& command) {
    auto key = reader.positionals(1, 1, "one KEY");
    if (!key) {
        return fail(key.error());
    }
    return keyNamed(std::move(key->front()), command);
}

Result<void> inputArgument(ArgumentReader& reader, ClientCommand& command) {
    auto file = reader.positionals(0, 1, "at most one FILE");
    if (!file) {
        return fail(file.error());
    }
    // No FILE means standard input, so inputPath is set after every successful call.
    command.inputPath = file->empty() ? ClientCommand::standardStream : file->front();
    return {};
}

Result<void> keyAndInputArguments(ArgumentReader& reader, ClientCommand& command) {
    auto arguments = reader.positionals(1, 2, "KEY and at most one FILE");
    if (!arguments) {
        return fail(arguments.error());
    }
    // With a single argument the last one is KEY itself, so the count decides whether there is a
    // FILE at all.
    command.inputPath = arguments->size() == 2 ? arguments->back() : ClientCommand::standardStream;
    return keyNamed(arguments->front(), command);
}

template <class Field>
Result<void> optionalText(ArgumentReader& reader, std::string_view name, Field& field) {
    auto given = reader.value(name);
    if (!given) {
        return fail(given.error());
    }
    // An absent option leaves the field as it was. For the optional fields passed in here this
    // keeps "not given" distinct from an empty text.
    if (*given) {
        field = std::move(**given);
    }
    return {};
}

template <class Field>
Result<void> requiredText(ArgumentReader& reader, std::string_view name, Field& field) {
    auto given = reader.required(name);
    if (!given) {
        return fail(given.error());
    }
    field = std::move(*given);
    return {};
}

// "-" is standard output, as for gpg, and /dev/stdout names it too rather than a file to create.
Result<void> outputOption(ArgumentReader& reader, ClientCommand& command) {
    auto given = reader.value("--output");
    if (!given) {
        return fail(given.error());
    }
    // Catches both "--output ''" and "--output=".
    if (*given && (*given)->empty()) {
        return usageError("--output needs a FILE name (\"-\" for standard output).");
    }
    // For standard output the path stays unset, so an outputPath that has a value always means a
    // named file. buildVerify uses that to refuse --output for detached signatures.
    if (*given && **given != ClientCommand::standardStream && **given != "/dev/stdout") {
        command.outputPath = std::move(**given);
    }
    return {};
}

// usual means that neither option was given. The builders act only on binary, so --armor changes
// nothing beyond excluding --binary.
enum class OutputForm { usual, armored, binary };

Result<OutputForm> outputForm(ArgumentReader& reader) {
    const bool armored = reader.flag("--armor");
    const bool binary = reader.flag("--binary");
    if (armored && binary) {
        return usageError("--armor and --binary exclude each other.");
    }
    return binary ? OutputForm::binary : armored ? OutputForm::armored : OutputForm::usual;
}

// Accepts the text only if all of it is a number. from_chars stops quietly at the first character
// that does not fit, so "1x" would give 1 without the check on end; an empty text reports an error
// by itself.
template <class Number> std::optional<Number> numberOf(std::string_view text) {
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Midnight UTC of the day: the connector sets the expiration to the UTC date it is given.
std::optional<ConnectorDate> dateOf(std::string_view text) {
    // Fixes the shape first, so the substr calls below stay inside the text and each part has its
    // full width. "2030-1-5" has only 8 characters and is refused.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const auto year = numberOf<int>(text.substr(0, 4));
    const auto month = numberOf<unsigned>(text.substr(5, 2));
    const auto day = numberOf<unsigned>(text.substr(8, 2));
    if (!year || !month || !day) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // Catches days the calendar does not have: "2030-02-30" has the right shape and valid numbers
    // but fails here.
    if (!date.ok()) {
        return std::nullopt;
    }
    // Counts seconds from 1970-01-01 without any time zone, so "1970-01-02" gives 86400 on every
    // machine.
    const auto seconds = std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch();
    return ConnectorDate::fromUnixTime(static_cast<double>(seconds.count()));
}

// Exactly one of the two options must be present. Requiring an explicit --never prevents a
// forgotten --expires from being taken as a wish to remove the expiration.
Result<void> expiration(ArgumentReader& reader, ClientCommand& command) {
    const bool never = reader.flag("--never");
    const auto expires = reader.value("--expires");
    if (!expires) {
        return fail(expires.error());
    }
    if (never && *expires) {
        return usageError("change-expiration takes --expires YYYY-MM-DD or --never, not both.");
    }
    if (!never && !*expires) {
        return usageError("change-expiration needs either --expires YYYY-MM-DD or --never.");
    }
    // With --never nothing is stored, so the request goes out without an expiration date. That
    // makes it essential to refuse an unreadable date below: the empty result of dateOf would
    // otherwise look the same as --never.
    if (*expires) {
        command.request.expiresAt = dateOf(**expires);
        if (!command.request.expiresAt) {
            return usageError("--expires needs a date written YYYY-MM-DD, not \"%1\".",
                              {**expires});
        }
    }
    return {};
}

Result<void> buildExport(ArgumentReader& reader, ClientCommand& command) {
    const auto form = outputForm(reader);
    if (!form) {
        return fail(form.error());
    }
    // Recorded on the command and not in the request, unlike in buildEncrypt.
    command.binaryOutput = *form == OutputForm::binary;
    return firstFailure([&] { return keyArgument(reader, command); },
                        [&] { return outputOption(reader, command); });
}

Result<void> buildEncrypt(ArgumentReader& reader, ClientCommand& command) {
    // Taken first so that a missing recipient is the mistake reported, ahead of anything wrong
    // with the other options.
    std::vector<std::string> recipients = reader.values("--recipient");
    if (recipients.empty()) {
        return usageError("encrypt needs at least one --recipient.");
    }
    command.request.recipientFingerprints = std::move(recipients);
    const auto form = outputForm(reader);
    if (!form) {
        return fail(form.error());
    }
    // Here the request itself asks for binary data, which spares the third that armor adds and so
    // allows larger results. Without --binary the field keeps its default.
    if (*form == OutputForm::binary) {
        command.request.armor = false;
    }
    return firstFailure(
        [&] { return optionalText(reader, "--signer", command.request.signerFingerprint); },
        [&] { return outputOption(reader, command); },
        [&] { return inputArgument(reader, command); });
}

Result<void> buildDecrypt(ArgumentReader& reader, ClientCommand& command) {
    // --kind is not read for decrypt, so giving it ends in the error from finish().
    command.writeInvalidContent = reader.flag("--write-invalid");
    return firstFailure([&] { return outputOption(reader, command); },
                        [&] { return inputArgument(reader, command); });
}

bool isSignatureKind(std::string_view kind) {
    return kind == "detached" || kind == "cleartext" || kind == "inline";
}

Result<void> signatureKind(ArgumentReader& reader, ClientCommand& command,
                           std::string_view fallback) {
    auto kind = reader.value("--kind");
    if (!kind) {
        return fail(kind.error());
    }
    // Remembers that the kind is only the fallback and not the user's choice. It has to be noted
    // here, because afterwards the request holds a kind in either case.
    command.signatureKindGuessed = !kind->has_value();
    command.request.signatureKind = kind->value_or(std::string(fallback));
    if (!isSignatureKind(*command.request.signatureKind)) {
        return usageError("--kind is detached, cleartext or inline, not \"%1\".",
                          {*command.request.signatureKind});
    }
    return {};
}

// The options are read first and the combinations are checked afterwards, since whether --text and
// --binary are allowed depends on the kind that signatureKind has stored.
Result<void> buildSign(ArgumentReader& reader, ClientCommand& command) {
    const bool textMode = reader.flag("--text");
    const auto form = outputForm(reader);
    if (!form) {
        return fail(form.error());
    }
    auto built = firstFailure(
        [&] { return optionalText(reader, "--signer", command.request.signerFingerprint); },
        [&] { return signatureKind(reader, command, "detached"); },
        [&] { return outputOption(reader, command); },
        [&] { return inputArgument(reader, command); });
    // Follows the steps above because it depends on whether --signer was among the options.
    command.defaultSigner = !command.request.signerFingerprint.has_value();
    if (built && textMode) {
        // Inline and cleartext kinds are refused instead of ignoring --text, so the user is not
        // left believing that it had an effect.
        if (command.request.signatureKind != "detached") {
            return usageError("--text applies to detached signatures only.");
        }
        command.request.textMode = true;
    }
    if (built && *form == OutputForm::binary) {
        if (command.request.signatureKind == "cleartext") {
            return usageError("a cleartext signature is text; --binary does not apply to it.");
        }
        // The signature comes back armored whatever is asked, so the wish is kept on the command
        // and request.armor is left alone.
        command.binaryOutput = true;
    }
    return built;
}

// A detached signature, armored or binary (an OpenPGP signature packet, old or new format).
bool holdsDetachedSignature(const std::string& path) {
    // A file that cannot be opened or is empty gives a count of 0 and thus false. A file shorter
    // than 64 bytes sets the stream's fail state, but gcount() still tells how much was read.
    std::ifstream file(path, std::ios::binary);
    std::string start(64, '\0');
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(file.gcount()));
    if (start.empty()) {
        return false;
    }
    const auto tag = static_cast<unsigned char>(start.front());
    // In the old packet format the two lowest bits give the length type, so the mask lets 0x88 to
    // 0x8B through: all of them are signature packets. The new format has no such bits in this
    // byte, which leaves the single value 0xC2.
    const bool signaturePacket = (tag & 0xFCU) == 0x88U || tag == 0xC2U;
    // Blank lines before the armor are tolerated as long as the 29 characters of the header still
    // fit into the 64 bytes read, that is up to 35 characters. Armor headers of signed or
    // encrypted messages differ from this one, so such files count as messages.
    const std::size_t text = start.find_first_not_of(" \t\r\n");
    return signaturePacket || (text != std::string::npos &&
                               start.compare(text, 29, "-----BEGIN PGP SIGNATURE-----") == 0);
}

// As gpg does: verify FILE.sig (or FILE.asc) alone checks the detached signature against FILE.
Result<void> findSignedData(ClientCommand& command) {
    // inputPath must have been set by verifyArguments. Standard input has neither suffix, so it is
    // never opened here and none of it is consumed.
    const std::string path = *command.inputPath;
    const bool suffixed = path.ends_with(".sig") || path.ends_with(".asc");
    if (command.signaturePath || !suffixed || !holdsDetachedSignature(path)) {
        return {};
    }
    // Both suffixes are four characters long: "doc.txt.sig" gives "doc.txt". A file named just
    // ".sig" leaves nothing, and the message then says FILE instead of a name.
    const std::string data = path.substr(0, path.size() - 4);
    if (data.empty() || !std::filesystem::is_regular_file(data)) {
        return usageError("%1 is a detached signature, and its signed data %2 was not found. Name "
                          "it: verify --signature %1 FILE",
                          {path, data.empty() ? Strings::translated("FILE") : data});
    }
    // Swaps the roles: the file named on the command line becomes the signature and the one
    // derived from it the input. The kind has to change along with them, or buildVerify would
    // refuse a signature file beside a cleartext kind. The notice tells the user which file was
    // chosen, since they did not name it.
    command.signaturePath = path;
    command.inputPath = data;
    command.request.signatureKind = "detached";
    command.notice =
        Strings::translated("Checking the detached signature %1 against %2.", {path, data});
    return {};
}

// As gpg reads them: SIGFILE FILE, a detached signature and its data; FILE alone, a signed message.
Result<void> verifyArguments(ArgumentReader& reader, ClientCommand& command) {
    // Depends on --signature having been read already. With it only FILE may follow; without it
    // two positionals are SIGFILE and FILE in that order.
    const bool signatureNamed = command.signaturePath.has_value();
    auto files = reader.positionals(0, signatureNamed ? 1 : 2, "at most SIGFILE and FILE");
    if (!files) {
        return fail(files.error());
    }
    if (files->size() == 2) {
        command.signaturePath = files->front();
    }
    command.inputPath = files->empty() ? ClientCommand::standardStream : files->back();
    return {};
}

Result<void> buildVerify(ArgumentReader& reader, ClientCommand& command) {
    command.writeInvalidContent = reader.flag("--write-invalid");
    // Noted now because verifyArguments takes the positionals away and then fills in standard
    // input, after which a missing FILE can no longer be told from "-".
    const bool fileNamed = reader.positionalCount() > 0;
    auto built = firstFailure(
        [&] { return optionalText(reader, "--signature", command.signaturePath); },
        [&] { return verifyArguments(reader, command); },
        [&] {
            // The fallback is worked out only when this step runs, after --signature and the
            // positionals have been read, since either of them can supply the signature file.
            return signatureKind(reader, command, command.signaturePath ? "detached" : "cleartext");
        },
        [&] { return outputOption(reader, command); }, [&] { return findSignedData(command); });
    if (!built) {
        return built;
    }
    const bool detached = command.request.signatureKind == "detached";
    // Checked after findSignedData, which may have supplied both the kind and the file. It refuses
    // "--kind detached" without a signature file as well as a signature file together with "--kind
    // inline".
    if (detached != command.signaturePath.has_value()) {
        return usageError("--signature SIGFILE goes with detached signatures, and only with them.");
    }
    // Matters above all when both are "-", because standard input can be read only once. If there
    // is no signature file the two never compare equal, as inputPath is always set by now.
    if (command.signaturePath == command.inputPath) {
        return usageError("the signature and the signed FILE must come from different places.");
    }
    if (detached && command.outputPath) {
        return usageError("a detached signature has no content to write to --output.");
    }
    if (detached && command.writeInvalidContent) {
        return usageError("a detached signature has no content to write.");
    }
    // Without it the signature would be checked against nothing and read as a forgery.
    if (detached && !fileNamed) {
        return usageError("verify --signature SIGFILE needs the signed FILE (\"-\" for standard "
                          "input).");
    }
    return {};
}

Result<void> buildChangeExpiration(ArgumentReader& reader, ClientCommand& command) {
    return firstFailure([&] { return keyArgument(reader, command); },
                        [&] { return expiration(reader, command); });
}

Result<void> buildAddUserID(ArgumentReader& reader, ClientCommand& command) {
    return firstFailure([&] { return keyArgument(reader, command); },
                        [&] { return requiredText(reader, "--name", command.request.name); },
                        [&] { return requiredText(reader, "--email", command.request.email); });
}

Result<void> buildRevokeUserID(ArgumentReader& reader, ClientCommand& command) {
    return firstFailure([&] { return keyArgument(reader, command); },
                        [&] { return requiredText(reader, "--user-id", command.request.userID); });
}

// One row per command, tying its name to the operation, the builder and, for key changes, the help
// line. Adding a command means adding a row, and its options also have to be known to isFlag or
// takesValue.
struct CommandEntry {
    std::string_view name;
    // What the command asks the connector for; none for the commands it answers itself.
    std::optional<ConnectorOperation> operation;
    ClientAction action;
    Builder build;
    // The line of --help for a key change; empty for the other commands.
    std::string_view synopsis;
};

// The order of the rows with a synopsis is the order in which --help lists the key changes.
constexpr std::array commands{
    CommandEntry{"status", ConnectorOperation::status, ClientAction::request, noArguments, ""},
    CommandEntry{"list-keys", ConnectorOperation::listKeys, ClientAction::request, buildListKeys,
                 ""},
    CommandEntry{"find-key", ConnectorOperation::findKey, ClientAction::request, keyArgument, ""},
    CommandEntry{"export", ConnectorOperation::exportPublicKey, ClientAction::request, buildExport,
                 ""},
    CommandEntry{"import", ConnectorOperation::importPublicKey, ClientAction::request,
                 inputArgument, ""},
    CommandEntry{"encrypt", ConnectorOperation::encrypt, ClientAction::request, buildEncrypt, ""},
    CommandEntry{"decrypt", ConnectorOperation::decrypt, ClientAction::request, buildDecrypt, ""},
    CommandEntry{"sign", ConnectorOperation::sign, ClientAction::request, buildSign, ""},
    CommandEntry{"verify", ConnectorOperation::verify, ClientAction::request, buildVerify, ""},
    CommandEntry{"change-expiration", ConnectorOperation::changeExpiration, ClientAction::lifecycle,
                 buildChangeExpiration, "change-expiration KEY (--expires YYYY-MM-DD | --never)"},
    CommandEntry{"add-user-id", ConnectorOperation::addUserID, ClientAction::lifecycle,
                 buildAddUserID, "add-user-id KEY --name NAME --email EMAIL"},
    CommandEntry{"revoke-user-id", ConnectorOperation::revokeUserID, ClientAction::lifecycle,
                 buildRevokeUserID, "revoke-user-id KEY --user-id USERID"},
    CommandEntry{"change-passphrase", ConnectorOperation::changePassphrase, ClientAction::lifecycle,
                 keyArgument, "change-passphrase KEY"},
    CommandEntry{"apply-revocation-certificate", ConnectorOperation::applyRevocationCertificate,
                 ClientAction::lifecycle, keyAndInputArguments,
                 "apply-revocation-certificate KEY [FILE]"},
    CommandEntry{"raw", std::nullopt, ClientAction::raw, noArguments, ""},
    CommandEntry{"help", std::nullopt, ClientAction::help, noArguments, ""},
};

bool asks(std::span<const std::string_view> arguments, std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

} // namespace

Result<ClientCommand> ClientCommand::parse(std::span<const std::string_view> arguments) {
    // Answered before anything is checked, so help appears even on a line with mistakes. Only a
    // whole argument counts, not an "h" inside a bundle.
    if (asks(arguments, "--help") || asks(arguments, "-h")) {
        return ClientCommand{};
    }
    // Accepted only on its own. Beside other arguments it goes through the normal parse, where it
    // is no known option and leads to an error.
    if (arguments.size() == 1 && arguments.front() == "--version") {
        ClientCommand command;
        command.action = ClientAction::version;
        return command;
    }
    if (arguments.empty()) {
        return usageError("no command given.");
    }
    auto split = unbundled(arguments);
    if (!split) {
        return fail(split.error());
    }
    // Tries the first argument as the command word. The view and the copied arguments come from
    // split, which stays in scope until the end of this function.
    NamedCommand named{split->front(), {split->begin() + 1, split->end()}};
    const auto entryOf = [](std::string_view name) {
        return std::find_if(commands.begin(), commands.end(),
                            [&](const auto& candidate) { return candidate.name == name; });
    };
    // A leading command word wins, so gpg's command spellings are searched for only when there is
    // none. That is why "sign -b FILE" and "-b FILE" lead to the same request by different routes.
    if (entryOf(named.command) == commands.end()) {
        auto among = commandAmong(*split);
        if (!among) {
            return fail(among.error());
        }
        named = std::move(*among);
    }
    // Looked up again because named may have been replaced. It is always found: the name either
    // passed the check above or came from commandAmong, whose names are all in the table.
    const auto entry = entryOf(named.command);
    const std::vector<std::string_view> rest(named.arguments.begin(), named.arguments.end());
    auto reader = ArgumentReader::split(entry->name, rest);
    if (!reader) {
        return fail(reader.error());
    }
    ClientCommand command;
    command.action = entry->action;
    command.request.protocolVersion = ProtocolVersions::maximum;
    // raw and help have no operation, so the request's field is left as it is for them.
    if (entry->operation) {
        command.request.operation = ConnectorOperations::nameOf(*entry->operation);
    }
    // Taken only for key changes. With other commands --yes remains in the reader, and finish()
    // refuses it.
    if (entry->action == ClientAction::lifecycle) {
        command.assumeYes = reader->flag("--yes");
    }
    if (const auto built = entry->build(*reader, command); !built) {
        return fail(built.error());
    }
    // Must come after the builder, which takes its options out of the reader; called earlier, it
    // would reject valid ones.
    if (const auto finished = reader->finish(); !finished) {
        return fail(finished.error());
    }
    // buildSign has already set this for sign. For encrypt it becomes true only with gpg's "-se"
    // and no signer named; a plain encrypt without --signer stays unsigned.
    command.defaultSigner =
        command.defaultSigner || (named.signsToo && !command.request.signerFingerprint);
    // Runs last because it looks at the finished request, with all key fields filled in.
    if (const auto selectable = KeySelection::requireSelectable(command.request); !selectable) {
        return fail(selectable.error());
    }
    return command;
}

// Without capabilities, as when no connector has been asked, the key changes are listed with no
// remark. With them, each change whose capability is missing from the list gets a line saying so;
// it is still shown.
std::string ClientCommand::usage(const std::optional<std::vector<std::string>>& capabilities) {
    std::string text = Strings::translated(usageHead);
    for (const CommandEntry& entry : commands) {
        if (entry.synopsis.empty()) {
            continue;
        }
        // The copy into a std::string provides the terminating null that c_str() promises and a
        // string_view does not. The temporary lives until the end of the statement, which covers
        // the call.
        text += "  " + Strings::translated(std::string(entry.synopsis).c_str());
        const std::string_view capability = ConnectorOperations::of(*entry.operation).capability;
        if (capabilities && std::ranges::find(*capabilities, capability) == capabilities->end()) {
            text += "\n      " + Strings::translated("(not granted by the running connector)");
        }
        text += "\n";
    }
    return text + Strings::translated(usageTail);
}

} // namespace ondrik
