// SPDX-License-Identifier: MIT
// The ioctl server against a program of the test's own that speaks the preload's side of the socket: it sends a
// request and answers the server's reads and writes from its own memory, as umockdev's preload does.
#include "ioctl_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using station::UniqueFd;
using station::detail::ClientMemory;
using station::detail::IoctlClient;
using station::detail::IoctlServer;
using station::detail::MemoryPtr;

constexpr unsigned long addOne = 0x1234; // the test's request: the word its argument points to, plus one
const std::string node = "/dev/bus/usb/001/002";

struct Words {
    unsigned long word, first, second;
};

constexpr const char* preloadName = "libumockdev-preload.so.0";

bool preloadInstalled()
{
    void* handle = dlopen(preloadName, RTLD_LAZY | RTLD_LOCAL);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Runs `argv` with the preload and UMOCKDEV_DIR=root; its standard output and error in `out`, its exit status
// returned (128 + N for signal N).
int runPreloaded(const std::vector<std::string>& args, const std::string& root, std::string& out)
{
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe[1], 1);
        dup2(pipe[1], 2);
        setenv("LD_PRELOAD", preloadName, 1);
        setenv("UMOCKDEV_DIR", root.c_str(), 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1); // the preload comes before a sanitizer's runtime
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe[1]);
    char chunk[4096];
    for (ssize_t n; (n = read(pipe[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    close(pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One open handle of the node, as the preload holds it.
class FakeProgram {
public:
    explicit FakeProgram(const std::string& socketPath)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        socket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << socketPath << ": " << std::strerror(errno);
    }
    // The ioctl: the request, then the server's words until it is done. Returns the result; errno in `error`.
    long ioctl(unsigned long request, void* argument, int& error)
    {
        return call({1, request, reinterpret_cast<unsigned long>(argument)}, error);
    }
    // Any request: an ioctl (1), a read(2) of the node (7, address and length) or a write(2) (8).
    long call(const Words& request, int& error)
    {
        send(request);
        for (Words w {}; receive(&w, sizeof w);) {
            if (w.word == 3) {
                error = static_cast<int>(w.second);
                return static_cast<long>(w.first);
            }
            if (w.word == 5) {
                ++reads;
                ::send(socket_.get(), reinterpret_cast<void*>(w.first), w.second, MSG_NOSIGNAL);
            } else if (w.word == 6) {
                receive(reinterpret_cast<void*>(w.first), w.second);
            } else {
                ADD_FAILURE() << "the server sent word " << w.word;
                break;
            }
        }
        error = -1;
        return -999; // the connection ended
    }
    void send(const Words& w) { ::send(socket_.get(), &w, sizeof w, MSG_NOSIGNAL); }
    void close() { socket_.reset(); }
    void awaitWords()
    {
        Words w {};
        EXPECT_TRUE(receive(&w, sizeof w));
    }
    int reads = 0; // the server's reads of the program's memory

private:
    bool receive(void* into, size_t length)
    {
        return recv(socket_.get(), into, length, MSG_WAITALL) == static_cast<ssize_t>(length);
    }
    UniqueFd socket_;
};

// The server on a socket in a folder of its own, with a handler that adds one and a log of what it saw.
struct Served {
    testsupport::TemporaryFolder folder {"ioctl-server-test"};
    std::string socketPath = folder.path().string() + "/ioctl" + node;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen; // "request N from H", "closed H", "timer"
    std::vector<IoctlClient*> handles;
    bool readFailed = false;
    IoctlServer server;

    explicit Served(std::chrono::milliseconds readTimeout = station::detail::handleReadTimeout)
        : server([this](IoctlClient& c) { request(c); }, [this](IoctlClient& c) { note("closed " + forget(c)); },
                 [this] { note("timer"); }, readTimeout)
    {
        server.listen(node, socketPath);
    }
    std::string name(IoctlClient& c)
    {
        std::lock_guard lock(mutex);
        const auto at = std::find(handles.begin(), handles.end(), &c);
        if (at != handles.end()) return std::to_string(at - handles.begin());
        handles.push_back(&c);
        return std::to_string(handles.size() - 1);
    }
    // A closed handle's name; a later handle at its address is another.
    std::string forget(IoctlClient& c)
    {
        const std::string n = name(c);
        std::lock_guard lock(mutex);
        handles[std::stoul(n)] = nullptr;
        return n;
    }
    void note(const std::string& what)
    {
        std::lock_guard lock(mutex);
        seen.push_back(what);
        changed.notify_all();
    }
    void request(IoctlClient& c)
    {
        note("request " + std::to_string(c.request()) + " from " + name(c));
        if (c.request() != addOne) return; // left unanswered: the server answers ENOTTY
        const MemoryPtr word = c.read(c.argument(), sizeof(unsigned));
        if (!word) {
            readFailed = true;
            return;
        }
        unsigned value = 0;
        std::memcpy(&value, word->data(), sizeof value);
        ++value;
        std::memcpy(word->data(), &value, sizeof value);
        c.complete(static_cast<long>(value), 0, {word.get()});
    }
    bool waitFor(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    }
};

TEST(IoctlServer, ARequestReadsWhatItNeedsAndWritesBackWithItsResult)
{
    Served s;
    FakeProgram program(s.socketPath);
    unsigned word = 41;
    int error = 0;
    EXPECT_EQ(program.ioctl(addOne, &word, error), 42);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(word, 42u) << "the write-back reaches the program's memory before the ioctl returns";
    EXPECT_EQ(program.reads, 1);
    // A request the handler leaves unanswered is not supported; a read(2) on the node is the preload's own to make.
    EXPECT_EQ(program.ioctl(0x99, nullptr, error), -1);
    EXPECT_EQ(error, ENOTTY);
    char bytes[8];
    EXPECT_EQ(program.call({7, reinterpret_cast<unsigned long>(bytes), sizeof bytes}, error), -100);
    EXPECT_EQ(program.reads, 1);
}

TEST(IoctlServer, AClosedHandleEndsBeforeALaterRequestOfAnother)
{
    Served s;
    FakeProgram first(s.socketPath), second(s.socketPath);
    unsigned word = 0;
    int error = 0;
    first.ioctl(addOne, &word, error);
    second.ioctl(addOne, &word, error);
    first.close();
    second.ioctl(addOne, &word, error);
    ASSERT_TRUE(s.waitFor(4));
    const std::vector<std::string> expected = {"request 4660 from 0", "request 4660 from 1", "closed 0",
                                               "request 4660 from 1"};
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.seen, expected);
}

TEST(IoctlServer, AProgramGoneInTheMiddleOfARequestEndsItsHandleAndTheTimerComes)
{
    Served s;
    {
        FakeProgram program(s.socketPath);
        program.send({1, addOne, 0x1000});
        program.awaitWords(); // the server's read, left unanswered: the program is gone
    }
    ASSERT_TRUE(s.waitFor(2));
    EXPECT_TRUE(s.readFailed);
    s.server.wakeAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    ASSERT_TRUE(s.waitFor(3));
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.seen, (std::vector<std::string> {"request 4660 from 0", "closed 0", "timer"}));
}

// The same server against umockdev's own preload, as installed: the words it sends and the answers it takes are
// the preload's, not a copy of the server's constants, so a preload that speaks otherwise fails here (it aborts
// the client on a word it does not know). Skipped where the preload is not installed.
TEST(IoctlServer, TheInstalledPreloadSpeaksTheProtocolTheServerAnswers)
{
    if (!preloadInstalled()) GTEST_SKIP() << "umockdev's preload (" << preloadName << ") is not installed";
    Served s;
    const std::string root = s.folder.path().string();
    std::filesystem::create_directories(root + "/dev/bus/usb/001");
    std::ofstream(root + node) << "node";
    std::string out;
    const int status = runPreloaded({PRELOAD_CLIENT, node}, root, out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ioctl 42 0 42\nread 4 node\n")
        << "the ioctl answered through the socket, the read left to the preload (the node's own bytes)";
    ASSERT_TRUE(s.waitFor(2));
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.seen, (std::vector<std::string> {"request 4660 from 0", "closed 0"}));
}

// A program that stops in the middle of a request (here: it never sends the memory the server asked for) holds up the
// device's other handles only until the time-out: then its handle ends and the next request is answered.
TEST(IoctlServer, AHandleThatGoesQuietInTheMiddleOfARequestEndsAfterTheTimeOut)
{
    constexpr auto timeout = std::chrono::milliseconds(200);
    Served s(timeout);
    FakeProgram stopped(s.socketPath), other(s.socketPath);
    stopped.send({1, addOne, 0x1000});
    stopped.awaitWords(); // the server's read, never answered: the program is stopped, not gone
    const auto start = std::chrono::steady_clock::now();
    unsigned word = 1;
    int error = 0;
    EXPECT_EQ(other.ioctl(addOne, &word, error), 2) << "the other handle is answered";
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout / 2);
    ASSERT_TRUE(s.waitFor(3));
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.seen, (std::vector<std::string> {"request 4660 from 0", "closed 0", "request 4660 from 1"}));
}

} // namespace
