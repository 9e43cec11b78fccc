#include "protocol/GnuPGErrorName.h"

#include <algorithm>
#include <iterator>

namespace ondrik::GnuPGErrorName {

namespace {

struct Named {
    unsigned code;
    std::string_view name;
};

// Read from the installed gpg-error.h when the project is configured, so the names are the ones
// of the libgpg-error the connector runs with.
// A plain array: deducing a std::array of this many elements goes past clang's nesting limit.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays)
constexpr Named names[] = {
#include "GnuPGErrorNames.inc"
};

} // namespace

std::optional<std::string_view> of(unsigned gnupgCode) {
    const auto found = std::ranges::find(names, gnupgCode, &Named::code);
    if (found == std::end(names)) {
        return std::nullopt;
    }
    return found->name;
}

std::optional<unsigned> code(std::string_view name) {
    const auto found = std::ranges::find(names, name, &Named::name);
    if (found == std::end(names)) {
        return std::nullopt;
    }
    return found->code;
}

} // namespace ondrik::GnuPGErrorName
