#pragma once

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "support/GnuPGTestHome.h"
#include "support/SystemGnuPG.h"

#include <gtest/gtest.h>
#include <memory>

namespace ondrik::testing {

// GPGME reads the account home once per process, and this binary also runs tests
// that never touch GnuPG, so the throw-away home is made on first use only. Every
// test file of the binary that needs GnuPG shares this one home.
class SharedTestHome : public ::testing::Environment {
public:
    static GnuPGTestHome& get() {
        if (!home_) {
            home_ = std::make_unique<GnuPGTestHome>();
            GPGEnvironment::replaceAccountHomeLookup([path = home_->home()] { return path; });
        }
        return *home_;
    }
    // The test program's bridge, over the shared home.
    static std::shared_ptr<GPGMEHelper> gnupg() {
        get();
        return systemBridge();
    }
    void TearDown() override { home_.reset(); }

private:
    static inline std::unique_ptr<GnuPGTestHome> home_;
};

// Inline, so however many test files include this, the home is registered once.
inline ::testing::Environment* const sharedTestHomeEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedTestHome);

} // namespace ondrik::testing
