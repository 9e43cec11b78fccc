#pragma once

#include <gpgme.h>
#include <memory>

namespace ondrik {

// Owners for GPGME objects: each releases through the loaded library, so an
// operation frees its context, data and key references on every path.

struct ContextRelease {
    void operator()(gpgme_ctx_t context) const;
};
struct DataRelease {
    void operator()(gpgme_data_t data) const;
};
struct KeyUnref {
    void operator()(gpgme_key_t key) const;
};

using ContextPtr = std::unique_ptr<gpgme_context, ContextRelease>;
using DataPtr = std::unique_ptr<gpgme_data, DataRelease>;
using KeyRef = std::unique_ptr<_gpgme_key, KeyUnref>;

} // namespace ondrik
