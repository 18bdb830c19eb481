// SPDX-License-Identifier: MIT
#include "input.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace station {
namespace {

// Turns text from the user into something printable and checks it strictly before use. The quoting
// functions send each byte they escape through appendByte, so a given byte has one escaped form in
// every message. The number parsers check the whole text against their own grammar first and leave
// only the conversion to std::from_chars. The functions keep no state between calls, and a refusal
// is a return value: false, or a text for the user.
constexpr char hexDigits[] = "0123456789abcdef";

// The unsigned type matters: the byte 0xE9 gives "\xe9" through indexes 14 and 9, where a negative
// char would index outside hexDigits.
void appendByte(std::string& out, unsigned char c)
{
    if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
    } else {
        out += "\\x";
        out += hexDigits[c >> 4];
        out += hexDigits[c & 0xF];
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// The limit counts input bytes, not output, so the result can reach four times `limit` plus the
// three dots.
std::string escaped(std::string_view text, size_t limit)
{
    std::string out;
    for (size_t n = 0; n < text.size() && n < limit; ++n) appendByte(out, static_cast<unsigned char>(text[n]));
    if (text.size() > limit) out += "...";
    return out;
}

std::string safeQuote(std::string_view text, size_t limit)
{
    std::string out = "'";
    for (size_t n = 0; n < text.size() && n < limit; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        // Doubling the backslash keeps a typed \x41 (shown as \\x41) apart from an escaped byte.
        if (c == '\'' || c == '\\') out += '\\';
        appendByte(out, c);
    }
    out += '\'';
    if (text.size() > limit) out += "...";
    return out;
}

std::string shownPath(std::string_view path)
{
    bool plain = !path.empty() && path.size() <= longQuoteLength;
    for (char c : path) plain = plain && c >= 0x20 && c < 0x7f;
    return plain ? std::string(path) : safeQuote(path, longQuoteLength);
}

bool parseDecimal(std::string_view text, double& value)
{
    // `digits` counts both sides of the point together, so "5." and ".5" pass while "." fails.
    size_t n = 0, digits = 0;
    while (n < text.size() && isDigit(text[n])) ++n, ++digits;
    if (n < text.size() && text[n] == '.') {
        ++n;
        while (n < text.size() && isDigit(text[n])) ++n, ++digits;
    }
    if (digits == 0) return false;
    if (n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
        ++n;
        if (n < text.size() && (text[n] == '+' || text[n] == '-')) ++n;
        const size_t exponent = n;
        while (n < text.size() && isDigit(text[n])) ++n;
        if (n == exponent) return false;
    }
    if (n != text.size()) return false;
    // The scan above is what keeps out "inf", "nan" and a minus sign, which from_chars would
    // accept; here 1e999 fails as out of range.
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    return fault == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool parseWhole(std::string_view text, uint64_t& value)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    return fault == std::errc() && end == text.data() + text.size();
}

size_t editDistance(std::string_view a, std::string_view b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For "angel" and "angle" at i = j = 5 the last two letters are swapped, so d[3][3] +
            // 1 = 1 replaces the 2 of two substitutions.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string optionLikeValue(const std::vector<std::string>& args, const std::vector<std::string_view>& names,
                            bool dashAlone)
{
    for (size_t n = 0; n + 1 < args.size() && args[n] != "--"; ++n) {
        const std::string& value = args[n + 1];
        bool named = false; // "--json" alone, or "--json=", which CLI11 reads as --json with its value to come
        for (std::string_view name : names)
            named = named || args[n] == name ||
                    (args[n].size() == name.size() + 1 && args[n].starts_with(name) && args[n].back() == '=');
        if (!named || value.empty() || value[0] != '-' || (dashAlone && value == "-")) continue;
        // Drops the '=' of "--json=" so that the message can add its own before NAME.
        const std::string option = args[n].back() == '=' ? args[n].substr(0, args[n].size() - 1) : args[n];
        return option + ": " + safeQuote(value) + " looks like an option, not a file name (a file whose name starts " +
               "with '-' is given as ./NAME, or as " + option + "=NAME)";
    }
    return "";
}

} // namespace station
