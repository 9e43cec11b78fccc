/*
 * Checks how a confirmation store issues one-time tokens for a key change and redeems them only
 * for that same change. The fixture gives the store a hand-set clock and a token source that can
 * be scripted, so tests reach exact expiry moments, duplicate tokens and bad lengths without
 * waiting or chance. A token passes from issue to redeem with a binding that must match field by
 * field; an expired or mismatched attempt uses the token up as surely as a successful one. The
 * last tests need no fixture and cover the random tokens, the default store, refused settings and
 * the error table.
 */
#include "lifecycle/GPGConnectorConfirmationStore.h"

#include "protocol/ConnectorErrorCode.h"

#include <deque>
#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <set>
#include <tuple>

namespace ondrik {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using Case = GPGConnectorConfirmationError;

constexpr std::int64_t capacity = 16;

// Returns a new, equal binding on each call, so issue and redeem get separate objects and a match
// rests on their values. The digest, expiry and lifetime are filled in so that the mismatch test
// can alter or clear them.
GPGConnectorMutationBinding changeExpiration() {
    GPGConnectorMutationBinding binding;
    binding.operation = "changeExpiration";
    binding.fingerprint = "3F1A9C0E5B7D2E4F6A8B0C1D2E3F4A5B6C7D8E9F";
    binding.payloadDigest = std::array<std::uint8_t, 32>{};
    binding.parameters.expiresAt = ConnectorDate{800'000'000};
    binding.parameters.lifetime = 3600;
    // The literal is split because a hex escape takes in every hex digit after it: the "e" of "ej"
    // would otherwise join \x99.
    binding.parameters.userID = "Ond\xC5\x99"
                                "ej <ondrej@example.org>";
    return binding;
}

template <class T> void expectFailure(const Result<T>& result, Case errorCase) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), toError(errorCase));
}

class GPGConnectorConfirmationStoreTest : public testing::Test {
protected:
    void SetUp() override {
        auto created = GPGConnectorConfirmationStore::create(
            60, capacity, [this] { return now; }, [this] { return nextToken(); });
        ASSERT_TRUE(created.has_value());
        store = std::move(created).value();
    }

    // Scripted tokens first, then distinct 72-character ones from a counter.
    std::string nextToken() {
        // Counts scripted and generated tokens alike, so a test can tell how many attempts one
        // issue took.
        ++tokensMade;
        if (!scripted.empty()) {
            std::string token = scripted.front();
            scripted.pop_front();
            return token;
        }
        // Pads to 72 characters: counter 0 gives 71 T's and "0", counter 10 gives 70 T's and "10".
        // No scripted token uses T, so the two kinds cannot clash.
        const std::string digits = std::to_string(counter++);
        return std::string(72 - digits.size(), 'T') + digits;
    }

    // Uses EXPECT because ASSERT needs a function that returns void. After a failure the caller
    // goes on with an empty challenge.
    GPGConnectorConfirmationChallenge issue() {
        auto challenge = store->issue(changeExpiration());
        EXPECT_TRUE(challenge.has_value());
        return challenge.has_value() ? challenge.value() : GPGConnectorConfirmationChallenge{};
    }

    // The oldest token comes a second before the others, so it alone can expire.
    GPGConnectorConfirmationChallenge fillToCapacity() {
        auto oldest = issue();
        now += 1s;
        for (std::int64_t index = 1; index < capacity; ++index) {
            issue();
        }
        expectFailure(store->issue(changeExpiration()), Case::capacityExceeded);
        return oldest;
    }

    system_clock::time_point now = system_clock::time_point{} + 1'700'000'000s;
    std::deque<std::string> scripted;
    int tokensMade = 0;
    int counter = 0;
    // Declared last so that it is destroyed first: its two callbacks capture the fixture and read
    // the members above.
    std::unique_ptr<GPGConnectorConfirmationStore> store;
};

TEST_F(GPGConnectorConfirmationStoreTest, AFullStoreMakesRoomOnlyByDroppingExpiredTokens) {
    const auto oldest = fillToCapacity();
    EXPECT_EQ(oldest.expiresAt, now - 1s + 60s);

    // The oldest token ended 500 ms ago and the other 15 have 500 ms left, so exactly one place
    // comes free. The oldest then reads as invalid rather than expired, because issuing has
    // already removed it.
    now = oldest.expiresAt + 500ms;
    issue();
    expectFailure(store->issue(changeExpiration()), Case::capacityExceeded);
    expectFailure(store->redeem(oldest.token, changeExpiration()), Case::invalidOrConsumed);
}

TEST_F(GPGConnectorConfirmationStoreTest, ATokenExpiringNowIsPurgedBeforeIssuing) {
    const auto oldest = fillToCapacity();

    // At the exact expiry time the token already counts as expired, so its place can be used
    // again.
    now = oldest.expiresAt;
    issue();
    expectFailure(store->issue(changeExpiration()), Case::capacityExceeded);
}

TEST_F(GPGConnectorConfirmationStoreTest, ATokenExpiringNowIsRefusedAndConsumed) {
    const auto challenge = issue();

    now = challenge.expiresAt;
    // The first attempt reports the expiry and removes the token, so the second finds nothing.
    expectFailure(store->redeem(challenge.token, changeExpiration()), Case::expired);
    expectFailure(store->redeem(challenge.token, changeExpiration()), Case::invalidOrConsumed);
}

TEST_F(GPGConnectorConfirmationStoreTest, ATokenRedeemsOnceJustBeforeItExpires) {
    const auto challenge = issue();

    now = challenge.expiresAt - 1ns;
    EXPECT_TRUE(store->redeem(challenge.token, changeExpiration()).has_value());
    expectFailure(store->redeem(challenge.token, changeExpiration()), Case::invalidOrConsumed);
}

TEST_F(GPGConnectorConfirmationStoreTest, ADifferentBindingIsRefusedAndConsumesTheToken) {
    std::vector<std::pair<const char*, GPGConnectorMutationBinding>> variants;
    // The reference points into the vector and a later call may move the elements, so each one is
    // used only within its own statement.
    const auto variant = [&variants](const char* field) -> GPGConnectorMutationBinding& {
        return variants.emplace_back(field, changeExpiration()).second;
    };
    variant("explanation present").parameters.explanation = "Superseded";
    (*variant("payloadDigest byte").payloadDigest)[31] ^= 1U;
    variant("payloadDigest absent").payloadDigest.reset();
    variant("expiresAt").parameters.expiresAt->secondsSinceReferenceDate += 1;
    *variant("lifetime").parameters.lifetime += 0.5;
    // Shows the same text as the original, but spells the letter as "r" plus a combining caron
    // instead of one code point. The comparison must therefore not normalize Unicode.
    variant("userID decomposed").parameters.userID = "Ondr\xCC\x8C"
                                                     "ej <ondrej@example.org>";
    variant("fingerprint case").fingerprint[1] = 'f';

    for (const auto& [field, other] : variants) {
        SCOPED_TRACE(field);
        const auto challenge = issue();

        // Each variant needs a token of its own, since the refusal consumes it: even the right
        // binding fails afterwards.
        expectFailure(store->redeem(challenge.token, other), Case::bindingMismatch);
        expectFailure(store->redeem(challenge.token, changeExpiration()), Case::invalidOrConsumed);
    }
}

TEST_F(GPGConnectorConfirmationStoreTest, TokensOfTheWrongLengthAreRetriedAndNeverStored) {
    for (const std::size_t length : {31U, 257U}) {
        SCOPED_TRACE(length);
        tokensMade = 0;
        // Exactly four bad tokens are queued, as many as one issue may try. A fifth attempt would
        // draw a valid 72-character token from the counter and succeed.
        scripted.assign(4, std::string(length, 'X'));

        expectFailure(store->issue(changeExpiration()), Case::capacityExceeded);
        EXPECT_EQ(tokensMade, 4);
    }
    // All 16 places must still be free, which shows that none of the eight rejected tokens was
    // kept.
    fillToCapacity();
}

TEST_F(GPGConnectorConfirmationStoreTest, TokensAtTheLengthBoundsAreAccepted) {
    for (const std::size_t length : {32U, 256U}) {
        SCOPED_TRACE(length);
        scripted.assign(1, std::string(length, 'X'));

        const auto challenge = issue();
        EXPECT_EQ(challenge.token, std::string(length, 'X'));
        EXPECT_TRUE(store->redeem(challenge.token, changeExpiration()).has_value());
    }
}

TEST_F(GPGConnectorConfirmationStoreTest, ADuplicateTokenIsRetried) {
    const std::string first(72, 'A');
    const std::string second(72, 'B');
    // The first issue takes one token. The second draws the same one, rejects it as still pending
    // and takes the next, which makes three draws in all.
    scripted = {first, first, second};

    EXPECT_EQ(issue().token, first);
    EXPECT_EQ(issue().token, second);
    EXPECT_EQ(tokensMade, 3);

    // Only two tokens are pending here, so this error comes from running out of attempts and not
    // from a full store.
    scripted.assign(4, first);
    expectFailure(store->issue(changeExpiration()), Case::capacityExceeded);
}

TEST_F(GPGConnectorConfirmationStoreTest, DiscardRemovesOnlyAKnownToken) {
    const auto kept = issue();
    const auto dropped = issue();

    // An unknown token is ignored and must not disturb the pending ones.
    store->discard(std::string(72, 'U'));
    store->discard(dropped.token);

    expectFailure(store->redeem(dropped.token, changeExpiration()), Case::invalidOrConsumed);
    EXPECT_TRUE(store->redeem(kept.token, changeExpiration()).has_value());
}

// Enough draws that a wrong fixed bit would surface with certainty in practice.
TEST(GPGConnectorConfirmationStoreDefaultsTest, RandomTokensAreTwoFreshVersion4UUIDs) {
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int draw = 0; draw < 32; ++draw) {
        const std::string token = GPGConnectorConfirmationStore::makeRandomToken();
        // Must stop the test on failure, because substr(36) throws on a shorter string.
        ASSERT_EQ(token.size(), 72U);
        EXPECT_TRUE(std::regex_match(token.substr(0, 36), uuid)) << "first half malformed";
        EXPECT_TRUE(std::regex_match(token.substr(36), uuid)) << "second half malformed";
        EXPECT_TRUE(seen.insert(token).second) << "token repeated";
    }
}

TEST(GPGConnectorConfirmationStoreDefaultsTest, TheDefaultStoreIssuesRedeemableTokens) {
    const auto store = GPGConnectorConfirmationStore::makeDefault();
    const auto challenge = store->issue(changeExpiration());

    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(challenge->token.size(), 72U);
    EXPECT_TRUE(store->redeem(challenge->token, changeExpiration()).has_value());
}

TEST(GPGConnectorConfirmationStoreDefaultsTest, InvalidSettingsAreRefused) {
    struct Settings {
        double lifetimeSeconds;
        std::int64_t maximumPending;
    };
    // NaN is listed because it compares false with everything, so a plain "not above zero" test
    // would let it through. 1e-12 s is shorter than a nanosecond and 1e300 s is far beyond what
    // the clock can hold. A limit of zero pending tokens gives the same error as a bad lifetime.
    const std::vector<Settings> invalid{
        {0, capacity},
        {-1, capacity},
        {std::numeric_limits<double>::quiet_NaN(), capacity},
        {std::numeric_limits<double>::infinity(), capacity},
        {1e-12, capacity},
        {1e300, capacity},
        {60, 0},
    };
    for (const Settings& settings : invalid) {
        SCOPED_TRACE(testing::Message() << settings.lifetimeSeconds << " s, "
                                        << settings.maximumPending << " pending");
        expectFailure(GPGConnectorConfirmationStore::create(
                          settings.lifetimeSeconds, settings.maximumPending,
                          [] { return system_clock::now(); }, [] { return std::string(); }),
                      Case::invalidLifetime);
    }
}

TEST(GPGConnectorConfirmationStoreDefaultsTest, EachErrorCarriesItsIndexAndText) {
    using Code = ConnectorErrorCode;
    const std::vector<std::tuple<Case, const char*, Code>> texts{
        {Case::invalidLifetime, "The connector confirmation lifetime is invalid.",
         Code::confirmationInvalid},
        {Case::capacityExceeded, "Too many OpenPGP confirmations are pending.",
         Code::tooManyConfirmations},
        {Case::invalidOrConsumed, "The OpenPGP confirmation is invalid or was already used.",
         Code::confirmationInvalid},
        {Case::expired, "The OpenPGP confirmation expired.", Code::confirmationExpired},
        {Case::bindingMismatch, "The OpenPGP confirmation does not match this operation and key.",
         Code::confirmationMismatch},
    };
    // The position in the table is the expected error number, so the rows must keep their order:
    // expired is fourth and has number 3.
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const auto& [errorCase, text, code] = texts[index];
        EXPECT_EQ(toError(errorCase),
                  ConnectorErrorCodes::withCode(Error{"GPGConnectorConfirmationStore",
                                                      static_cast<std::int64_t>(index), text},
                                                code));
    }
}

} // namespace
} // namespace ondrik
