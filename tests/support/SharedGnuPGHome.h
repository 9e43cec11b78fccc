#pragma once

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "support/GnuPGTestHome.h"
#include "support/SystemGnuPG.h"

#include <gtest/gtest.h>
#include <memory>

namespace ondrik::testing {

// GPGME reads the account home once, when it loads, so the tests of one
// process share one throw-away home; each test makes the keys it needs.
// Register it once per test program with AddGlobalTestEnvironment.
class SharedGnuPGHome : public ::testing::Environment {
public:
    static GnuPGTestHome& home() { return *home_; }
    // The test program's bridge, over this home.
    static GPGMEHelper& gnupg() { return *systemBridge(); }

    void SetUp() override {
        home_ = std::make_unique<GnuPGTestHome>();
        GPGEnvironment::replaceAccountHomeLookup([] { return home_->home(); });
        ASSERT_TRUE(gnupg().isGPGMEAvailable());
    }
    void TearDown() override { home_.reset(); }

private:
    static inline std::unique_ptr<GnuPGTestHome> home_;
};

} // namespace ondrik::testing
