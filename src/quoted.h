// SPDX-License-Identifier: MIT
// Text from outside the program (a file's path, the loader's words, a symbol's name) as its messages show it.
#pragma once

#include <cstddef>

constexpr size_t quotedPathLength = 200; // bytes of a file's path a message shows; "..." after the quote when cut

// `text` (`length` bytes) in single quotes into `out` (of `size` bytes, always ended): every byte outside
// printable ASCII as \xNN (no escape sequence, control byte or bidirectional control reaches a terminal), a quote
// or a backslash with a backslash before it, cut after `limit` bytes of the text with "..." after the closing quote. The bytes written; `out`
// needs 4 * limit + 6 bytes to hold any text whole.
size_t quoteText(char* out, size_t size, const char* text, size_t length, size_t limit);
// A file's path as it stands when it is printable ASCII of at most quotedPathLength bytes, else quoted as
// quoteText does; into `out`, as there.
size_t showPath(char* out, size_t size, const char* path);
// Room for any path showPath or quoteText with quotedPathLength makes.
constexpr size_t shownPathSize = 4 * quotedPathLength + 6;
