#pragma once

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMELibrary.h"

#include <memory>

namespace ondrik::testing {

// The machine's GPGME, for the tests that use GnuPG: loaded on first use, once per test
// program, and never closed, as the connector does it.
inline const GPGMELibrary& systemGPGME() {
    static const auto* const library = new GPGMELibrary(GPGMELibrary::loadForThisProcess());
    return *library;
}

// One bridge over it for the whole test program, as the connector has one.
inline std::shared_ptr<GPGMEHelper> systemBridge() {
    static const auto bridge = std::make_shared<GPGMEHelper>(systemGPGME());
    return bridge;
}

} // namespace ondrik::testing
