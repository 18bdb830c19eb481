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

// Base64 (RFC 4648, with padding) of the bytes added, handed on in pieces of about chunkBytes.
class Base64 {
public:
    explicit Base64(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
    void add(const uint8_t* bytes, size_t count)
    {
        for (size_t n = 0; n < count; ++n) {
            held_[heldCount_++] = bytes[n];
            if (heldCount_ == 3) put(3);
        }
    }
    void finish()
    {
        if (heldCount_ > 0) put(heldCount_);
        if (!text_.empty()) write_(text_);
        text_.clear();
    }

private:
    static constexpr size_t chunkBytes = 64 * 1024;
    void put(size_t count)
    {
        static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const uint32_t v =
            (uint32_t {held_[0]} << 16) | (count > 1 ? uint32_t {held_[1]} << 8 : 0) | (count > 2 ? held_[2] : 0);
        text_ += digits[(v >> 18) & 0x3F];
        text_ += digits[(v >> 12) & 0x3F];
        text_ += count > 1 ? digits[(v >> 6) & 0x3F] : '=';
        text_ += count > 2 ? digits[v & 0x3F] : '=';
        heldCount_ = 0;
        if (text_.size() >= chunkBytes) {
            write_(text_);
            text_.clear();
        }
    }
    std::function<void(std::string_view)> write_;
    std::string text_;
    uint8_t held_[3] {};
    size_t heldCount_ = 0;
};

} // namespace

std::string base64(const std::vector<uint8_t>& bytes)
{
    std::string out;
    Base64 encoder([&](std::string_view text) { out += text; });
    encoder.add(bytes.data(), bytes.size());
    encoder.finish();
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

void render(const Page& page, const std::function<void(std::string_view)>& write)
{
    nlohmann::json meta = page.meta;
    nlohmann::json columns = nlohmann::json::array();
    size_t offset = 0;
    for (const Column& c : page.columns) {
        offset = (offset + columnAlignment - 1) / columnAlignment * columnAlignment;
        columns.push_back({{"name", c.name},
                           {"type", c.type},
                           {"scale", c.scale},
                           {"origin", c.origin},
                           {"stride", c.stride},
                           {"offset", offset},
                           {"bytes", c.bytes.size()}});
        offset += c.bytes.size();
    }
    meta["columns"] = columns;
    // A name that is not UTF-8 (a file's) is shown with U+FFFD where it is not.
    const std::string description = scriptSafe(meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const std::string_view layout = pageLayout;
    const std::string_view markers[] = {"@@META@@", "@@DATA@@", "@@CODE@@"};
    size_t at[3] = {};
    for (size_t k = 0, from = 0; k < 3; ++k) {
        at[k] = layout.find(markers[k], from);
        if (at[k] == std::string_view::npos)
            throw std::logic_error("the replay page's layout has no " + std::string(markers[k]));
        from = at[k] + markers[k].size();
    }
    write(layout.substr(0, at[0]));
    write(description);
    write(layout.substr(at[0] + markers[0].size(), at[1] - at[0] - markers[0].size()));
    Base64 data(write);
    const uint8_t padding[columnAlignment] = {};
    size_t written = 0;
    for (const Column& c : page.columns) {
        const size_t start = (written + columnAlignment - 1) / columnAlignment * columnAlignment;
        data.add(padding, start - written);
        data.add(c.bytes.data(), c.bytes.size());
        written = start + c.bytes.size();
    }
    data.finish();
    write(layout.substr(at[1] + markers[1].size(), at[2] - at[1] - markers[1].size()));
    write(pageCode);
    write(layout.substr(at[2] + markers[2].size()));
}

std::string render(const Page& page)
{
    std::string out;
    render(page, [&](std::string_view text) { out += text; });
    return out;
}

} // namespace replay
