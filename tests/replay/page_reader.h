// SPDX-License-Identifier: MIT
// A replay page read back as its code reads it: the description (JSON) and each column's values, origin + scale * v.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// Reads a rendered replay page back into numbers. readPage finds the description and the data by
// the ids of their script elements, decodes the data from base64, and turns the integers of each
// listed column into doubles. The column list in meta drives that decoding and later gives at()
// its stride, so meta and columns must come from the same page. Without a description that parses
// to an object there are no columns, so callers check meta.is_object() before at().
struct ReadPage {
    nlohmann::json meta; // null when the page has none
    std::map<std::string, std::vector<double>> columns;

    // Column `name`'s value k of robot `robot`'s frame `frame`.
    double at(const std::string& name, size_t robot, size_t frame, size_t k = 0) const
    {
        // Values run by robot, then frame, then k: with 5 frames and stride 8, robot 1's frame 2
        // value 7 is at (1 * 5 + 2) * 8 + 7 = 63.
        const int stride = meta["columns"].is_array() ? strideOf(name) : 1;
        const size_t frames = meta["frames"].get<size_t>();
        return columns.at(name).at((robot * frames + frame) * static_cast<size_t>(stride) + k);
    }

private:
    int strideOf(const std::string& name) const
    {
        for (const auto& c : meta["columns"])
            if (c["name"] == name) return c["stride"].get<int>();
        return 1;
    }
};

// The text of the script element with this id ("" when there is none).
inline std::string scriptText(const std::string& html, const std::string& id)
{
    const std::string open = "<script id=\"" + id + "\"";
    const size_t at = html.find(open);
    if (at == std::string::npos) return "";
    const size_t start = html.find('>', at) + 1, end = html.find("</script>", start);
    return html.substr(start, end - start);
}

inline std::vector<uint8_t> fromBase64(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also finds the terminating NUL, so a zero character is ruled out first.
        const char* at = c ? std::strchr(digits, c) : nullptr;
        if (!at) continue; // padding, white space
        bits = (bits << 6) | static_cast<uint32_t>(at - digits);
        // held counts the bits not yet put out: "Zg" gives 25 and 32, 12 bits worth 1632; shifted
        // right by 4 that is 102, 'f', and the last 4 bits are dropped.
        if ((held += 6) >= 8) out.push_back(static_cast<uint8_t>(bits >> (held -= 8)));
    }
    return out;
}

inline ReadPage readPage(const std::string& html)
{
    ReadPage page;
    page.meta = nlohmann::json::parse(scriptText(html, "replay-meta"), nullptr, false);
    if (page.meta.is_discarded()) page.meta = nullptr;
    if (!page.meta.is_object()) return page;
    const std::vector<uint8_t> data = fromBase64(scriptText(html, "replay-data"));
    for (const auto& c : page.meta["columns"]) {
        const std::string type = c["type"];
        const size_t size = type.back() == '8' ? 1 : 2, offset = c["offset"], bytes = c["bytes"];
        std::vector<double>& values = page.columns[c["name"]];
        for (size_t n = offset; n + size <= offset + bytes && n + size <= data.size(); n += size) {
            // The low byte comes first, whatever the host's own order.
            const unsigned u = size == 1 ? data[n] : data[n] | (data[n + 1] << 8);
            const double v = type[0] != 'i' ? double(u)
                             : size == 1    ? double(static_cast<int8_t>(u))
                                            : double(static_cast<int16_t>(u));
            values.push_back(c["origin"].get<double>() + c["scale"].get<double>() * v);
        }
    }
    return page;
}

} // namespace testsupport
