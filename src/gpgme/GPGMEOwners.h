#pragma once

#include "gpgme/GPGMEFunctions.h"

#include <gpgme.h>
#include <memory>

namespace ondrik {

// Owners for GPGME objects: each releases through the entry points of the library that made
// the object, so an operation frees its context, data and key references on every path. An
// owner that holds nothing needs no library.

class ContextRelease {
public:
    ContextRelease() = default;
    explicit ContextRelease(const GPGMEFunctions& gpgme) : gpgme_(&gpgme) {}
    void operator()(gpgme_ctx_t context) const;

private:
    const GPGMEFunctions* gpgme_ = nullptr;
};
class DataRelease {
public:
    DataRelease() = default;
    explicit DataRelease(const GPGMEFunctions& gpgme) : gpgme_(&gpgme) {}
    void operator()(gpgme_data_t data) const;

private:
    const GPGMEFunctions* gpgme_ = nullptr;
};
class KeyUnref {
public:
    KeyUnref() = default;
    explicit KeyUnref(const GPGMEFunctions& gpgme) : gpgme_(&gpgme) {}
    void operator()(gpgme_key_t key) const;

private:
    const GPGMEFunctions* gpgme_ = nullptr;
};

using ContextPtr = std::unique_ptr<gpgme_context, ContextRelease>;
using DataPtr = std::unique_ptr<gpgme_data, DataRelease>;
using KeyRef = std::unique_ptr<_gpgme_key, KeyUnref>;

} // namespace ondrik
