#include "protocol/SignatureStates.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ondrik::SignatureStates {

namespace {

constexpr std::array<std::pair<std::string_view, SignatureState>, 7> table{{
    {"notSigned", SignatureState::notSigned},
    {"valid", SignatureState::valid},
    // Reserved on the wire; a client shows it as valid.
    {"validUntrusted", SignatureState::valid},
    {"validExpiredKey", SignatureState::validExpiredKey},
    {"validRevokedKey", SignatureState::validRevokedKey},
    {"invalid", SignatureState::invalid},
    {"error", SignatureState::notChecked},
}};

} // namespace

SignatureState fromWire(std::string_view name) {
    const auto* row = std::find_if(table.begin(), table.end(),
                                   [name](const auto& entry) { return entry.first == name; });
    return row == table.end() ? SignatureState::notChecked : row->second;
}

} // namespace ondrik::SignatureStates
