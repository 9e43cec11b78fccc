/*
 * Builds the two lines of version text from the bundle's details and the protocol range. A version
 * or build number that the bundle lacks reads "unknown", and the program's name stays outside the
 * translated pattern, so it is printed as given.
 */
#include "protocol/ProgramVersion.h"

#include "platform/BundleInfo.h"
#include "platform/Strings.h"
#include "protocol/ProtocolVersions.h"

namespace ondrik {

std::string programVersionText(std::string_view program) {
    const BundleInfo& bundle = BundleInfo::main();
    const std::string version = bundle.string(BundleInfo::versionKey).value_or("unknown");
    const std::string build = bundle.string(BundleInfo::buildNumberKey).value_or("unknown");
    return std::string(program) + " " + Strings::translated("%1 (build %2)", {version, build}) +
           "\n" +
           Strings::translated("Protocol versions %1 to %2",
                               {std::to_string(ProtocolVersions::minimum),
                                std::to_string(ProtocolVersions::maximum)}) +
           "\n";
}

} // namespace ondrik
