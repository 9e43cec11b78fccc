/*
 * Copies the payload into a private anonymous mapping that is marked to be left out of forked
 * children, and unmaps it on destruction. An empty input needs no mapping and counts as valid.
 */
#include "UnforkedBytes.h"

#include <cstring>
#include <sys/mman.h>
#include <utility>

namespace ondrik::bench {

UnforkedBytes::UnforkedBytes(std::string_view bytes) : size_(bytes.size()) {
    if (bytes.empty()) {
        return;
    }
    void* mapping =
        mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED || madvise(mapping, bytes.size(), MADV_DONTFORK) != 0) {
        if (mapping != MAP_FAILED) {
            munmap(mapping, bytes.size());
        }
        // size_ stays nonzero while data_ is null, which is how valid() reports the failure.
        return;
    }
    data_ = static_cast<char*>(mapping);
    mapped_ = bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
}

UnforkedBytes::~UnforkedBytes() {
    if (data_ != nullptr) {
        munmap(data_, mapped_);
    }
}

// The source is left empty, so its destructor unmaps nothing.
UnforkedBytes::UnforkedBytes(UnforkedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

} // namespace ondrik::bench
