// SPDX-License-Identifier: MIT
// The ioctls of an emulated node, answered on a thread of the station's own with blocking socket calls. umockdev's
// preload forwards each ioctl a program makes on a node of the testbed over a unix stream socket at
// ROOT/ioctl/NODE: a request of three words (1, the request, its argument), then the server's words - read N bytes
// at an address (the program sends them), write N bytes there (they follow), done with a result and an errno -,
// each word an unsigned long: the preload of umockdev 0.17 (the versions the build accepts, and the station checks at
// start-up: umockdev_version.h); the tests run the installed preload against this server. umockdev's own
// server (UMockdevIoctlBase) runs every step through its GLib main loop and reads every piece it resolves; this one
// reads only what a request needs, writes what changed and the result in one send, and sleeps in poll(2) between
// requests. Private to the station.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "unique_fd.h"

namespace station::detail {

// A copy of a piece of the program's memory: `bytes` from `address` on.
struct ClientMemory {
    std::vector<uint8_t> bytes;
    uintptr_t address = 0;
    uint8_t* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
};
using MemoryPtr = std::shared_ptr<ClientMemory>;

// One open handle of the node (the preload connects once per open). Its requests come one at a time.
class IoctlClient {
public:
    IoctlClient(UniqueFd socket, std::string node) : socket_(std::move(socket)), node_(std::move(node)) {}

    unsigned long request() const { return request_; }
    // The ioctl's third argument as the program passed it: an address in the program, or a number.
    uintptr_t argument() const { return argument_; }
    const std::string& node() const { return node_; } // "/dev/bus/usb/001/002"
    bool connected() const { return connected_; }

    // Reads `length` bytes of the program's memory at `address`: one round trip. Null when the program is gone.
    MemoryPtr read(uintptr_t address, size_t length);
    // Reads `memory` again from the program; false when the program is gone.
    bool reread(ClientMemory& memory);
    // Ends the request: writes `writeBack` into the program's memory, then gives the ioctl `result` and errno
    // `error`, all in one send (the program reads it without waiting again).
    void complete(long result, int error, const std::vector<const ClientMemory*>& writeBack = {});
    bool completed() const { return completed_; }

private:
    friend class IoctlServer;
    bool exchange(const void* out, size_t outLength, void* in, size_t inLength);
    UniqueFd socket_;
    std::string node_;
    unsigned long request_ = 0;
    uintptr_t argument_ = 0;
    bool completed_ = true;
    bool connected_ = true;
};

// How long the server waits on one handle for the rest of a request or for memory it asked for: a program stopped
// in the middle of a request (a debugger, SIGSTOP) would otherwise hold up every handle of the device, since one
// thread answers them all. The preload answers at once (microseconds); a handle that takes longer is taken as gone.
constexpr std::chrono::milliseconds handleReadTimeout {5'000};

class IoctlServer {
public:
    using Handler = std::function<void(IoctlClient&)>; // must complete the request (or it gets ENOTTY)
    using Closed = std::function<void(IoctlClient&)>;  // a handle was closed, or its program died or went quiet
    using Timer = std::function<void()>;               // the time given to wakeAt came
    // Starts the thread.
    IoctlServer(Handler handler, Closed closed, Timer timer, std::chrono::milliseconds readTimeout = handleReadTimeout);
    ~IoctlServer(); // stops it; every connection and socket closes
    IoctlServer(const IoctlServer&) = delete;
    IoctlServer& operator=(const IoctlServer&) = delete;

    // Answers `node` from now on through a socket at `socketPath` (its folders are made). Throws Error.
    void listen(const std::string& node, const std::string& socketPath);
    // Calls the timer at `when` (once; a later call replaces it); a default time point: never. Any thread.
    void wakeAt(std::chrono::steady_clock::time_point when);

private:
    struct Listener {
        UniqueFd socket;
        std::string node;
    };
    void run();
    // The sockets listening (socket, node) and the poll's time-out (ms, -1: none) as they are now.
    int snapshot(std::vector<std::pair<int, std::string>>& listening);
    void drainWake();
    bool timerDue(); // the timer's time has come (and is cleared)
    // Ends the handles that were closed, then answers one request of each handle that asks.
    void serveClients(std::span<const pollfd> polled);
    bool serve(IoctlClient& client); // one request; false when the handle is gone
    void end(IoctlClient& client);   // tells that the handle is gone, and forgets it
    void accept(int listening, const std::string& node);
    void wake();
    int timeout() const; // ms until the timer, -1 without one

    Handler handler_;
    Closed closed_;
    Timer timer_;
    std::chrono::milliseconds readTimeout_;
    std::mutex mutex_; // guards listeners_ and due_ (the thread takes a copy of what it polls)
    std::vector<Listener> listeners_;
    std::chrono::steady_clock::time_point due_ {};
    std::vector<std::unique_ptr<IoctlClient>> clients_; // the thread's own
    UniquePipe wake_;
    std::atomic<bool> stop_ {false};
    std::jthread thread_;
};

} // namespace station::detail
