#include <gtest/gtest.h>

#include "script.h"

namespace station {
namespace {

TEST(Script, EachLineIsOneAnswer)
{
    Script script;
    std::string error;
    ASSERT_TRUE(parseScript("# a comment\n"
                            "reply 03 2c01   # 300 straight ahead\n"
                            "\n"
                            "short 03 ff\n"
                            "timeout\n"
                            "stall\n"
                            "stall-out reply 00\n"
                            "repeat 2 unplug\n"
                            "default short 05\n",
                            script, error))
        << error;
    ASSERT_EQ(script.size(), 7u);
    EXPECT_EQ(describeAnswer(script.at(0)), "reply 03 2c 01");
    EXPECT_EQ(script.at(0).reply.size(), 64u) << "a reply is padded with zeros to a full packet";
    EXPECT_EQ(describeAnswer(script.at(1)), "short 03 ff");
    EXPECT_EQ(script.at(1).reply.size(), 2u);
    EXPECT_EQ(describeAnswer(script.at(2)), "timeout");
    EXPECT_EQ(describeAnswer(script.at(3)), "stall");
    EXPECT_TRUE(script.at(4).stallCommand);
    EXPECT_EQ(describeAnswer(script.at(4)), "stall-out reply 00");
    EXPECT_EQ(describeAnswer(script.at(5)), "unplug");
    EXPECT_EQ(describeAnswer(script.at(6)), "unplug");
    EXPECT_EQ(describeAnswer(script.at(7)), "short 05") << "the default once the script has run out";
    EXPECT_EQ(describeAnswer(Script().at(0)), "reply 03") << "the default of an empty script";
}

TEST(Script, FaultsNameTheirLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"reply\n", "line 1: 'reply' wants bytes in hex"},
        {"\nreply 0g\n", "line 2: 'reply' wants bytes in hex"},
        {"reply 123\n", "line 1: 'reply' wants bytes in hex"},
        {"timeout now\n", "line 1: 'timeout' takes nothing after it"},
        {"repeat 0 stall\n", "line 1: 'repeat' wants a count"},
        {"repeat 2\n", "line 1: an answer is missing"},
        {"wait 5\n", "line 1: unknown answer 'wait'"},
        {"short " + std::string(130, 'a') + "\n", "line 1: a reply holds at most 64"}, // 65 bytes
    };
    for (const auto& [text, want] : cases) {
        Script script;
        std::string error;
        EXPECT_FALSE(parseScript(text, script, error)) << text;
        EXPECT_EQ(error.rfind(want, 0), 0u) << text << " gave: " << error;
    }
}

} // namespace
} // namespace station
