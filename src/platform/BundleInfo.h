#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace ondrik {

using BundleValue = std::variant<std::string, std::int64_t, bool>;

// The program's information property list: setting names mapped to values.
// Only string values count where a setting must be text.
class BundleInfo {
public:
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
