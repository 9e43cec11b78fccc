// Time of the protocol's coding on both ends, and the peak memory of decoding requests whose
// payload nears the limit: the peak resident memory during one decode as a multiple of the
// decoded payload, next to the request text that the caller already holds.

#include "protocol/ConnectorLimits.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <string>

namespace {

// A "Vm…:" line of /proc/self/status, in bytes.
std::size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoul(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Writing 5 to clear_refs starts a new peak from the current resident size.
void resetResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string requestWithPayload(std::size_t payloadBytes) {
    std::string text = R"({"protocolVersion":2,"operation":"encrypt","data":")";
    text.reserve(text.size() + payloadBytes / 3 * 4 + 2);
    for (std::size_t index = 0; index < payloadBytes / 3; ++index) {
        text += "AAEC";
    }
    text += "\"}";
    return text;
}

void decodeRequest(benchmark::State& state) {
    const auto payloadBytes = static_cast<std::size_t>(state.range(0));
    const std::string text = requestWithPayload(payloadBytes);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    double peakMultiple = 0;
    for (auto _ : state) {
        resetResidentPeak();
        const std::size_t before = statusBytes("VmRSS");
        auto request = ondrik::GPGConnectorRequest::decode(bytes);
        benchmark::DoNotOptimize(request);
        const std::size_t peak = statusBytes("VmHWM");
        peakMultiple = static_cast<double>(peak - before) / static_cast<double>(payloadBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["peak_over_payload"] = peakMultiple;
}

BENCHMARK(decodeRequest)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Arg((ondrik::ConnectorLimits::requestBytes - 64) / 4 * 3)
    ->Unit(benchmark::kMillisecond);

ondrik::SecureBytes payloadOf(std::size_t bytes) {
    return ondrik::SecureBytes(std::string(bytes, '\x5a'));
}

// What a client does before sending: the payload becomes Base64 inside the JSON text.
void encodeRequest(benchmark::State& state) {
    const auto payloadBytes = static_cast<std::size_t>(state.range(0));
    ondrik::GPGConnectorRequest request;
    request.protocolVersion = 2;
    request.operation = "decrypt";
    request.data = payloadOf(payloadBytes);
    for (auto _ : state) {
        auto encoded = request.encode();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes));
}

// What the connector does with a result, and the client with the answer.
void encodeAndDecodeResponse(benchmark::State& state) {
    const auto payloadBytes = static_cast<std::size_t>(state.range(0));
    ondrik::GPGConnectorResponse response;
    response.protocolVersion = 2;
    response.ok = true;
    response.data = payloadOf(payloadBytes);
    for (auto _ : state) {
        auto encoded = response.encode();
        auto decoded = ondrik::GPGConnectorResponse::decode(encoded->span());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes));
}

BENCHMARK(encodeRequest)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeAndDecodeResponse)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
