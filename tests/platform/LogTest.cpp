#include "platform/Log.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(LogTest, PrivateArgumentsAreHiddenUnlessPrivateLoggingIsOn) {
    ASSERT_EQ(std::getenv("ONDRIK_GPG_CONNECTOR_PRIVATE_LOGGING"), nullptr);
    EXPECT_EQ(Log::privateArgument("secret"), "<private>");
}

TEST(LogTest, LinesReachTheReplacedSinkWithTheirCategory) {
    std::vector<std::string> lines;
    Log::replaceSinkForTesting([&](Log::Level, Log::Category category, std::string_view message) {
        lines.push_back(std::string(Log::categoryName(category)) + " " + std::string(message));
    });
    Log::error(Log::Category::xpc, "client refused");
    Log::replaceSinkForTesting(nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"xpc client refused"});
}

} // namespace
} // namespace ondrik
