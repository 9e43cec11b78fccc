/*
 * Gives a test a scratch directory that lives as long as the object on its stack, and joins
 * relative names to it as plain strings.
 */
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace ondrik::testing {

// A fresh directory under /tmp, removed with everything in it at scope exit.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // mkdtemp writes the chosen name over the X characters in place.
        std::string pattern = "/tmp/ondrik-test.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // An undeletable entry is ignored here instead of throwing from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

} // namespace ondrik::testing
