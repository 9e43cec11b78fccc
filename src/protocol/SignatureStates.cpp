/*
 * Translates between signature states and their names on the wire through one table, which both
 * directions search.
 */
#include "protocol/SignatureStates.h"

#include <algorithm>
#include <array>

namespace ondrik::SignatureStates {

namespace {

struct Row {
    WireSignatureState wire;
    std::string_view name;
    SignatureState state;
};

// Two rows share SignatureState::valid, so "validUntrusted" and "valid" read the same and the
// difference is lost.
constexpr std::array<Row, 7> table{{
    {WireSignatureState::notSigned, "notSigned", SignatureState::notSigned},
    {WireSignatureState::valid, "valid", SignatureState::valid},
    {WireSignatureState::validUntrusted, "validUntrusted", SignatureState::valid},
    {WireSignatureState::validExpiredKey, "validExpiredKey", SignatureState::validExpiredKey},
    {WireSignatureState::validRevokedKey, "validRevokedKey", SignatureState::validRevokedKey},
    {WireSignatureState::invalid, "invalid", SignatureState::invalid},
    {WireSignatureState::error, "error", SignatureState::notChecked},
}};

} // namespace

// Each enumerator needs a row, because the search result is used without a check for the end of
// the table.
std::string_view nameOf(WireSignatureState state) {
    return std::ranges::find(table, state, &Row::wire)->name;
}

// Names match exactly, so "Valid" reads as notChecked.
SignatureState fromWire(std::string_view name) {
    const auto* row = std::ranges::find(table, name, &Row::name);
    return row == table.end() ? SignatureState::notChecked : row->state;
}

} // namespace ondrik::SignatureStates
