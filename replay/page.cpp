// SPDX-License-Identifier: MIT
#include "page.h"

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace replay {

// page.html and page.js, built into the program (page_text.cpp, made by embed.cmake).
extern const char pageLayout[];
extern const char pageCode[];

namespace {

constexpr size_t columnAlignment = 8; // bytes: every typed array's view starts on a multiple of its element's size
constexpr double gridSteps = 65535;   // a 16-bit grid's steps from origin

// JSON inside a <script> element: no '<' at all, so that no "</script>" or "<!--" in a name can end or bend it
// (outside strings JSON has none; inside one, \u003c reads back as the same character).
std::string scriptSafe(const std::string& json)
{
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// Appends the layout's text up to `marker` (from `from`) and the value in its place; returns where the layout goes on.
size_t putAt(std::string& out, std::string_view layout, size_t from, std::string_view marker, std::string_view value)
{
    const size_t at = layout.find(marker, from);
    if (at == std::string_view::npos) throw std::logic_error("the replay page's layout has no " + std::string(marker));
    out.append(layout.substr(from, at - from));
    out.append(value);
    return at + marker.size();
}

} // namespace

std::string base64(const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t k = 0;
    for (; k + 2 < bytes.size(); k += 3) {
        const uint32_t v = (uint32_t {bytes[k]} << 16) | (uint32_t {bytes[k + 1]} << 8) | bytes[k + 2];
        for (const int shift : {18, 12, 6, 0}) out += digits[(v >> shift) & 0x3F];
    }
    if (k < bytes.size()) {
        const bool two = k + 1 < bytes.size();
        const uint32_t v = (uint32_t {bytes[k]} << 16) | (two ? uint32_t {bytes[k + 1]} << 8 : 0);
        out += digits[(v >> 18) & 0x3F];
        out += digits[(v >> 12) & 0x3F];
        out += two ? digits[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

uint16_t quantise(double value, double origin, double scale)
{
    const double steps = std::round((value - origin) / scale);
    return static_cast<uint16_t>(steps < 0 ? 0 : steps > gridSteps ? gridSteps : steps);
}

Grid gridOver(double lowest, double highest)
{
    const double span = highest - lowest;
    return {lowest, span > 0 ? span / gridSteps : 1 / gridSteps};
}

std::string render(const Page& page)
{
    nlohmann::json meta = page.meta;
    std::vector<uint8_t> data;
    nlohmann::json columns = nlohmann::json::array();
    for (const Column& c : page.columns) {
        data.resize((data.size() + columnAlignment - 1) / columnAlignment * columnAlignment, 0);
        columns.push_back({{"name", c.name},
                           {"type", c.type},
                           {"scale", c.scale},
                           {"origin", c.origin},
                           {"stride", c.stride},
                           {"offset", data.size()},
                           {"bytes", c.bytes.size()}});
        data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    }
    meta["columns"] = columns;
    // A name that is not UTF-8 (a file's) is shown with U+FFFD where it is not.
    const std::string description = scriptSafe(meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const std::string encoded = base64(data);
    const std::string_view layout = pageLayout;
    std::string out;
    out.reserve(layout.size() + description.size() + encoded.size() + std::char_traits<char>::length(pageCode));
    size_t from = putAt(out, layout, 0, "@@META@@", description);
    from = putAt(out, layout, from, "@@DATA@@", encoded);
    from = putAt(out, layout, from, "@@CODE@@", pageCode);
    out.append(layout.substr(from));
    return out;
}

} // namespace replay
