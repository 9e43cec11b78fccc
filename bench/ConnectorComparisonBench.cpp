// The same work three ways in one run: through the connector over its socket as a signed
// client, by calling GPGME in this process (the limit), and with the gpg command line.
// Benchmarks are named operation/size/way; bench/report.py turns a run into ratios.

#include "ConnectorSession.h"
#include "DirectGPGME.h"
#include "GpgCommandLine.h"
#include "support/GnuPGTestHome.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sodium.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using ondrik::GPGConnectorRequest;
using ondrik::GPGConnectorResponse;
using ondrik::SecureBytes;
using ondrik::bench::ConnectorSession;
using ondrik::bench::DirectGPGME;
using ondrik::bench::GpgCommandLine;
using ondrik::testing::GnuPGTestHome;

// Shared by the key generator, the benchmark names and the check on each listing, so changing it
// here keeps the three in step.
constexpr int listedKeyCount = 1000;
constexpr std::int64_t protocolVersion = 2;
// prepareInputs holds each ciphertext to this bound. The shift is done in int before it is
// widened, and 67,108,864 still fits.
constexpr std::size_t connectorOutputLimit = 64 << 20;
// Longer than the connector keeps a block given back, with its trimmer's round.
constexpr auto settled = std::chrono::milliseconds(2500);

// The label becomes a part of the benchmark's name and, for signed payloads, of a signature's file
// name, so it must hold no slash.
struct Payload {
    const char* label;
    std::size_t bytes;
};

// The largest falls short of 64 MiB by what OpenPGP framing adds, so that its ciphertext still
// fits the connector's 64 MiB output limit.
constexpr Payload cryptoPayloads[] = {
    {"1KiB", 1024}, {"1MiB", 1 << 20}, {"64MiB", (64 << 20) - (64 << 10)}};
// registerAll pairs this table with signedInputs by index, and prepareInputs fills that vector in
// the same order.
constexpr Payload signedPayloads[] = {{"1KiB", 1024}, {"1MiB", 1 << 20}};

// Incompressible, as most payloads worth encrypting are; the same bytes every run.
std::string randomBytes(std::size_t count) {
    // The size is the seed, so payloads of equal size hold equal bytes: the 1 MiB input is the
    // same for encrypting and for signing.
    std::mt19937_64 generator(count);
    std::string bytes(count, '\0');
    // Fills whole eight-byte words, 128 of them for 1 KiB; a remainder of up to seven bytes would
    // stay zero. Adding to index instead of subtracting from count keeps a count below eight from
    // wrapping around.
    for (std::size_t index = 0; index + 8 <= count; index += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + index, &word, 8);
    }
    return bytes;
}

std::string keyParameters(int count) {
    std::string parameters;
    for (int index = 0; index < count; ++index) {
        const std::string number = std::to_string(index);
        parameters += "Key-Type: eddsa\nKey-Curve: ed25519\nSubkey-Type: ecdh\n"
                      "Subkey-Curve: cv25519\nName-Real: Listed Person " +
                      number + "\nName-Email: person" + number +
                      "@bench.invalid\nExpire-Date: 0\n%no-protection\n%commit\n";
    }
    return parameters;
}

// Made in a home of their own and imported, so that none of them is ultimately trusted:
// gpg's listing of a keyring full of the user's own keys is many times slower.
bool importListedKeys(const GnuPGTestHome& home) {
    GnuPGTestHome maker;
    if (maker.gpg({"--gen-key"}, keyParameters(listedKeyCount)).status != 0) {
        return false;
    }
    // A plain export holds public keys and no secret ones, so the bench home can list these keys
    // but not sign or decrypt with them. The maker's home ends with this function, once the import
    // is over.
    const auto exported = maker.gpg({"--export"});
    return exported.status == 0 && home.gpg({"--import"}, exported.out).status == 0;
}

SecureBytes secure(std::string_view bytes) {
    return SecureBytes(bytes);
}

// Sets what every operation needs; the caller fills in the fields of its own operation.
GPGConnectorRequest request(const char* operation) {
    GPGConnectorRequest built;
    built.protocolVersion = protocolVersion;
    built.operation = operation;
    return built;
}

using Work = std::function<bool()>;
// Makes what one run of a case needs (a request, a copy of the input) before its clock starts;
// it is released when the run ends, so no case holds another case's data.
using WorkFactory = std::function<Work()>;

// Registers one case under its name. The library may run the function several times with growing
// iteration counts while it looks for a stable time, so makeWork is called once per run, not once
// per case. Real time is used because much of the work is done by other processes, whose processor
// time this thread's clock would miss.
void add(const std::string& name, WorkFactory makeWork, std::size_t bytes = 0,
         std::function<void(benchmark::State&)> after = {}) {
    benchmark::RegisterBenchmark(
        name.c_str(),
        [makeWork = std::move(makeWork), bytes, after = std::move(after)](benchmark::State& state) {
            const Work work = makeWork();
            for (auto _ : state) {
                // A failed call ends the case with an error, so that a way which fails quickly
                // cannot appear as a fast one.
                if (!work()) {
                    state.SkipWithError("the call failed");
                    break;
                }
            }
            // The library divides this by the elapsed time: ten iterations of 1 MiB count as
            // 10,485,760 bytes. Cases without a payload pass 0.
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
            if (after) {
                after(state);
            }
        })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// For work that needs nothing made before a run: each run gets a copy of the same function.
// Whatever the function captures lives as long as the registration, so it should hold views or
// pointers and not payloads.
WorkFactory fixed(Work work) {
    return [work = std::move(work)] { return work; };
}

// Everything the benchmarks share; lives until the run ends.
struct Bench {
    // Declared first and so destroyed last, after everything below that works on this home.
    GnuPGTestHome home;
    std::string owner;
    std::filesystem::path runtimeDirectory;
    std::unique_ptr<ConnectorSession> connector;
    std::unique_ptr<DirectGPGME> direct;
    std::unique_ptr<GpgCommandLine> commandLine;
    // Held as secret bytes, whose large blocks a forked child does not inherit: GPGME forks for
    // every gpg it starts, and copying the page tables of payloads held only by the benchmark
    // would be charged to GPGME.
    std::vector<SecureBytes> plaintexts;
    // The registered cases keep views into these vectors, so they must not grow or change once
    // registerAll has run.
    std::vector<SecureBytes> ciphertexts;
    // One signed input in the forms the three ways take: the signature in memory for the connector
    // and GPGME, and in a file for the gpg command line.
    struct Signed {
        SecureBytes data;
        SecureBytes signature;
        std::string signaturePath;
    };
    std::vector<Signed> signedInputs;

    // Returns an empty string when everything is in place, otherwise the reason. It must succeed
    // before registerAll, which indexes the inputs made here.
    std::string prepare(const std::string& hostProgram);
    std::string prepareInputs();
    void registerAll();
    void registerConnectorCall(const std::string& name, std::size_t bytes,
                               std::function<GPGConnectorRequest()> makeRequest,
                               std::function<bool(const GPGConnectorResponse&)> accepted);
    void registerCrypto(const Payload& payload, std::string_view plaintext,
                        std::string_view ciphertext);
    void registerSigning(const Payload& payload, const Signed& input);
    void registerFootprint();
    ~Bench() {
        // The session ends before its runtime directory is removed. After a preparation that
        // failed early the pointer is null and the path empty, and both steps then do nothing.
        connector.reset();
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDirectory, ignored);
    }
};

std::string Bench::prepare(const std::string& hostProgram) {
    // An empty answer means that no key was made. The value later names the recipient and the
    // signer in all three ways.
    owner = home.generateKey("Bench Owner <owner@bench.invalid>");
    if (owner.empty() || !importListedKeys(home)) {
        return "the bench keyring could not be made";
    }
    direct = std::make_unique<DirectGPGME>(home.gnupgHome());
    commandLine = std::make_unique<GpgCommandLine>(home);
    if (!direct->ready()) {
        return "GPGME could not be started in this process";
    }
    runtimeDirectory = home.home() + "-runtime";
    std::filesystem::create_directory(runtimeDirectory);
    // Sets the mode to exactly 0700, whatever the umask left at creation.
    std::filesystem::permissions(runtimeDirectory, std::filesystem::perms::owner_all);
    connector =
        std::make_unique<ConnectorSession>(hostProgram, home.home(), runtimeDirectory.string());
    if (!connector->ready()) {
        return "the connector did not answer: " + connector->failure();
    }
    return prepareInputs();
}

// Makes each input once through GPGME, so that the three ways decrypt the same ciphertext and
// verify the same signature.
std::string Bench::prepareInputs() {
    for (const auto& payload : cryptoPayloads) {
        const std::string plaintext = randomBytes(payload.bytes);
        const auto ciphertext = direct->encrypt(plaintext, owner);
        if (!ciphertext) {
            return "the ciphertexts could not be made";
        }
        // The largest plaintext is 67,043,328 bytes, which leaves 65,536 for framing. Checking
        // here stops the whole run with a clear reason instead of leaving one case to fail later.
        if (ciphertext->size() > connectorOutputLimit) {
            return "a ciphertext exceeds the connector's output limit";
        }
        plaintexts.emplace_back(std::string_view(plaintext));
        ciphertexts.emplace_back(std::string_view(*ciphertext));
    }
    for (const auto& payload : signedPayloads) {
        const std::string data = randomBytes(payload.bytes);
        const auto made = direct->signDetached(data, owner);
        const std::string path = home.home() + "/bench-signature-" + payload.label + ".asc";
        // The temporary stream is closed at the end of this condition, so the signature is in the
        // file before any gpg process opens it.
        if (!made || !(std::ofstream(path) << *made)) {
            return "the signature could not be made";
        }
        signedInputs.push_back(Signed{SecureBytes(std::string_view(data)),
                                      SecureBytes(std::string_view(*made)), path});
    }
    return "";
}

void Bench::registerConnectorCall(const std::string& name, std::size_t bytes,
                                  std::function<GPGConnectorRequest()> makeRequest,
                                  std::function<bool(const GPGConnectorResponse&)> accepted) {
    // The connector's resident peak while it serves the calls, as a multiple of the payload.
    std::function<void(benchmark::State&)> peak;
    // Of the payloads in the tables, only the one labelled 64MiB reaches this bound of 33,554,432
    // bytes.
    const bool measurePeak = bytes >= (32U << 20);
    if (measurePeak) {
        // Runs once after the timed loop, so it reports the peak of the last call. A peak of
        // 134,086,656 bytes for the 67,043,328-byte payload would give a ratio of 2.
        peak = [this, bytes](benchmark::State& state) {
            const auto resident = static_cast<double>(connector->residentPeak());
            state.counters["connector_peak_MiB"] = resident / (1 << 20);
            state.counters["peak_over_payload"] = resident / static_cast<double>(bytes);
        };
    }
    add(
        name,
        [this, makeRequest = std::move(makeRequest), accepted = std::move(accepted),
         measurePeak]() -> Work {
            // Held by a shared pointer because a std::function is copyable: copies of the work
            // then share one request instead of duplicating its payload.
            auto built = std::make_shared<GPGConnectorRequest>(makeRequest());
            return [this, built, accepted, measurePeak] {
                if (measurePeak) {
                    // Reset before every call, so that the peak belongs to that call and not to an
                    // earlier case. This happens inside the timed loop, so its small cost is part
                    // of the result.
                    connector->resetResidentPeak();
                }
                // Two things can fail a call: no response at all, or a response that lacks what
                // the operation should give.
                const auto response = connector->call(*built);
                return response && accepted(*response);
            };
        },
        bytes, std::move(peak));
}

// The callbacks registered here hold this object's address and views of its inputs, so the Bench
// must stay where it is until the benchmarks have run.
void Bench::registerAll() {
    // Any response will do here, since a failed call is caught before this check.
    registerConnectorCall(
        "status/-/connector", 0, [] { return request("status"); },
        [](const auto&) { return true; });
    add("status/-/gpgme", fixed([this] { return direct->status(); }));
    add("status/-/gpg-cli", fixed([this] { return commandLine->status(); }));

    // Strictly more, because the owner's key is listed beside the imported ones: 1001 keys pass,
    // while 1000 mean that one is missing. A listing that failed has no count and is refused too.
    const auto listed = [](std::optional<std::size_t> count) {
        return count && *count > listedKeyCount;
    };
    const std::string keys = "listKeys/" + std::to_string(listedKeyCount) + "keys/";
    registerConnectorCall(
        keys + "connector", 0, [] { return request("listKeys"); },
        [listed](const GPGConnectorResponse& response) {
            return response.keys && listed(response.keys->size());
        });
    add(keys + "gpgme", fixed([this, listed] { return listed(direct->listKeys()); }));
    add(keys + "gpg-cli", fixed([this, listed] { return listed(commandLine->listKeys()); }));

    // The three sequences are matched by index; prepareInputs added one plaintext and one
    // ciphertext for each payload, in table order.
    for (std::size_t index = 0; index < std::size(cryptoPayloads); ++index) {
        registerCrypto(cryptoPayloads[index], plaintexts[index].view(), ciphertexts[index].view());
    }
    for (std::size_t index = 0; index < std::size(signedPayloads); ++index) {
        registerSigning(signedPayloads[index], signedInputs[index]);
    }
    registerFootprint();
}

// What every gpg start is paid at: the connector's mappings and resident size when idle, and
// again once a 64 MiB decryption is over. Its time is mostly the waits, and is not reported.
void Bench::registerFootprint() {
    // Takes the last entry for the largest, so the table must stay in ascending order for the name
    // of this case to hold.
    const std::size_t largest = std::size(cryptoPayloads) - 1;
    GPGConnectorRequest decrypt = request("decrypt");
    decrypt.data = secure(ciphertexts[largest].view());
    // Registered directly and not through add, since it needs a fixed count of one iteration: each
    // takes at least five seconds in its two waits, and repeating it would only overwrite the same
    // counters.
    benchmark::RegisterBenchmark("footprint/64MiB/connector",
                                 [this, decrypt = std::move(decrypt)](benchmark::State& state) {
                                     for (auto _ : state) {
                                         // Lets the connector give back what earlier cases made it
                                         // hold, or their blocks would count as idle size.
                                         std::this_thread::sleep_for(settled);
                                         const auto idle =
                                             static_cast<double>(connector->resident());
                                         state.counters["mappings"] =
                                             static_cast<double>(connector->mappings());
                                         if (!connector->call(decrypt)) {
                                             state.SkipWithError("the call failed");
                                             break;
                                         }
                                         // The same wait after the decryption, so that the second
                                         // figure shows what the connector keeps and not what it
                                         // is about to release.
                                         std::this_thread::sleep_for(settled);
                                         state.counters["idle_resident_MiB"] = idle / (1 << 20);
                                         state.counters["resident_after_MiB"] =
                                             static_cast<double>(connector->resident()) / (1 << 20);
                                     }
                                 })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// The cases capture the two views and not the bytes, so registering all of them copies no payload.
void Bench::registerCrypto(const Payload& payload, std::string_view plaintext,
                           std::string_view ciphertext) {
    const std::string size = std::string("/") + payload.label + "/";
    // A decryption must return exactly the payload's length, 1,048,576 bytes for 1MiB; the
    // contents are not compared. The length of a ciphertext is not known beforehand, so encryption
    // is held only to a non-empty result.
    const auto whole = [bytes = payload.bytes](std::size_t length) { return length == bytes; };
    const auto hasData = [](const GPGConnectorResponse& response) {
        return response.data && !response.data->empty();
    };

    registerConnectorCall(
        "encrypt" + size + "connector", payload.bytes,
        [this, plaintext] {
            GPGConnectorRequest built = request("encrypt");
            built.data = secure(plaintext);
            built.recipientFingerprints = std::vector<std::string>{owner};
            // Armor writes four characters for every three bytes: the largest payload would grow
            // to at least 89,391,104 and exceed the connector's output limit.
            built.armor = false;
            return built;
        },
        hasData);
    add("encrypt" + size + "gpgme",
        fixed([this, plaintext] { return direct->encrypt(plaintext, owner).has_value(); }),
        payload.bytes);
    // Not built with fixed, because its captured string would be made at registration and stay in
    // memory through every other case. The same holds for the other command line cases that take a
    // payload.
    add(
        "encrypt" + size + "gpg-cli",
        [this, plaintext]() -> Work {
            return [this, input = std::string(plaintext)] {
                return commandLine->encrypt(input, owner).has_value();
            };
        },
        payload.bytes);

    registerConnectorCall(
        "decrypt" + size + "connector", payload.bytes,
        [ciphertext] {
            GPGConnectorRequest built = request("decrypt");
            built.data = secure(ciphertext);
            return built;
        },
        [whole](const GPGConnectorResponse& response) {
            return response.data && whole(response.data->size());
        });
    add("decrypt" + size + "gpgme", fixed([this, ciphertext, whole] {
            const auto plain = direct->decrypt(ciphertext);
            return plain && whole(plain->size());
        }),
        payload.bytes);
    add(
        "decrypt" + size + "gpg-cli",
        [this, ciphertext, whole]() -> Work {
            return [this, input = std::string(ciphertext), whole] {
                const auto plain = commandLine->decrypt(input);
                return plain && whole(plain->size());
            };
        },
        payload.bytes);
}

void Bench::registerSigning(const Payload& payload, const Signed& input) {
    const std::string size = std::string("/") + payload.label + "/";
    const std::string_view data = input.data.view();
    const std::string_view signatureText = input.signature.view();
    // A reference here, but the lambda below captures the string itself by value.
    const std::string& signaturePath = input.signaturePath;

    registerConnectorCall(
        "sign" + size + "connector", payload.bytes,
        [this, data] {
            GPGConnectorRequest built = request("sign");
            built.data = secure(data);
            built.signerFingerprint = owner;
            built.signatureKind = "detached";
            return built;
        },
        [](const GPGConnectorResponse& response) {
            return response.data && !response.data->empty();
        });
    add("sign" + size + "gpgme",
        fixed([this, data] { return direct->signDetached(data, owner).has_value(); }),
        payload.bytes);
    add(
        "sign" + size + "gpg-cli",
        [this, data]() -> Work {
            return [this, input = std::string(data)] {
                return commandLine->signDetached(input, owner).has_value();
            };
        },
        payload.bytes);

    registerConnectorCall(
        "verify" + size + "connector", payload.bytes,
        [data, signatureText] {
            GPGConnectorRequest built = request("verify");
            built.data = secure(data);
            built.signature = secure(signatureText);
            built.signatureKind = "detached";
            return built;
        },
        [](const GPGConnectorResponse& response) {
            // A response that says nothing about the signature counts as a failure, the same as
            // one that calls it invalid.
            return response.signatureValid.value_or(false);
        });
    add("verify" + size + "gpgme",
        fixed([this, data, signatureText] { return direct->verifyDetached(data, signatureText); }),
        payload.bytes);
    // The data is handed over as a string, while the signature is read from the file prepareInputs
    // wrote.
    add(
        "verify" + size + "gpg-cli",
        [this, data, signaturePath]() -> Work {
            return [this, input = std::string(data), signaturePath] {
                return commandLine->verifyDetached(input, signaturePath);
            };
        },
        payload.bytes);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the library's own flags, so whatever remains is unknown.
    // sodium_init returns 1 when it was initialized before, so only a negative result is a
    // failure.
    if (benchmark::ReportUnrecognizedArguments(argc, argv) || sodium_init() < 0) {
        return 2;
    }
    // Local to main, so it outlives the run of the callbacks that point to it, and its destructor
    // cleans up also when preparation fails.
    Bench bench;
    if (const std::string failure = bench.prepare(ONDRIK_BENCH_CONNECTOR_HOST); !failure.empty()) {
        std::fprintf(stderr, "connector_comparison_bench: %s\n", failure.c_str());
        return 1;
    }
    bench.registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
