#pragma once

#include "gpgme/GPGEnvironment.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace ondrik::testing {

// A test whose account home, as GPGME and gpg are given it, is a throw-away directory.
class TemporaryAccountHome : public ::testing::Test {
protected:
    void SetUp() override {
        GPGEnvironment::replaceAccountHomeLookup([this] { return home_.path().string(); });
    }
    void TearDown() override { GPGEnvironment::replaceAccountHomeLookup(nullptr); }

    TemporaryDirectory home_;
};

} // namespace ondrik::testing
