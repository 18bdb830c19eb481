// SPDX-License-Identifier: MIT
// Text from the user (arguments, file names, arena and script text) as the tools show it in a message and read it
// as numbers: the same forms and the same quoting in proxsteer-station and proxsteer-sim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace station {

constexpr size_t quoteLength = 60;      // bytes of quoted input (an argument, a key, a name, script text) shown
constexpr size_t longQuoteLength = 200; // bytes of a file's name, or of the option parser's own message, shown

// `text` with every byte outside printable ASCII as \xNN (so no escape sequence, control byte, UTF-8 bidirectional
// control or any other non-ASCII byte reaches a terminal), cut after `limit` bytes of input with "...".
std::string escaped(std::string_view text, size_t limit);
// `text` in single quotes, safe to print: as escaped(), with ' and \ as \' and \\, "..." after the quote when cut.
std::string safeQuote(std::string_view text, size_t limit = quoteLength);
// A file's name as it is when it is printable and at most longQuoteLength bytes, else quoted as safeQuote does.
std::string shownPath(std::string_view path);

// A decimal number without a sign: digits, optionally a point and digits, optionally an exponent (1, 0.25, .5, 2e3).
// No hex form, no "inf" or "nan", no spaces; false also when it is beyond a double's range.
bool parseDecimal(std::string_view text, double& value);
// A whole number of digits alone (no sign, no spaces, no 0x), at most 2^64 - 1.
bool parseWhole(std::string_view text, uint64_t& value);

// The edit distance of a and b, a transposition counting as one edit (so "angel" is one from "angle"): what a
// message's "did you mean" is chosen by. Quadratic: compare short texts only.
size_t editDistance(std::string_view a, std::string_view b);

// A file option among `names` ("--json", "-o") given its value as the next argument when that value starts with '-'
// ("--json --trace x" would write the JSON to a file called --trace; so would "--json= --trace x"): such a value is
// taken only right after '=' (--json=-x) or written as ./-x. `dashAlone`: "-" by itself is a value of these options (standard error). Looks at the arguments
// before "--" alone. Returns the refusal ("--json: '--trace' looks like an option, ...") or "" when there is none.
std::string optionLikeValue(const std::vector<std::string>& args, const std::vector<std::string_view>& names,
                            bool dashAlone = false);

} // namespace station
