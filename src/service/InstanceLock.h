#pragma once

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrik {

// One serving connector per user, whatever started it: the first to lock the container's lock
// file serves, and the kernel lets go of the lock when that process ends, however it ends.
class InstanceLock {
public:
    static constexpr const char* errorDomain = "InstanceLock";
    static constexpr const char* fileName = "GPGConnector.lock";
    static constexpr std::int64_t unusableCode = 1;
    // Another connector of the user serves.
    static constexpr std::int64_t alreadyRunningCode = 2;

    // Takes the lock in container and writes "<pid> <mode>" into it. When another process holds
    // it, the error names that process, its mode and how to stop it, and nothing is changed.
    static Result<InstanceLock> acquire(const std::string& container, std::string_view mode);
    // Fails as acquire would while another process holds the lock; holds nothing itself.
    static Result<void> probe(const std::string& container);

    // Closing the file lets the lock go.
    ~InstanceLock() = default;
    InstanceLock(InstanceLock&&) = default;
    InstanceLock& operator=(InstanceLock&&) = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(FileDescriptor file) : file_(std::move(file)) {}

    FileDescriptor file_;
};

} // namespace ondrik
