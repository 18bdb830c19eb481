// SPDX-License-Identifier: MIT
// The replay page: one self-contained HTML file (its code, style and data inline, nothing fetched) that plays a run
// in the browser. The simulator fills it with the arena and every robot's pose, readings and speeds per 10 ms step
// (sim/replay.h), proxsteer-replay with what a --record file holds (recording.h). The page's code is page.js, its
// layout page.html; what the description holds is written at the top of page.js.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace replay {

// One typed array of the page's data, robot-major, little-endian; a stored value v stands for origin + scale * v.
struct Column {
    std::string name;
    std::string type; // "u8", "i8", "u16", "i16": the element's size and sign
    double scale = 1, origin = 0;
    int stride = 1; // values per robot and frame: robot r's frame f's value k at (r * frames + f) * stride + k
    std::vector<uint8_t> bytes;
};

// What a page shows: its description and its columns.
struct Page {
    nlohmann::json meta;
    std::vector<Column> columns;

    // Adds a column of whole numbers of 8 or 16 bits.
    template <class T>
    void add(const std::string& name, const std::vector<T>& values, double scale = 1, double origin = 0, int stride = 1)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 2);
        Column c {name,   std::string(std::is_signed_v<T> ? "i" : "u") + (sizeof(T) == 1 ? "8" : "16"),
                  scale,  origin,
                  stride, {}};
        c.bytes.reserve(values.size() * sizeof(T));
        for (const T v : values) {
            const auto u = static_cast<std::make_unsigned_t<T>>(v);
            c.bytes.push_back(static_cast<uint8_t>(u & 0xFF));
            if constexpr (sizeof(T) == 2) c.bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        columns.push_back(std::move(c));
    }
};

// The page: layout, description (with each column's place in the data), data (base64) and code, handed to `write`
// piece by piece (a long run's page is tens of megabytes: never held whole).
void render(const Page& page, const std::function<void(std::string_view)>& write);
// The same, whole.
std::string render(const Page& page);

// Base64 (RFC 4648, with padding) of `bytes`.
std::string base64(const std::vector<uint8_t>& bytes);

// `value` on a 16-bit grid: the nearest of origin + scale * k for k in 0..65535 (clamped), and the grid that covers
// lowest to highest with that many steps.
uint16_t quantise(double value, double origin, double scale);
struct Grid {
    double origin = 0, scale = 1;
};
Grid gridOver(double lowest, double highest);

} // namespace replay
