/*
 * Looks up a setting as text; an absent key and a number or boolean value both give nullopt.
 */
#include "platform/BundleInfo.h"

namespace ondrik {

std::optional<std::string> BundleInfo::string(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string>(&found->second)) {
        return *text;
    }
    return std::nullopt;
}

} // namespace ondrik
