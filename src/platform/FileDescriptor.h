/*
 * Wraps a raw descriptor as a move-only value in which any negative number means nothing is held;
 * a move leaves -1 behind, so the source's destructor closes nothing.
 */
#pragma once

#include <unistd.h>
#include <utility>

namespace ondrik {

// Owns one file descriptor and closes it on every path.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.descriptor_, -1));
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool valid() const { return descriptor_ >= 0; }
    int get() const { return descriptor_; }
    // Ends ownership without closing: the caller must close the returned number.
    int release() { return std::exchange(descriptor_, -1); }

    // Must not be given the number already held, which would be closed and then stored.
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

} // namespace ondrik
