// SPDX-License-Identifier: MIT
// Robot addresses as the command line gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Reads "0C80,0x0C81": 1 to 4 robot addresses of 16 bits in hex digits each (0x and leading zeros optional), no
// address twice and none 0000, as proxsteer's --addresses takes them; throws std::invalid_argument with proxsteer's
// words for the part at fault.
std::vector<uint16_t> parseRobotAddresses(const std::string& text);

} // namespace sim
