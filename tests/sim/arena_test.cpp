// SPDX-License-Identifier: MIT
// The arena parser: every built-in and sample arena is accepted, every bad one refused with a message that names
// what is wrong and where.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "arena.h"
#include "test_support.h"
#include "world.h"

namespace sim {
namespace {

// A valid arena with one replaceable part: `extra` is spliced in before "starts" (and replaces the name when it
// gives one).
std::string arenaWith(const std::string& extra, const std::string& starts = R"([[0.2, 0.2, 0]])")
{
    // rfind with position 0 only tries a match at the very start, so `extra` replaces the name
    // only when "name" is its first key. Put later in `extra`, it would stand beside the default
    // name and be refused as a key given twice.
    const bool named = extra.rfind(R"("name")", 0) == 0;
    // An empty `extra` also drops its comma, because ", , " would be a syntax error and hide what
    // the case is about. The frame is 1 m by 1 m, which the coordinates in the cases below count
    // on.
    return std::string(named ? "{" : R"({"name": "t", )") + R"("size": [1.0, 1.0], )" + extra +
           (extra.empty() ? "" : ", ") + R"("starts": )" + starts + "}";
}

// Turns the outcome of a parse into text that can be compared. An arena that is accepted by
// mistake yields "(accepted)", which matches no expected message and so fails the test with a
// clear reason. Only ArenaError is caught: an exception of an unrelated type still escapes and
// fails the test.
std::string refusal(const std::string& json)
{
    try {
        parseArena(json);
    } catch (const ArenaError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(ArenaFile, TheBuiltInAndSampleArenasAreAccepted)
{
    for (const std::string& name : builtinArenaNames()) {
        SCOPED_TRACE(name);
        const Arena arena = builtinArena(name);
        EXPECT_EQ(arena.name, name);
        EXPECT_EQ(arena.starts.size(), static_cast<size_t>(maxWorldRobots)) << "two stations of four fit";
    }
    // ARENA_DIR is a string literal from the build, joined to the file name by the compiler. If
    // the file cannot be opened the text stays empty, and parseArena then refuses it.
    std::ifstream in(ARENA_DIR "/sample.json");
    std::stringstream text;
    text << in.rdbuf();
    const Arena sample = parseArena(text.str());
    EXPECT_EQ(sample.pillars.size(), 1u);
    EXPECT_EQ(sample.blocks.size(), 2u);
    EXPECT_EQ(sample.marks.size(), 2u);
    // Blocks add their edges to the same list as the walls, so a rectangle counts four and a
    // triangle three: 4 + 1 + 4 + 3 = 12. Pillars and marks add nothing to it.
    EXPECT_EQ(sample.walls.size(), 4u + 1 + 4 + 3) << "boundary, one wall, the edges of a rectangle and a triangle";
}

TEST(ArenaFile, ReadsEveryFieldInItsUnits)
{
    // The frame is 2 m by 1 m, not square, so a swap of width and height would put several of
    // these points outside it.
    const Arena a = parseArena(R"({"name": "n", "size": [2, 1], "boundary": false,
        "walls": [[1, 0, 1, 0.5]], "pillars": [[1.5, 0.5, 0.1]],
        "blocks": [{"polygon": [[0.5, 0.6], [0.7, 0.6], [0.6, 0.8]]}],
        "marks": [{"disc": [0.1, 0.9, 0.05]}, {"centre": [1.8, 0.2], "size": [0.1, 0.2], "angle": 90}],
        "starts": [[0.3, 0.3, 90], [1.7, 0.8]]})");
    EXPECT_EQ(a.name, "n");
    EXPECT_DOUBLE_EQ(a.width, 2);
    ASSERT_EQ(a.walls.size(), 1u + 3) << "no boundary: the wall and the triangle's edges";
    ASSERT_EQ(a.starts.size(), 2u);
    EXPECT_DOUBLE_EQ(a.starts[0].heading, std::numbers::pi / 2) << "degrees in the file, radians inside";
    EXPECT_DOUBLE_EQ(a.starts[1].heading, 0) << "the heading may be left out";
    EXPECT_TRUE(a.isDark({0.1, 0.9}));
    // Turned, the 0.1 by 0.2 rectangle around (1.8, 0.2) covers x 1.7 to 1.9 and y 0.15 to 0.25.
    // Unturned it would cover x 1.75 to 1.85 and y 0.1 to 0.3, so this point and the next would
    // both give the opposite answer if the angle were ignored.
    EXPECT_TRUE(a.isDark({1.71, 0.2})) << "turned by 90 degrees, the rectangle is 0.2 m along x";
    EXPECT_FALSE(a.isDark({1.8, 0.28}));
}

TEST(ArenaFile, BadArenasAreRefusedNamingWhatAndWhere)
{
    struct Case {
        std::string json;
        // Matched with find, so a case may leave out the end of a long message. The place, such as
        // "blocks[0].polygon[1]", should stay in it, as that is half of what is tested.
        std::string message; // a part of the refusal
    };
    // Several cases sit just past a limit. The block of 0.3 m around (0.5, 0.5) ends at y 0.65, so
    // a start at 0.66 has its centre outside but its body touching. 1e50 is a valid double and
    // reaches the range check, while 1e400 exceeds a double and fails in the JSON parser. The bow
    // tie turns both ways and is reported as not convex; the five-pointed star turns the same way
    // at each point, so only the check for crossing edges can refuse it.
    const Case cases[] = {
        // Syntax and shape.
        {"{", "parse error at line 1, column 2"},
        {"[]", "the arena: must be an object"},
        {R"({"size": [1, 1]})", "'starts' is missing"},
        {R"({"starts": [[0.2, 0.2]]})", "'size' is missing"},
        // Unknown keys, with the closest known one as a hint.
        {arenaWith(R"("pilars": [[0.5, 0.5, 0.1]])"), "unknown key 'pilars' (did you mean 'pillars'?)"},
        {arenaWith(R"("blocks": [{"centre": [0.5, 0.5], "size": [0.1, 0.1], "angel": 30}])"),
         "blocks[0]: unknown key 'angel' (did you mean 'angle'?)"},
        {arenaWith(R"("marks": [{"rect": {"center": [0.5, 0.5], "size": [0.1, 0.1]}}])"),
         "marks[0].rect: unknown key 'center' (did you mean 'centre'?)"},
        {arenaWith(R"("\u0007bell": 1)"), "unknown key '\\x07bell'"},
        // Wrong types name the field and its index.
        {arenaWith(R"("pillars": [[0.5, 0.5, 0.1], [0.5, 0.8, 0.1], [0.8, 0.8, 0.1], [0.8, 0.5, "big"]])"),
         "pillars[3]: radius must be a number, not string"},
        {arenaWith(R"("walls": [[0.5, 0.5, 0.8]])"),
         "walls[0]: must be [x1, y1, x2, y2] (4 numbers), not an array of 3"},
        {arenaWith(R"("boundary": 1)"), "boundary: must be true or false, not number"},
        {arenaWith(R"("name": 7)"), "name: must be a string, not number"},
        {arenaWith(R"("marks": {"disc": [0.5, 0.5, 0.1]})"), "marks: must be an array [...], not object"},
        {arenaWith(R"("blocks": [{"polygon": [[0.5, 0.5], [0.6, "x"], [0.5, 0.6]]}])"),
         "blocks[0].polygon[1]: y must be a number, not string"},
        {arenaWith("", R"([[0.2, 0.2, 0, 1]])"), "starts[0]: must be [x, y, heading] (2 to 3 numbers)"},
        // Starts that would put a robot inside something, outside, or on another robot.
        {arenaWith(R"("blocks": [{"centre": [0.5, 0.5], "size": [0.3, 0.3]}])", "[[0.5, 0.5]]"),
         "starts[0]: (0.5, 0.5) lies inside blocks[0]"},
        {arenaWith(R"("blocks": [{"centre": [0.5, 0.5], "size": [0.3, 0.3]}])", "[[0.5, 0.66]]"),
         "starts[0]: the robot at (0.5, 0.66) touches blocks[0]"},
        {arenaWith(R"("pillars": [[0.5, 0.5, 0.1]])", "[[0.2, 0.2], [0.5, 0.62]]"),
         "starts[1]: the robot at (0.5, 0.62) overlaps pillars[0]"},
        {arenaWith(R"("walls": [[0.5, 0, 0.5, 1]])", "[[0.51, 0.5]]"),
         "starts[0]: the robot at (0.51, 0.5) touches walls[0]"},
        {arenaWith("", "[[0.01, 0.5]]"), "starts[0]: the robot at (0.01, 0.5) does not fit inside the frame"},
        {arenaWith("", "[[1.5, 0.5]]"), "starts[0]: the robot at (1.5, 0.5) does not fit inside the frame"},
        {arenaWith("", "[[0.3, 0.3], [0.34, 0.3]]"),
         "starts[1]: the robot at (0.34, 0.3) overlaps the robot of starts[0]"},
        {arenaWith("", "[]"), "starts: needs one pose at least"},
        {arenaWith("", "[[0.2,0.2],[0.4,0.2],[0.6,0.2],[0.8,0.2],[0.2,0.8],[0.4,0.8],[0.6,0.8],[0.8,0.8],[0.5,0.5]]"),
         "starts: has 9 entries; at most 8"},
        {arenaWith("", "[[0.5, 0.5, 1e9]]"), "starts[0]: the heading 1e+09 must lie between -360 and 360 degrees"},
        // Sizes: zero, negative, tiny, huge.
        {arenaWith(R"("blocks": [{"centre": [0.5, 0.5], "size": [0, 0.1]}])"),
         "blocks[0]: the width must be at least 0.001 m, not 0"},
        {arenaWith(R"("blocks": [{"centre": [0.5, 0.5], "size": [0.1, -0.2]}])"),
         "blocks[0]: the height must be at least 0.001 m, not -0.2"},
        {arenaWith(R"("marks": [{"disc": [0.5, 0.5, 0]}])"), "marks[0]: the radius must be at least 0.001 m, not 0"},
        {arenaWith(R"("marks": [{"rect": {"centre": [0.5, 0.5], "size": [-1, 0.1]}}])"),
         "marks[0].rect: the width must be at least"},
        {arenaWith(R"("pillars": [[0.5, 0.5, 1e50]])"), "pillars[0]: the radius 1e+50 m exceeds 1 m"},
        {arenaWith(R"("pillars": [[0.5, 0.5, -0.1]])"), "pillars[0]: the radius must be at least 0.001 m"},
        {R"({"size": [1e-9, 1e-9], "starts": [[0, 0]]})", "size: the width 1e-09 m must lie between 0.1 and 1000 m"},
        {R"({"size": [1, 1e50], "starts": [[0.5, 0.5]]})", "size: the height 1e+50 m must lie between 0.1 and 1000 m"},
        {R"({"size": [1, 1e400], "starts": [[0.5, 0.5]]})", "number overflow parsing '1e400'"},
        {arenaWith(R"("walls": [[0.5, 0.5, 0.5, 0.5]])"), "walls[0]: a wall must be 0.001 m long at least"},
        // Coordinates outside the frame.
        {arenaWith(R"("walls": [[0.5, 0.5, 3, 0.5]])"),
         "walls[0]: the end (3, 0.5) lies outside the frame (0 to 1, 0 to 1 m)"},
        {arenaWith(R"("pillars": [[-1e300, 0.5, 0.1]])"),
         "pillars[0]: the centre (-1e+300, 0.5) lies outside the frame"},
        // Polygons: too few points, degenerate, concave, self-intersecting.
        {arenaWith(R"("blocks": [{"polygon": [[0.5, 0.5], [0.6, 0.5]]}])"),
         "blocks[0].polygon: a polygon needs three points at least, not 2"},
        {arenaWith(R"("blocks": [{"polygon": [[0.5, 0.5], [0.6, 0.5], [0.7, 0.5]]}])"),
         "blocks[0].polygon: point 1 lies in line"},
        {arenaWith(R"("blocks": [{"polygon": [[0.5, 0.5], [0.5, 0.5], [0.6, 0.6]]}])"),
         "blocks[0].polygon: the edge from point 0 is shorter than 0.001 m"},
        {arenaWith(R"("blocks": [{"polygon": [[0.4, 0.4], [0.8, 0.4], [0.6, 0.5], [0.8, 0.8], [0.4, 0.8]]}])"),
         "blocks[0].polygon: it is not convex (it turns the other way at point 2)"},
        {arenaWith(R"("marks": [{"polygon": [[0.4, 0.4], [0.8, 0.8], [0.8, 0.4], [0.4, 0.8]]}])"),
         "marks[0].polygon: it is not convex"},
        {arenaWith(R"("blocks": [{"polygon": [[0.5,0.9],[0.62,0.54],[0.31,0.76],[0.69,0.76],[0.38,0.54]]}])"),
         "blocks[0].polygon: it crosses itself"},
        {arenaWith(R"("marks": [{}])"), "marks[0]: needs a 'disc', a 'rect', a 'polygon' or a 'centre' and 'size'"},
        {arenaWith(R"("name": "a\u001b[2Jb")"), "name: contains a control character"},
    };
    // The trace prints the JSON of a failing case, as the table has no names or numbers to tell
    // the cases apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_NE(refusal(c.json).find(c.message), std::string::npos) << refusal(c.json);
    }
}

TEST(ArenaFile, AKeyGivenTwiceIsRefusedAtAnyDepthNamingWhere)
{
    const std::string block = R"({"centre": [0.5, 0.5], "size": [0.1, 0.1]})";
    // These messages are compared whole, unlike those of the table above, so nothing may follow or
    // precede them. Two good blocks come before the bad one to show that the index counts entries:
    // the repeat is in blocks[2].
    const std::pair<std::string, std::string> cases[] = {
        {R"({"size": [1, 1], "size": [2, 2], "starts": [[0.2, 0.2]]})", "key 'size' is given twice"},
        {arenaWith(R"("pillars": [], "pillars": [[0.5, 0.5, 0.1]])"), "key 'pillars' is given twice"},
        {arenaWith(R"("blocks": [)" + block + ", " + block +
                   R"(, {"centre": [0.7, 0.7], "size": [0.1, 0.1], "centre": [0.3, 0.3]}])"),
         "blocks[2]: key 'centre' is given twice"},
        {arenaWith(R"("marks": [{"rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1], "size": [0.2, 0.2]}}])"),
         "marks[0].rect: key 'size' is given twice"},
        // Found while the text is read: before an unknown key's refusal, inside it.
        {arenaWith(R"("extra": [[{"a": {"b": 1, "b": 2}}]])"), "extra[0][0].a: key 'b' is given twice"},
        {arenaWith(R"("\u001b]0;x": 1, "\u001b]0;x": 2)"), "key '\\x1b]0;x' is given twice"},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(refusal(json), message);
    }
    // The same key in two objects, and keys that differ only in case, are no repeat.
    EXPECT_NO_THROW(parseArena(arenaWith(R"("blocks": [)" + block + ", " + block + "]")));
    // arenaWith puts its own "name" before this "Name", so both are in one object. Getting the
    // unknown-key message shows that the check for repeats compares case and lets the pair
    // through.
    EXPECT_EQ(refusal(arenaWith(R"("Name": "x")")), "unknown key 'Name' (did you mean 'name'?)");
}

TEST(ArenaFile, ParseErrorsAreQuotedSafely)
{
    // The input holds an escape sequence and the byte 0xff, which is not valid UTF-8. A terminal
    // would act on the first if the message passed it on.
    const std::string message = refusal(std::string("{\"size\": \x1b[2J\xff}"));
    EXPECT_NE(message.find("parse error"), std::string::npos) << message;
    // Taken as unsigned char, bytes from 0x80 up compare as 128 to 255; as a signed char they
    // would be negative. Only printable ASCII passes, so a newline in the message would fail too.
    for (unsigned char c : message) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << message;
    // A megabyte of key, of broken string or of digits is cut in the message, not echoed whole.
    const std::string huge(1 << 20, 'k'), digits(1 << 20, '1');
    // Each case takes another route to a message: a well-formed key that is unknown, a string
    // broken by the control character 0x01, and a number of 1048576 digits, too large for a
    // double.
    const std::pair<std::string, std::string> cases[] = {
        {arenaWith("\"" + huge + "\": 1"), "unknown key 'kkk"},
        {"{\"" + huge + "\x01\": 1}", "last read: '\"kkk"},
        {"{\"size\": [1, " + digits + "]}", "number overflow parsing '111"},
    };
    for (const auto& [json, start] : cases) {
        const std::string refused = refusal(json);
        // The trace is cut as well, so that a message that did echo the whole input would not
        // flood the test log.
        SCOPED_TRACE(refused.substr(0, 300));
        EXPECT_LT(refused.size(), 500u);
        EXPECT_NE(refused.find(start), std::string::npos);
        EXPECT_NE(refused.find("..."), std::string::npos) << "the input is cut where the message says so";
    }
}

TEST(ArenaFile, LoadingNamesTheFileOrTheBuiltInArenas)
{
    EXPECT_EQ(loadArena("corridor").name, "corridor");
    try {
        loadArena("/nonexistent/arena.json");
        // Reached only if loadArena returns. ADD_FAILURE records the failure without throwing, so
        // the handler below is not involved.
        ADD_FAILURE() << "accepted";
    } catch (const ArenaError& e) {
        // The message lists the built-in arenas in order, so adding, renaming or reordering one
        // means changing this text.
        EXPECT_STREQ(e.what(), "'/nonexistent/arena.json' is neither a built-in arena (pillars, corridor, square) "
                               "nor a readable file: No such file or directory");
    }
    try {
        // A folder exists and may even open as a stream on Linux, failing only when it is read. It
        // therefore needs its own message, not the one for a name that does not exist.
        loadArena(ARENA_DIR);
        ADD_FAILURE() << "a folder was accepted";
    } catch (const ArenaError& e) {
        EXPECT_EQ(std::string(e.what()), ARENA_DIR ": cannot read it: Is a directory");
    }
    EXPECT_THROW(builtinArena("nowhere"), ArenaError);
}

TEST(ArenaFile, ABuiltInNameThatIsAlsoAFileHereIsRefused)
{
    const testsupport::TemporaryFolder folder("arena_test");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the checks. Later tests and relative paths would otherwise depend on this one.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // loadArena looks for it.
    std::ofstream("corridor") << arenaWith("");
    std::string message;
    // The message is only stored here and compared once the directory is restored. If nothing is
    // thrown it stays empty, and the comparison fails.
    try {
        loadArena("corridor");
    } catch (const ArenaError& e) {
        message = e.what();
    }
    // The slash makes it a path and no longer a built-in name, so the same file that caused the
    // refusal now loads. Its name is "t", the default of arenaWith, which tells it from the
    // built-in "corridor".
    const Arena file = loadArena("./corridor");
    std::filesystem::current_path(previous);
    EXPECT_EQ(message, "'corridor' is a built-in arena and also a file in this folder: write ./corridor for the file, "
                       "or rename the file to use the built-in arena");
    EXPECT_EQ(file.name, "t") << "./corridor is the file";
    EXPECT_EQ(loadArena("corridor").name, "corridor") << "with no such file, the built-in arena";
}

TEST(ArenaFile, FewerStartsThanRobotsAreRefused)
{
    const Arena two = parseArena(arenaWith("", "[[0.2, 0.2], [0.8, 0.8]]"));
    // Exactly as many starts as robots is enough; one robot more is refused below.
    EXPECT_NO_THROW(requireStarts(two, 2));
    try {
        requireStarts(two, 3);
        ADD_FAILURE() << "accepted";
    } catch (const ArenaError& e) {
        EXPECT_STREQ(e.what(), "arena 't' has 2 starting poses: 3 robots need 3 (one per robot in 'starts')");
    }
}

TEST(ArenaFile, RegionsAreReadAndBadOnesRefused)
{
    // The slot covers x 0.45 to 0.55 and y 0 to 0.4. The L is a strip from y 0.5 to 0.6 with an
    // arm at x 0.9 to 1 going up to y 1. Unlike blocks and marks, a region may be concave, and its
    // points may lie on the frame itself.
    const Arena a = parseArena(arenaWith(R"("regions": [
        {"name": "slot", "kind": "trap", "rect": {"centre": [0.5, 0.2], "size": [0.1, 0.4]}},
        {"name": "L", "kind": "room", "polygon": [[0, 0.5], [1, 0.5], [1, 1], [0.9, 1], [0.9, 0.6], [0, 0.6]]}])"));
    ASSERT_EQ(a.regions.size(), 2u);
    EXPECT_EQ(a.regions[0].kind, Region::Kind::trap);
    EXPECT_TRUE(a.regions[0].contains({0.52, 0.05}));
    // Only 0.01 m past the slot's edge at x 0.55, so a test by rough distance from the centre
    // would not do.
    EXPECT_FALSE(a.regions[0].contains({0.56, 0.05}));
    EXPECT_EQ(a.regions[1].kind, Region::Kind::room);
    EXPECT_TRUE(a.regions[1].contains({0.95, 0.9})) << "a concave outline holds its arm";
    // The point is inside the box around the L but above its strip, so a bounding-box test would
    // wrongly hold it.
    EXPECT_FALSE(a.regions[1].contains({0.5, 0.8})) << "and not the notch";

    // A region needs a name, a kind and exactly one outline: none and both are refused with the
    // same message. Names must be unique across kinds, as the trap and the room both called "a"
    // show. In the polygon case the index names the point, polygon[1], and not just the region.
    const std::pair<std::string, std::string> cases[] = {
        {R"("regions": [{"name": "a", "kind": "trap"}])", "regions[0]: needs a 'rect' or a 'polygon'"},
        {R"("regions": [{"name": "a", "kind": "exit", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]}}])",
         "regions[0].kind: must be \"trap\""},
        {R"("regions": [{"kind": "trap", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]}}])",
         "regions[0]: 'name' is missing"},
        {R"("regions": [{"name": "a b", "kind": "trap", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]}}])",
         "regions[0].name: must be 1 to 40 letters"},
        {R"("regions": [{"name": "a", "kind": "trap", "polygon": [[0.5, 0.5], [2, 0.5], [0.5, 0.6]]}])",
         "regions[0].polygon[1]: the point (2, 0.5) lies outside the frame"},
        {R"("regions": [{"name": "a", "kind": "trap", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]},
                         "polygon": [[0.5, 0.5], [0.6, 0.5], [0.5, 0.6]]}])",
         "regions[0]: needs a 'rect' or a 'polygon' (one of them)"},
        {R"("regions": [{"name": "a", "kind": "trap", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]}},
                        {"name": "a", "kind": "room", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]}}])",
         "regions[1]: the name 'a' is taken by regions[0]"},
        {R"("regions": [{"name": "a", "kind": "trap", "rect": {"centre": [0.5, 0.5], "size": [0.1, 0.1]}, "kinds": 1}])",
         "regions[0]: unknown key 'kinds' (did you mean 'kind'?)"},
    };
    for (const auto& [field, message] : cases) {
        SCOPED_TRACE(field);
        // The field starts with "regions", so arenaWith supplies the arena's own name, and 'name'
        // is missing can only refer to the region.
        EXPECT_NE(refusal(arenaWith(field)).find(message), std::string::npos) << refusal(arenaWith(field));
    }
}

} // namespace
} // namespace sim
