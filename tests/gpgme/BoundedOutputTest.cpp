/*
 * Drives the GPGME output buffer directly: bytes go in through boundedOutputWrite, and the tests
 * then look at the state, at the recorded failure or at the data taken out. The state carries the
 * buffer, its length and capacity, an optional expected length and any failure, so one refused
 * write decides what later calls return. The cases cover the size limit, the growth steps, the
 * handover of the buffer and the reading of it as text.
 */
#include "gpgme/BoundedOutput.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

namespace ondrik {
namespace {

// A sink owned by the test instead of a GPGME data object.
struct Sink {
    BoundedOutput* state = new BoundedOutput();
    // Releasing the state here also covers a test that a failed ASSERT leaves early. Copying is
    // deleted below because two sinks with one state would release it twice.
    ~Sink() { boundedOutputRelease(state); }
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    ssize_t write(std::size_t size, std::uint8_t value = 0x5A) {
        const std::vector<std::uint8_t> bytes(size, value);
        return boundedOutputWrite(state, bytes.data(), bytes.size());
    }
};

TEST(BoundedOutputTest, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
    Sink full;
    // Stops one byte short of the limit so that the next single byte lands exactly on it, which
    // must still succeed.
    EXPECT_EQ(full.write(ConnectorLimits::outputBytes - 1), ConnectorLimits::outputBytes - 1);
    EXPECT_EQ(full.write(1), 1);
    EXPECT_EQ(full.state->length, ConnectorLimits::outputBytes);
    EXPECT_EQ(boundedOutputFailed(full.state), std::nullopt);

    Sink over;
    ASSERT_EQ(over.write(ConnectorLimits::outputBytes), ConnectorLimits::outputBytes);
    // errno is cleared first, so that the EFBIG checked below can only come from this write.
    errno = 0;
    EXPECT_EQ(over.write(1), -1);
    EXPECT_EQ(errno, EFBIG);
    const auto error = boundedOutputFailed(over.state);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, 27);
    EXPECT_EQ(error->message, "OpenPGP output exceeds the connector's 64 MiB safety limit.");
    // After a failure nothing is handed out, although the first 64 MiB were accepted; a caller
    // never receives truncated output as if it were complete.
    EXPECT_EQ(takeBoundedOutputData(over.state), std::nullopt);
}

TEST(BoundedOutputTest, AFailureSticksForEveryLaterWrite) {
    Sink sink;
    // A first write that is too large is refused as a whole, so the length stays 0. The one byte
    // that follows would fit easily and still fails, because the failure is kept in the state.
    ASSERT_EQ(sink.write(ConnectorLimits::outputBytes + 1), -1);
    errno = 0;
    EXPECT_EQ(sink.write(1), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(sink.state->length, 0U);

    Sink nullBytes;
    EXPECT_EQ(boundedOutputWrite(nullBytes.state, nullptr, 3), -1);
    EXPECT_EQ(nullBytes.write(1), -1);
    EXPECT_EQ(boundedOutputFailed(nullBytes.state)->message,
              "The connector could not buffer OpenPGP output safely.");
    EXPECT_EQ(boundedOutputFailed(nullBytes.state)->code, EINVAL);
    // Without a state there is nowhere to record a failure, so a null state itself has to count as
    // failed.
    EXPECT_EQ(boundedOutputWrite(nullptr, "x", 1), -1);
    EXPECT_TRUE(boundedOutputFailed(nullptr).has_value());
}

TEST(BoundedOutputTest, GrowsToTheSmallestPowerOfTwoThatHoldsTheOutput) {
    struct Growth {
        std::size_t firstWrite;
        std::size_t capacity;
    };
    // Capacity starts at 4096 and doubles: 10,000 bytes need 16,384, and 40,000,000 need
    // 67,108,864, which is exactly the limit.
    for (const auto [firstWrite, capacity] :
         {Growth{1, 4096}, Growth{4096, 4096}, Growth{10'000, 16'384},
          Growth{40'000'000, ConnectorLimits::outputBytes}}) {
        Sink sink;
        ASSERT_EQ(sink.write(firstWrite), static_cast<ssize_t>(firstWrite));
        EXPECT_EQ(sink.state->capacity, capacity) << firstWrite;
    }
    Sink growing;
    growing.write(3000);
    // The second write brings the total to 6000 bytes, more than 4096, so the buffer doubles once
    // to 8192.
    growing.write(3000);
    EXPECT_EQ(growing.state->capacity, 8192U);
    EXPECT_EQ(growing.write(0), 0);
}

TEST(BoundedOutputTest, MakesRoomForTheExpectedLengthAtOnce) {
    struct Expectation {
        std::size_t expected;
        std::size_t firstWrite;
        std::size_t capacity;
    };
    // An expectation below 4096 does not shrink the first allocation, and a larger one is used
    // exactly as given. When 1,500,000 bytes arrive where 1,000,000 were expected, the expected
    // size doubles to 2,000,000. An expectation above the limit is cut down to the limit.
    for (const auto [expected, firstWrite, capacity] :
         {Expectation{100, 1, 4096}, Expectation{1'000'000, 1, 1'000'000},
          Expectation{1'000'000, 1'500'000, 2'000'000},
          Expectation{100'000'000, 1, ConnectorLimits::outputBytes}}) {
        Sink sink;
        sink.state->expectedLength = expected;
        ASSERT_EQ(sink.write(firstWrite), static_cast<ssize_t>(firstWrite));
        EXPECT_EQ(sink.state->capacity, capacity) << expected << " " << firstWrite;
    }
}

TEST(BoundedOutputTest, TakingHandsOverTheAllocationWithoutACopy) {
    Sink sink;
    sink.write(10, 'a');
    const std::uint8_t* allocation = sink.state->data;
    auto bytes = takeBoundedOutputData(sink.state);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->data(), allocation);
    EXPECT_EQ(bytes->view(), "aaaaaaaaaa");
    EXPECT_EQ(bytes->capacity(), 4096U);
    // The state must let go of the pointer, or its release in the destructor of Sink would free
    // memory that bytes now owns.
    EXPECT_EQ(sink.state->data, nullptr);
    EXPECT_EQ(sink.state->length, 0U);

    Sink empty;
    // No output is a success with empty data, unlike the nullopt that follows a failure.
    auto nothing = takeBoundedOutputData(empty.state);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->empty());
}

TEST(BoundedOutputTest, TextIsOnlyValidUtf8) {
    Sink text;
    boundedOutputWrite(text.state, "gr\xc3\xbc\xc3\x9f", 6);
    EXPECT_EQ(boundedOutputText(text.state), "gr\xc3\xbc\xc3\x9f");
    Sink binary;
    // The bytes FF and FE never occur in UTF-8, so the result is nullopt and not a string with
    // replaced characters.
    boundedOutputWrite(binary.state, "\xff\xfe", 2);
    EXPECT_EQ(boundedOutputText(binary.state), std::nullopt);
}

} // namespace
} // namespace ondrik
