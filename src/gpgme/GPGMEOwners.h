#pragma once

#include "gpgme/GPGMEFunctions.h"

#include <gpgme.h>
#include <memory>

namespace ondrik {

// Owners for GPGME objects: each releases through the entry point of the library that made
// the object, so an operation frees its context, data and key references on every path. An
// owner that holds nothing needs no library.
template <class Object, auto releaseEntry> class GPGMERelease {
public:
    GPGMERelease() = default;
    explicit GPGMERelease(const GPGMEFunctions& gpgme) : gpgme_(&gpgme) {}
    void operator()(Object object) const { (gpgme_->*releaseEntry)(object); }

private:
    const GPGMEFunctions* gpgme_ = nullptr;
};

using ContextRelease = GPGMERelease<gpgme_ctx_t, &GPGMEFunctions::release>;
using DataRelease = GPGMERelease<gpgme_data_t, &GPGMEFunctions::data_release>;
using KeyUnref = GPGMERelease<gpgme_key_t, &GPGMEFunctions::key_unref>;

using ContextPtr = std::unique_ptr<gpgme_context, ContextRelease>;
using DataPtr = std::unique_ptr<gpgme_data, DataRelease>;
using KeyRef = std::unique_ptr<_gpgme_key, KeyUnref>;

} // namespace ondrik
