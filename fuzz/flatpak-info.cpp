/*
 * Looks for an application name in arbitrary text and, when one is found, checks that it is a
 * valid ID, occurs in that text and can be read back from a minimal file.
 */
#include "FuzzSupport.h"
#include "platform/FlatpakInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondrik;
    const std::string_view text = fuzz::textOf(data, size);
    const auto name = FlatpakInfo::applicationName(text);
    if (!name) {
        return 0;
    }
    fuzz::check(FlatpakInfo::isValidApplicationID(*name), "an accepted name is an application ID");
    fuzz::check(text.find(*name) != std::string_view::npos, "the name is taken from the text");
    fuzz::check(FlatpakInfo::applicationName("[Application]\nname=" + *name + "\n").has_value(),
                "the name alone reads back");
    return 0;
}
