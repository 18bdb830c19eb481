// SPDX-License-Identifier: MIT
// The page's own parts: base64, the 16-bit grid, and a description that no name can break out of.
#include <gtest/gtest.h>

#include "page.h"
#include "page_reader.h"

namespace {

TEST(ReplayPage, Base64IsRfc4648WithPadding)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(replay::base64({plain.begin(), plain.end()}), encoded) << plain;
        EXPECT_EQ(testsupport::fromBase64(encoded), std::vector<uint8_t>(plain.begin(), plain.end())) << encoded;
    }
}

TEST(ReplayPage, TheGridCoversItsSpanAndClampsBeyond)
{
    const replay::Grid g = replay::gridOver(-0.5, 1.5);
    EXPECT_EQ(replay::quantise(-0.5, g.origin, g.scale), 0);
    EXPECT_EQ(replay::quantise(1.5, g.origin, g.scale), 65535);
    EXPECT_EQ(replay::quantise(9, g.origin, g.scale), 65535);
    EXPECT_EQ(replay::quantise(-9, g.origin, g.scale), 0);
    const uint16_t middle = replay::quantise(0.7, g.origin, g.scale);
    EXPECT_NEAR(g.origin + g.scale * middle, 0.7, g.scale / 2);
    const replay::Grid point = replay::gridOver(2, 2); // a span of nothing still has a step
    EXPECT_GT(point.scale, 0);
    EXPECT_EQ(replay::quantise(2, point.origin, point.scale), 0);
}

// A title or an arena's name is the user's: one with "</script>" or "<!--" in it must neither end the description's
// element nor start a script; it reads back whole.
TEST(ReplayPage, ANameCannotEndTheDescriptionOrStartAScript)
{
    replay::Page page;
    const std::string name = "</script><script>alert(1)</script><!-- \xff";
    page.meta = {{"title", name}, {"frames", 2}};
    page.add<uint16_t>("x", {1, 65535});
    page.add<int8_t>("speed", {-3, 127});
    const std::string html = replay::render(page);
    size_t scripts = 0;
    for (size_t at = 0; (at = html.find("<script", at)) != std::string::npos; ++at) ++scripts;
    EXPECT_EQ(scripts, 3u) << "the description, the data and the code, and no more";
    EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
    const testsupport::ReadPage read = testsupport::readPage(html);
    ASSERT_TRUE(read.meta.is_object());
    EXPECT_EQ(read.meta["title"], "</script><script>alert(1)</script><!-- \xef\xbf\xbd") << "not UTF-8: U+FFFD";
    EXPECT_EQ(read.columns.at("x"), (std::vector<double> {1, 65535}));
    EXPECT_EQ(read.columns.at("speed"), (std::vector<double> {-3, 127}));
    EXPECT_EQ(read.meta["columns"][1]["offset"].get<size_t>() % 8, 0u) << "each column aligned for its typed array";
}

} // namespace
