#pragma once

#include <string>
#include <string_view>

namespace ondrik {

// What --version prints for one of the project's programs: the version and build of this
// bundle and the protocol versions it speaks, each line ending with a line break.
std::string programVersionText(std::string_view program);

} // namespace ondrik
