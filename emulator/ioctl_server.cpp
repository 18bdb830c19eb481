// SPDX-License-Identifier: MIT
#include "ioctl_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "station.h"

namespace station::detail {
namespace {

// The preload's words (umockdev's libumockdev-preload): what the program sends, and what the server answers.
enum Word : unsigned long {
    requestIoctl = 1,
    requestRead = 7,  // read(2) on the node
    requestWrite = 8, // write(2) on the node
    answerDone = 3,
    answerReadMemory = 5,
    answerWriteMemory = 6,
};
constexpr long unhandled = -100; // done with this result: the preload makes the real call itself
constexpr int listenBacklog = 16;

// Goes over the socket as raw memory: three words of the same type, hence no padding between them.
struct Message {
    unsigned long word, first, second;
};

// MSG_NOSIGNAL turns a closed peer into an EPIPE return; without it SIGPIPE could end the whole
// process. The loop carries on after a partial send.
bool sendAll(int fd, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Every socket of a handle has a time-out for receiving (and sending): one that runs out ends the handle.
bool receiveAll(int fd, void* into, size_t length)
{
    auto* bytes = static_cast<uint8_t*>(into);
    while (length > 0) {
        // MSG_WAITALL may still return early, after a signal for instance, so the loop asks for
        // what is left.
        const ssize_t n = recv(fd, bytes, length, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false; // gone, or quiet past the time-out (EAGAIN)
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Non-blocking at both ends: drainWake reads until the pipe is empty and must not sleep there, and
// wake must not block on a full pipe.
UniquePipe wakePipe()
{
    UniquePipe pipe;
    if (!openPipe(pipe, O_CLOEXEC | O_NONBLOCK))
        throw Error(Error::Kind::Setup, std::string("cannot make a pipe: ") + std::strerror(errno));
    return pipe;
}

void append(std::vector<uint8_t>& out, const void* bytes, size_t length)
{
    const auto* from = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), from, from + length);
}

} // namespace

// One failure clears connected_ for good. After a partial transfer the two sides no longer agree
// on where a message starts, so nothing more is sent or read on this handle.
bool IoctlClient::exchange(const void* out, size_t outLength, void* in, size_t inLength)
{
    if (!connected_) return false;
    connected_ = sendAll(socket_.get(), static_cast<const uint8_t*>(out), outLength) &&
                 (inLength == 0 || receiveAll(socket_.get(), in, inLength));
    return connected_;
}

MemoryPtr IoctlClient::read(uintptr_t address, size_t length)
{
    auto memory = std::make_shared<ClientMemory>();
    memory->address = address;
    memory->bytes.resize(length);
    return reread(*memory) ? memory : nullptr;
}

bool IoctlClient::reread(ClientMemory& memory)
{
    // An empty piece costs no round trip; the answer is just whether the handle still stands.
    if (memory.size() == 0) return connected_;
    const Message ask {answerReadMemory, memory.address, memory.size()};
    return exchange(&ask, sizeof ask, memory.data(), memory.size());
}

// Builds one buffer: for each non-empty piece a header and its bytes, then the closing message.
// With pieces of 8 and 0 bytes that is one header, 8 bytes and the done message. The done message
// has to come last, because it ends the request for the program.
void IoctlClient::complete(long result, int error, const std::vector<const ClientMemory*>& writeBack)
{
    completed_ = true;
    std::vector<uint8_t> out;
    for (const ClientMemory* memory : writeBack) {
        if (!memory || memory->size() == 0) continue;
        const Message write {answerWriteMemory, memory->address, memory->size()};
        append(out, &write, sizeof write);
        append(out, memory->bytes.data(), memory->size());
    }
    const Message done {answerDone, static_cast<unsigned long>(result), static_cast<unsigned long>(error)};
    append(out, &done, sizeof done);
    exchange(out.data(), out.size(), nullptr, 0); // a program gone meanwhile is told by its connection's end
}

// thread_ is the last member, so run() starts only when all the state it uses is built, and the
// thread is joined before any of that state is destroyed.
IoctlServer::IoctlServer(Handler handler, Closed closed, Timer timer, std::chrono::milliseconds readTimeout)
    : handler_(std::move(handler)), closed_(std::move(closed)), timer_(std::move(timer)), readTimeout_(readTimeout),
      wake_(wakePipe()), thread_([this] { run(); })
{}

IoctlServer::~IoctlServer()
{
    // Set before the wake, so that the thread, once out of poll, finds it at the loop's test.
    // Handles still open at that point are dropped without a call of closed_.
    stop_ = true;
    wake(); // the thread ends and is joined with thread_; the connections and sockets close with their owners
}

void IoctlServer::listen(const std::string& node, const std::string& socketPath)
{
    std::error_code ec;
    // The error code is not looked at here: if the folder is missing, bind fails below and reports
    // it.
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path(), ec);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a place too, so a path exactly as long as sun_path is refused.
    if (socketPath.size() >= sizeof address.sun_path)
        throw Error(Error::Kind::Setup, "the emulator's socket path " + socketPath + " is longer than " +
                                            std::to_string(sizeof address.sun_path - 1) + " bytes");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd || bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socketFd.get(), listenBacklog) != 0)
        throw Error(Error::Kind::Setup, "cannot listen on " + socketPath + ": " + std::strerror(errno));
    {
        std::lock_guard lock(mutex_);
        // The listener is in the list before the wake, so the snapshot that follows the wake
        // includes it.
        listeners_.push_back({std::move(socketFd), node});
    }
    wake();
}

void IoctlServer::wakeAt(std::chrono::steady_clock::time_point when)
{
    {
        std::lock_guard lock(mutex_);
        due_ = when;
    }
    if (std::this_thread::get_id() != thread_.get_id()) wake(); // the thread itself polls with the new time next
}

void IoctlServer::wake()
{
    const char byte = 1;
    // A failed write on a full pipe loses nothing, since the bytes already there make poll return.
    [[maybe_unused]] const ssize_t n = write(wake_.write.get(), &byte, 1);
}

int IoctlServer::timeout() const
{
    if (due_ == std::chrono::steady_clock::time_point {}) return -1;
    // Rounded up: with 0.3 ms left, rounding down would give poll a time-out of 0 and spin until
    // the time came. A time already past gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, wait.count()));
}

// Each round copies the listeners and the time-out under the lock, then polls without it, so
// listen and wakeAt are not held up by a sleeping thread. A change made after the copy leaves a
// byte in the pipe, and poll returns at once. The handler, the closed callback and the timer all
// run on this thread, one after another.
void IoctlServer::run()
{
    std::vector<pollfd> fds;
    std::vector<std::pair<int, std::string>> listening; // a snapshot: listeners only come, until the end
    while (!stop_) {
        const int wait = snapshot(listening);
        fds.assign(1, {wake_.read.get(), POLLIN, 0});
        for (const auto& l : listening) fds.push_back({l.first, POLLIN, 0});
        // The order of fds is fixed: the wake pipe, the listeners, then the clients. With two
        // listeners, clients_[0] is at fds[3], which is what the subspan below relies on.
        for (const auto& c : clients_) fds.push_back({c->socket_.get(), POLLIN | POLLRDHUP, 0});
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
        if (fds[0].revents) drainWake();
        if (timerDue()) timer_();
        serveClients(std::span(fds).subspan(1 + listening.size()));
        // New handles are accepted last, because clients_ must still match the polled entries by
        // index while serveClients runs.
        for (size_t k = 0; k < listening.size(); ++k)
            if (fds[1 + k].revents & POLLIN) accept(listening[k].first, listening[k].second);
    }
}

int IoctlServer::snapshot(std::vector<std::pair<int, std::string>>& listening)
{
    std::lock_guard lock(mutex_);
    listening.clear();
    for (const Listener& l : listeners_) listening.emplace_back(l.socket.get(), l.node);
    return timeout();
}

void IoctlServer::drainWake()
{
    char scratch[64];
    while (read(wake_.read.get(), scratch, sizeof scratch) > 0) {}
}

bool IoctlServer::timerDue()
{
    std::lock_guard lock(mutex_);
    if (due_ == std::chrono::steady_clock::time_point {} || std::chrono::steady_clock::now() < due_) return false;
    // Cleared before the timer is called, and the lock is released on return, so the callback can
    // set its next time with wakeAt without losing it or deadlocking.
    due_ = {};
    return true;
}

void IoctlServer::serveClients(std::span<const pollfd> polled)
{
    // Ends first, so that a claim of a handle opened after another was closed finds the first one gone.
    std::vector<IoctlClient*> gone, asking;
    for (size_t k = 0; k < polled.size(); ++k) {
        IoctlClient* client = clients_[k].get();
        // The end of a connection wins over data: a request still unread on a closed handle is not
        // answered.
        if (polled[k].revents & (POLLRDHUP | POLLHUP | POLLERR))
            gone.push_back(client);
        else if (polled[k].revents & POLLIN)
            asking.push_back(client);
    }
    for (IoctlClient* client : gone) end(*client);
    for (IoctlClient* client : asking)
        if (!serve(*client)) end(*client);
}

bool IoctlServer::serve(IoctlClient& client)
{
    Message m {};
    if (!receiveAll(client.socket_.get(), &m, sizeof m)) return false;
    const bool ioctl = m.word == requestIoctl;
    client.request_ = ioctl ? m.first : 0;
    client.argument_ = ioctl ? m.second : 0;
    // Reset for each request, so that the check after the handler tells whether this one was
    // answered.
    client.completed_ = false;
    if (ioctl) handler_(client);
    // Reads and writes on the node are handed back to the preload; an ioctl the handler left open
    // gets -1 with ENOTTY.
    if (!client.completed_) client.complete(ioctl ? -1 : unhandled, ENOTTY);
    return client.connected_;
}

void IoctlServer::end(IoctlClient& client)
{
    // Cleared before the callback, so that anything closed_ tries to send or read on this client
    // fails at once. The reference is dead after the erase.
    client.connected_ = false;
    closed_(client);
    std::erase_if(clients_, [&client](const auto& c) { return c.get() == &client; });
}

void IoctlServer::accept(int listening, const std::string& node)
{
    UniqueFd accepted(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) return;
    // Splits the time-out for timeval: 1500 ms becomes 1 second and 500000 microseconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readTimeout_);
    const timeval limit {seconds.count(),
                         static_cast<suseconds_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(readTimeout_ - seconds).count())};
    if (setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return; // a handle that could hold up the others is not served: the program's ioctl sees the socket close
    clients_.push_back(std::make_unique<IoctlClient>(std::move(accepted), node));
}

} // namespace station::detail
