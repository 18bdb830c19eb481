// SPDX-License-Identifier: MIT
#include "addresses.h"

#include <algorithm>
#include <stdexcept>

#include "input.h"
#include "wire.h"

namespace sim {

// Turns a comma-separated list of hex numbers into 16-bit values, kept in the order given. Each
// pass cuts out one part, strips it, converts it and compares it with those already kept. The
// first fault throws, so a partial list is never returned; an empty text or a trailing comma
// yields an empty part, which is refused.
std::vector<uint16_t> parseRobotAddresses(const std::string& text)
{
    std::vector<uint16_t> addresses;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (addresses.size() == station::blockCount) // one per block of a command packet
            throw std::invalid_argument("more than 4 addresses in " + station::safeQuote(text));
        const bool prefixed = part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        std::string digits = prefixed ? part.substr(2) : part;
        // Keeps the last digit even when all are zeros: "0C81" becomes "C81", but "0000" becomes
        // "0" and so reaches the check for the unused address. With at most four digits left, the
        // conversion below cannot overflow.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.empty() ? 0 : digits.size() - 1));
        const bool hex = !digits.empty() && digits.size() <= 4 &&
                         digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (!hex) throw std::invalid_argument(station::safeQuote(part) + " is not a hex address");
        const auto address = static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
        if (address == station::unusedBlockAddress)
            throw std::invalid_argument(station::safeQuote(part) +
                                        " is the address of a block without a robot: a robot there would never move "
                                        "(give 0001 to FFFF)");
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end())
            throw std::invalid_argument(station::safeQuote(part) + " is given twice");
        addresses.push_back(address);
        if (comma == std::string::npos) return addresses;
        from = comma + 1;
    }
}

} // namespace sim
