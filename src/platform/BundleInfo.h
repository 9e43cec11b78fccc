#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace ondrik {

using BundleValue = std::variant<std::string, std::int64_t, bool>;

// The program's build settings: setting names mapped to values, fixed at configure time from
// the CMake cache variables of the same names. Only string values count where a setting must
// be text.
class BundleInfo {
public:
    static constexpr const char* versionKey = "ONDRIK_VERSION";
    static constexpr const char* buildNumberKey = "ONDRIK_BUILD_NUMBER";
    static constexpr const char* nameKey = "ONDRIK_BUNDLE_NAME";

    BundleInfo() = default;
    explicit BundleInfo(std::map<std::string, BundleValue> values) : values_(std::move(values)) {}

    // The bundle of the running program, fixed when it was built.
    static const BundleInfo& main();

    std::optional<std::string> string(const std::string& key) const;
    bool contains(const std::string& key) const { return values_.contains(key); }

private:
    std::map<std::string, BundleValue> values_;
};

} // namespace ondrik
