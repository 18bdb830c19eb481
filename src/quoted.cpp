// SPDX-License-Identifier: MIT
#include "quoted.h"

#include <cstdio>
#include <cstring>

// Appends `c` to `out` when it fits, keeping room for the ending '\0'; counts it either way.
static void put(char* out, size_t size, size_t& used, char c)
{
    if (used + 1 < size) out[used] = c;
    // Counting on when full lets quoteText see from `used` that the text outgrew `out`, and place
    // the NUL accordingly.
    ++used;
}

size_t quoteText(char* out, size_t size, const char* text, size_t length, size_t limit)
{
    static const char hexDigits[] = "0123456789abcdef";
    size_t used = 0;
    put(out, size, used, '\'');
    for (size_t n = 0; n < length && n < limit; ++n) {
        // Unsigned, because a plain char may be negative from 0x80 up, and c >> 4 would then index
        // before hexDigits.
        const auto c = static_cast<unsigned char>(text[n]);
        if (c == '\'' || c == '\\') put(out, size, used, '\\');
        if (c >= 0x20 && c < 0x7f) {
            put(out, size, used, static_cast<char>(c));
        } else {
            put(out, size, used, '\\');
            put(out, size, used, 'x');
            // High digit first: byte 0x1b becomes \x1b.
            put(out, size, used, hexDigits[c >> 4]);
            put(out, size, used, hexDigits[c & 0xF]);
        }
    }
    put(out, size, used, '\'');
    if (length > limit)
        for (int dot = 0; dot < 3; ++dot) put(out, size, used, '.');
    if (size > 0) out[used < size ? used : size - 1] = '\0';
    return used < size ? used : size - 1;
}

size_t showPath(char* out, size_t size, const char* path)
{
    const size_t length = std::strlen(path);
    // An empty path goes to quoteText too, so a message shows '' rather than nothing.
    bool plain = length > 0 && length <= quotedPathLength;
    // Bytes from 0x80 up fail whether char is signed (negative) or not (above 0x7e).
    for (size_t n = 0; n < length && plain; ++n) plain = path[n] >= 0x20 && path[n] < 0x7f;
    if (!plain) return quoteText(out, size, path, length, quotedPathLength);
    const int n = std::snprintf(out, size, "%s", path);
    // snprintf returns the uncut length: 150 characters into 100 bytes give 99 here.
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}
