// SPDX-License-Identifier: MIT
// --watch as a person sees it: proxsteer in a tmux pane against the emulated base station, the pane read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <unistd.h>

#include "e2e.h"

namespace e2e {
namespace {

using station::RunResult;

// The output of a shell command, or "" when it fails.
std::string output(const std::string& command)
{
    std::string text;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    std::array<char, 4096> chunk {};
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), got);
    pclose(pipe);
    return text;
}

// `text` as one word for the shell, whatever it holds (a build folder may have spaces in its path).
std::string shellWord(const std::string& text)
{
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// A tmux server of its own, with one 100 x 30 pane running a plain shell.
class Pane {
public:
    // A server name of its own per pane: a new server on the name of one just killed may fail to start.
    explicit Pane(int columns = 100, int rows = 30)
        : socket_("proxsteer-watch-" + std::to_string(getpid()) + "-" + std::to_string(++made))
    {
        ok_ = std::system((tmux() + " new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                           " 'env PS1=\"$ \" bash --norc --noprofile'")
                              .c_str()) == 0;
    }
    ~Pane() { std::system((tmux() + " kill-server 2>/dev/null").c_str()); }
    bool ok() const { return ok_; }
    void type(const std::string& keys) const
    {
        std::system((tmux() + " send-keys -l " + shellWord(keys)).c_str());
        std::system((tmux() + " send-keys Enter").c_str());
    }
    void press(const std::string& key) const { std::system((tmux() + " send-keys " + key).c_str()); }
    std::string screen() const { return output(tmux() + " capture-pane -p"); }
    // The window and its one pane take the new size; the program gets SIGWINCH.
    bool resize(int columns, int rows) const
    {
        return std::system(
                   (tmux() + " resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows)).c_str()) ==
               0;
    }
    std::string panePid() const { return output(tmux() + " display -p '#{pane_pid}'"); }
    // Waits up to `limit` for `text` on the screen; returns the screen as last seen.
    std::string waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string now = screen();
        while (now.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = screen();
        }
        return now;
    }

private:
    std::string tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }
    static inline int made = 0;
    std::string socket_;
    bool ok_ = false;
};

bool haveTmux()
{
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// proxsteer-station handing the pane's terminal to proxsteer --watch, answering from `script`.
std::string stationCommand(const std::string& script, const std::string& options, const std::string& station = "")
{
    const std::string program = Launch::defaults().argv.at(0);
    return shellWord(PROXSTEER_STATION) + " --terminal " + station + " --script " + shellWord(script) +
           " --seconds 30 --log /dev/null -- " + shellWord(program) + " --watch " + options + "; echo \"status $?\"";
}

// A script file of this test process's own, so that two runs of the suite at once do not share it.
std::string writeScript(const std::string& name, const std::string& text)
{
    const std::string path = testing::TempDir() + "proxsteer-watch-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(Watch, IsRefusedWhenStandardOutputIsNoTerminal)
{
    Launch how;
    how.options.argv.push_back("--watch");
    const RunResult result = run(how, scripted({}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
    EXPECT_EQ(result.out,
              "proxsteer: --watch needs a terminal on standard output; run it from a terminal, or without --watch\n");
    EXPECT_EQ(result.claims, 0);
    EXPECT_EQ(result.packetCount, 0u);
}

TEST(Watch, ShowsReadingsSpeedsAndLinkFaultsAndGivesTheTerminalBackOnCtrlC)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane;
    ASSERT_TRUE(pane.ok());
    // 300 straight ahead and 64 front-left for robot 0; one time-out, one short reply, one stall on the way.
    const std::string script =
        writeScript("watch.txt", "reply 03 2c 01 10 00 00 00 00 00 00 00 00 00 40 00 07\n"
                                 "reply 04 05 00 84 03 8e 03 90 03 8c 03 10 00 4b 00 00\n"
                                 "reply 06 10 0e 8a 01 91 01 a0 01 7b 01 e8 03 36 10 00\n"
                                 "timeout\n"
                                 "short 03 ff\n"
                                 "stall\n"
                                 "default reply 05 34 0e 34 0e 34 0e 34 0e 34 0e 34 0e 34 0e 05\n");
    pane.type(stationCommand(script, "--each --addresses 0C80,0C81,0C82"));
    // The time-out takes 5 s; the view shows it once it is over.
    std::string view = pane.waitFor("time-outs 1", std::chrono::seconds(15));
    EXPECT_NE(view.find("proxsteer --watch  each robot on its own sensors"), std::string::npos) << view;
    EXPECT_NE(view.find("prox  0 [#.....]   300"), std::string::npos) << view;
    EXPECT_NE(view.find("7 [......]    64"), std::string::npos) << view;
    EXPECT_NE(view.find("ground 900 910 912 908   acc x 16 y 75 z 1000"), std::string::npos) << view;
    // The view is drawn four times a second whatever the loop does: the group after the time-out may be in already.
    EXPECT_TRUE(view.find("group 6 ") != std::string::npos || view.find("group 5 ") != std::string::npos)
        << "the last group before the time-out, or the one after it\n"
        << view;
    // 300 ahead, 16 front-right, 64 front-left: right 30 - (150 + 64) / 10 = 9, left 30 - (150 + 16) / 10 = 14.
    EXPECT_NE(view.find("robot 0 0C80  sent right  +9 left +14"), std::string::npos) << view;
    EXPECT_NE(view.find("robot 1 0C81  sent right +30 left +30  no group yet"), std::string::npos) << view;
    EXPECT_NE(view.find("robot 3 0000  sent right  +0 left  +0  no address: block drives nothing"), std::string::npos)
        << view;
    view = pane.waitFor("sel 5");
    EXPECT_NE(view.find("batt 4150 sel 5"), std::string::npos) << view;
    EXPECT_NE(view.find("group 5 0.0 s ago"), std::string::npos) << view;
    EXPECT_NE(view.find("errors: time-outs 1  stalls 1  short replies 1  send 0  device gone 0  other 0"),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("bulk read error -9"), std::string::npos) << "the line area\n" << view;
    EXPECT_EQ(view.find("$ "), std::string::npos) << "nothing scribbles over the view\n" << view;

    pane.press("C-c");
    view = pane.waitFor("status 0");
    EXPECT_NE(view.find("status 0"), std::string::npos) << view;
    EXPECT_EQ(view.find("proxsteer --watch  each"), std::string::npos) << "the shell's screen is back\n" << view;
    // The terminal echoes and reads lines again.
    pane.type("echo typed-$((40 + 2))");
    view = pane.waitFor("typed-42\n");
    EXPECT_NE(view.find("$ echo typed-$((40 + 2))\ntyped-42"), std::string::npos) << view;
}

// Distinct readings for every field the view shows, per robot (0 to 3).
struct Shown {
    static int prox(int robot, int n) { return 200 * robot + 20 * n + 7; }
    static int ground(int robot, int n) { return 1000 + 100 * robot + 10 * n + 1; }
    static int accX(int robot) { return -(300 + robot); }
    static int accY(int robot) { return 400 + robot; }
    static int accZ(int robot) { return -(600 + robot); }
    static int battery(int robot) { return 4000 + robot; }
    static int selector(int robot) { return 10 + robot; }
};

// Robot `robot`'s 16-byte group of `type` (3 to 6) with the readings above, as script hex.
std::string groupHex(int robot, int type)
{
    std::array<int, 16> b {};
    b[0] = type;
    auto put = [&](int offset, int value) {
        b[offset] = value & 0xFF;
        b[offset + 1] = (value >> 8) & 0xFF;
    };
    const int sevenOfEight[] = {0, 1, 2, 3, 5, 6, 7}; // at offsets 1, 3, ... 13
    switch (type) {
    case 3:
        for (int k = 0; k < 7; ++k) put(1 + 2 * k, Shown::prox(robot, sevenOfEight[k]));
        break;
    case 4:
        put(1, Shown::prox(robot, 4));
        for (int n = 0; n < 4; ++n) put(3 + 2 * n, Shown::ground(robot, n));
        put(11, Shown::accX(robot));
        put(13, Shown::accY(robot));
        break;
    case 5: b[15] = Shown::selector(robot); break;
    default:
        put(11, Shown::accZ(robot));
        put(13, Shown::battery(robot));
        break;
    }
    std::string hex;
    char pair[4];
    for (int v : b) {
        std::snprintf(pair, sizeof pair, "%02x ", v);
        hex += pair;
    }
    return hex;
}

// A proximity bar and reading as the view draws them (full at 1200).
std::string bar(int reading)
{
    const int filled = std::min(reading, 1200) * 6 / 1200;
    char number[16];
    std::snprintf(number, sizeof number, "%6d", reading);
    return "[" + std::string(filled, '#') + std::string(6 - filled, '.') + "]" + number;
}

// The screen's rows.
std::vector<std::string> rowsOf(const std::string& view)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < view.size(); at = end + 1) {
        end = view.find('\n', at);
        if (end == std::string::npos) end = view.size();
        lines.push_back(view.substr(at, end - at));
    }
    return lines;
}

// Four replies: robot k's group of type 3 + (n + k) % 4 in reply n (for `robots` robots), then replies without
// sensor data, which leave the readings as they are.
std::string fieldsScript(int robots)
{
    std::string text;
    for (int n = 0; n < 4; ++n) {
        text += "reply ";
        for (int robot = 0; robot < robots; ++robot) text += groupHex(robot, 3 + (n + robot) % 4);
        text += "\n";
    }
    return text + "default reply 02\n";
}

// The full layout: every field of the first `robots` robots in its place, from the rows that follow each panel's
// first.
void expectFullPanels(const std::string& view, int robots)
{
    const std::vector<std::string> lines = rowsOf(view);
    for (int robot = 0; robot < robots; ++robot) {
        SCOPED_TRACE(testing::Message() << "robot " << robot);
        const auto panel = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("robot " + std::to_string(robot) + " ", 0) == 0;
        });
        ASSERT_TRUE(panel != lines.end() && lines.end() - panel > 3) << view;
        EXPECT_NE(panel->find("batt " + std::to_string(Shown::battery(robot)) + " sel " +
                              std::to_string(Shown::selector(robot))),
                  std::string::npos)
            << *panel;
        for (int n = 0; n < 8; ++n) {
            const std::string& row = panel[1 + n / 4];
            EXPECT_NE(row.find(std::to_string(n) + " " + bar(Shown::prox(robot, n))), std::string::npos)
                << "prox " << n << ": " << row;
        }
        char ground[128];
        std::snprintf(ground, sizeof ground, "ground %d %d %d %d   acc x %d y %d z %d", Shown::ground(robot, 0),
                      Shown::ground(robot, 1), Shown::ground(robot, 2), Shown::ground(robot, 3), Shown::accX(robot),
                      Shown::accY(robot), Shown::accZ(robot));
        EXPECT_EQ(panel[3], ground);
    }
}

TEST(Watch, EveryShownFieldOfEveryRobotInItsPlace)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    for (const bool each : {false, true}) {
        SCOPED_TRACE(each ? "--each" : "robot 0 only");
        Pane pane;
        ASSERT_TRUE(pane.ok());
        // Without --each robot 0's groups only.
        pane.type(stationCommand(writeScript(each ? "fields-each.txt" : "fields.txt", fieldsScript(each ? 4 : 1)),
                                 each ? "--each" : ""));
        expectFullPanels(pane.waitFor("batt 4000 sel 10"), each ? 4 : 1);
        pane.press("C-c");
        EXPECT_NE(pane.waitFor("status 0").find("status 0"), std::string::npos);
    }
}

// The compact layout at 40 x 12 with --each --unstick: every robot's two rows in their places, nothing carried over a row's
// end.
void expectCompactPanels(const std::string& view)
{
    const std::vector<std::string> rows = rowsOf(view);
    ASSERT_GE(rows.size(), 12u) << view;
    EXPECT_EQ(rows[0], "proxsteer --watch each unstick") << "the hint left out where it would be cut";
    EXPECT_EQ(rows[1].rfind("link ", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find(" packets  up "), std::string::npos) << rows[1];
    EXPECT_EQ(rows[2], "errors 0");
    for (int robot = 0; robot < 4; ++robot) {
        SCOPED_TRACE(testing::Message() << "robot " << robot);
        const std::string& head = rows[3 + 2 * robot];
        const std::string tail =
            " bat " + std::to_string(Shown::battery(robot)) + " sel " + std::to_string(Shown::selector(robot));
        EXPECT_EQ(head.rfind(std::to_string(robot) + " 0C8" + std::to_string(robot) + " R", 0), 0u) << head;
        EXPECT_NE(head.find(" L"), std::string::npos) << head;
        EXPECT_NE(head.find(" g"), std::string::npos) << head;
        EXPECT_TRUE(head.size() >= tail.size() && head.compare(head.size() - tail.size(), tail.size(), tail) == 0)
            << head;
        char prox[64];
        std::snprintf(prox, sizeof prox, "%4d %4d %4d %4d %4d %4d %4d %4d", Shown::prox(robot, 0),
                      Shown::prox(robot, 1), Shown::prox(robot, 2), Shown::prox(robot, 3), Shown::prox(robot, 4),
                      Shown::prox(robot, 5), Shown::prox(robot, 6), Shown::prox(robot, 7));
        EXPECT_EQ(rows[4 + 2 * robot], prox);
    }
    EXPECT_EQ(rows[11].rfind("lines: ", 0), 0u) << rows[11];
}

TEST(Watch, FitsFortyByTwelveEightyByTwentyFourAndLargerAndFollowsResizes)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane(80, 24);
    ASSERT_TRUE(pane.ok());
    pane.type(stationCommand(writeScript("sizes.txt", fieldsScript(4)), "--each --unstick"));
    std::string view = pane.waitFor("batt 4003 sel 13");
    SCOPED_TRACE("80 x 24");
    expectFullPanels(view, 4);
    std::vector<std::string> rows = rowsOf(view);
    ASSERT_GE(rows.size(), 20u) << view;
    // The title whole, the hint on the link's row.
    const std::string title = "proxsteer --watch  each robot on its own sensors, unstick  up ";
    EXPECT_EQ(rows[0].rfind(title, 0), 0u) << rows[0];
    EXPECT_EQ(rows[0].substr(rows[0].size() - 2), " s") << rows[0];
    EXPECT_EQ(rows[1].substr(rows[1].size() - 27), "  (Ctrl-C stops the robots)") << rows[1];
    EXPECT_EQ(rows[2], "errors: time-outs 0  stalls 0  short replies 0  send 0  device gone 0  other 0");
    EXPECT_EQ(rows[19].rfind("lines: ", 0), 0u) << rows[19];

    ASSERT_TRUE(pane.resize(120, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    {
        SCOPED_TRACE("120 x 40");
        view = pane.screen();
        expectFullPanels(view, 4);
        EXPECT_EQ(rowsOf(view)[0].rfind(title, 0), 0u) << view;
    }

    ASSERT_TRUE(pane.resize(40, 12));
    {
        SCOPED_TRACE("40 x 12");
        expectCompactPanels(pane.waitFor("bat 4003 sel 13"));
    }

    ASSERT_TRUE(pane.resize(30, 10));
    {
        SCOPED_TRACE("30 x 10");
        rows = rowsOf(pane.waitFor("terminal too small"));
        ASSERT_GE(rows.size(), 3u);
        EXPECT_EQ(rows[0], "terminal too small: 30 x 10,");
        EXPECT_EQ(rows[1], "needs at least 40 x 12");
        EXPECT_EQ(rows[2], "");
    }

    ASSERT_TRUE(pane.resize(80, 24));
    {
        SCOPED_TRACE("80 x 24 again");
        view = pane.waitFor("batt 4003 sel 13");
        expectFullPanels(view, 4);
        EXPECT_EQ(view.find("terminal too small"), std::string::npos) << view;
    }
    pane.press("C-c");
    EXPECT_NE(pane.waitFor("status 0").find("status 0"), std::string::npos);
}

// The packet lines of a station's log so far: written line by line to a temporary file beside it, .LOG.XXXXXX,
// renamed to LOG at the end.
std::vector<std::string> packetLines(const std::string& log)
{
    const std::filesystem::path path(log);
    std::filesystem::path now = path;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error))
        if (entry.path().filename().string().rfind("." + path.filename().string() + ".", 0) == 0) now = entry.path();
    std::ifstream in(now);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#", 0) == 0) lines.push_back(line);
    return lines;
}

// The first process named `name` among the descendants of `pid`, or 0.
int descendantNamed(int pid, const std::string& name)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child;
    while (children >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) return child;
        if (const int found = descendantNamed(child, name)) return found;
    }
    return 0;
}

TEST(Watch, CtrlZGivesTheTerminalBackAfterTheStopPacketAndSigcontRedrawsTheView)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane;
    ASSERT_TRUE(pane.ok());
    const std::string log = testing::TempDir() + "proxsteer-watch-" + std::to_string(getpid()) + "-pause.log";
    const std::string script = writeScript("pause.txt", "default reply 03\n");
    std::string command = stationCommand(script, "");
    command.replace(command.find("--log /dev/null"), 15, "--log " + shellWord(log));
    pane.type(command);
    std::string view = pane.waitFor("proxsteer --watch  all robots");
    ASSERT_NE(view.find("proxsteer --watch  all robots"), std::string::npos) << view;
    const int program = descendantNamed(std::stoi(pane.panePid()), "proxsteer");
    ASSERT_GT(program, 0);

    pane.press("C-z");
    for (int n = 0; n < 100 && view.find("proxsteer --watch") != std::string::npos; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        view = pane.screen();
    }
    EXPECT_EQ(view.find("proxsteer --watch"), std::string::npos) << "the terminal's own screen is back\n" << view;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string state;
    std::getline(stat, state);
    EXPECT_NE(state.find(") T "), std::string::npos) << state;
    // The packet log so far: the last packet stops every robot.
    const std::vector<std::string> lines = packetLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("right 80(+0) left 80(+0) | 0c81"), std::string::npos) << lines.back();

    // The station stopped with its program, as the shell's job: the shell has the terminal back and takes fg.
    view = pane.waitFor("Stopped");
    EXPECT_NE(view.find("Stopped"), std::string::npos) << "the shell does not see its job stopped\n" << view;
    pane.type("fg");
    view = pane.waitFor("proxsteer --watch  all robots");
    EXPECT_NE(view.find("proxsteer --watch  all robots"), std::string::npos) << "the view is back\n" << view;
    pane.press("C-c");
    // After fg the shell does not run the rest of the command line again: the station's last line says it (a line
    // the pane may wrap before "with").
    view = pane.waitFor("with exit status 0");
    EXPECT_NE(view.find("with exit status 0"), std::string::npos) << view;
    std::remove(log.c_str());
}

TEST(Watch, ATerminalStoppedWithCtrlSHoldsUpNeitherThePacketsNorTheStop)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane;
    ASSERT_TRUE(pane.ok());
    const std::string log = testing::TempDir() + "proxsteer-watch-" + std::to_string(getpid()) + "-ctrl-s.log";
    const std::string script = writeScript("ctrl-s.txt", "default reply 03 2c 01\n");
    std::string command = stationCommand(script, "");
    command.replace(command.find("--log /dev/null"), 15, "--log " + shellWord(log));
    pane.type(command);
    ASSERT_NE(pane.waitFor("proxsteer --watch  all robots").find("proxsteer --watch  all robots"), std::string::npos);
    const int program = descendantNamed(std::stoi(pane.panePid()), "proxsteer");
    ASSERT_GT(program, 0);

    pane.press("C-s"); // the terminal takes no more output: the view's drawing blocks
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t before = packetLines(log).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t after = packetLines(log).size();
    EXPECT_GT(after, before + 300) << "packets in the second after 1.5 s of a stopped terminal";

    const auto signalled = std::chrono::steady_clock::now();
    kill(program, SIGTERM);
    std::vector<std::string> lines = packetLines(log);
    while ((lines.empty() || lines.back().find("right 80(+0) left 80(+0) | 0c81") == std::string::npos) &&
           std::chrono::steady_clock::now() - signalled < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lines = packetLines(log);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("right 80(+0) left 80(+0) | 0c81"), std::string::npos) << lines.back();
    // Seen from here, through the log: the stop packet itself comes within a millisecond or so (see Evidence).
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(250));
    pane.press("C-q");
    EXPECT_NE(pane.waitFor("status 0").find("status 0"), std::string::npos);
    std::remove(log.c_str());
}

TEST(Watch, AnUnpluggedStationEndsTheViewAndItsLastLinesReachTheTerminal)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane;
    ASSERT_TRUE(pane.ok());
    const std::string script = writeScript("unplug.txt", "repeat 3000 reply 03 2c 01\nunplug\n");
    pane.type(stationCommand(script, ""));
    std::string view = pane.waitFor("status 255");
    EXPECT_NE(view.find("base station disconnected\n"), std::string::npos) << view;
    EXPECT_NE(view.find("status 255"), std::string::npos) << view;
    EXPECT_EQ(view.find("proxsteer --watch  all robots"), std::string::npos) << view;
}

TEST(Watch, NoBaseStationEndsTheViewAndItsMessageReachesTheTerminal)
{
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane;
    ASSERT_TRUE(pane.ok());
    const std::string script = writeScript("absent.txt", "default reply 03\n");
    pane.type(stationCommand(script, "", "--absent"));
    std::string view = pane.waitFor("status 255");
    EXPECT_NE(view.find("Could not find/open device\n"), std::string::npos) << view;
    EXPECT_EQ(view.find("proxsteer --watch  all robots"), std::string::npos) << view;
    pane.type("echo typed-$((40 + 2))");
    view = pane.waitFor("typed-42\n");
    EXPECT_NE(view.find("$ echo typed-$((40 + 2))\ntyped-42"), std::string::npos) << "the terminal echoes\n" << view;
}

} // namespace
} // namespace e2e
