#pragma once

namespace ondrik {

// How OpenPGP output comes back: as ASCII armor, or as the binary packets.
enum class Armor { armored, binary };

} // namespace ondrik
