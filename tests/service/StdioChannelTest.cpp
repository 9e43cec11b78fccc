/*
 * Runs the channel over temporary files in place of standard input and output and checks the JSON
 * lines it writes back. Each test hands its whole input to answer, which builds a handler on an
 * unavailable engine, lets the channel run until the input ends and returns the output split into
 * lines.
 */
#include "service/StdioChannel.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace ondrik {
namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Rewound because writing leaves the position at the end, where the channel would read nothing.
FilePtr fileHolding(std::string_view text) {
    FilePtr file(std::tmpfile());
    std::fwrite(text.data(), 1, text.size(), file.get());
    std::rewind(file.get());
    return file;
}

// Splits at each newline, so an empty line counts as an entry. Text after the last newline is not
// returned but fails the expectation: "a\nb" gives only "a".
std::vector<std::string> linesOf(std::FILE* file) {
    std::rewind(file);
    std::vector<std::string> lines;
    std::string line;
    for (int character = std::fgetc(file); character != EOF; character = std::fgetc(file)) {
        if (character == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(character));
        }
    }
    EXPECT_TRUE(line.empty()) << "every answer ends with a newline";
    return lines;
}

std::vector<std::string> answer(std::string_view input) {
    HandlerDependencies dependencies;
    dependencies.engine = ConnectorEngine::unavailable();
    dependencies.makeLifecycleService = [] {
        return std::make_shared<const GPGSystemLifecycleService>(
            nullptr, GPGConnectorLifecycleCapabilities{},
            [] { return std::chrono::system_clock::now(); });
    };
    GPGConnectorRequestHandler handler(std::move(dependencies));
    const FilePtr in = fileHolding(input);
    const FilePtr out(std::tmpfile());
    EXPECT_TRUE(StdioChannel(handler, in.get(), out.get()).run());
    return linesOf(out.get());
}

// The blank middle line gets a refusal of its own, so three lines in give three answers, matched
// by position.
TEST(StdioChannelTest, AnswersEachLineInOrderIncludingALastLineWithoutNewline) {
    const auto lines = answer("{\"protocolVersion\":1,\"operation\":\"status\"}\n"
                              "\n"
                              "{\"protocolVersion\":7,\"operation\":\"status\"}");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["protocolVersion"], 1);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["ok"], false);
    EXPECT_EQ(nlohmann::json::parse(lines[2])["error"],
              "Ondrik and the GPG Connector use incompatible protocol versions.");
}

TEST(StdioChannelTest, AnOverlongLineIsRefusedBySizeAndTheNextLineStillAnswered) {
    // 4096 bytes over the limit before the newline. Exactly two answers show that the excess is
    // dropped up to that newline, not taken as another request.
    std::string input(ConnectorLimits::requestBytes + 4096, ' ');
    input += "\n{\"protocolVersion\":2,\"operation\":\"status\"}\n";
    const auto lines = answer(input);
    ASSERT_EQ(lines.size(), 2U);
    const auto refusal = nlohmann::json::parse(lines[0])["replyError"];
    EXPECT_EQ(refusal["description"], "The connector request exceeds the size limit.");
    EXPECT_EQ(refusal["errorCode"], "connector.error.request_too_large");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["protocolVersion"], 2);
}

} // namespace
} // namespace ondrik
