#include "station.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <umockdev.h>

extern char** environ;

namespace station {
namespace {

constexpr const char* devicePath = "/dev/bus/usb/001/002";
constexpr const char* preloadLibrary = "libumockdev-preload.so.0";

// sysfs and udev description of the device: full speed, one configuration, interface 0 with bulk OUT 0x01
// and bulk IN 0x81 of 64 bytes each.
constexpr const char* deviceDescription =
    "P: /devices/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "A: busnum=1\\n\n"
    "A: devnum=2\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: speed=12\\n\n"
    "H: descriptors="
    "120100020000004015190101000100000001" // device: USB 2.0, EP0 64 bytes, 1915:0101, one configuration
    "0902200001010080" "32"                // configuration 1: 32 bytes in all, one interface, 100 mA
    "0904000002ff000000"                   // interface 0: two endpoints, vendor class
    "07050102400000"                       // endpoint 0x01: bulk OUT, 64 bytes
    "07058102400000\n";                    // endpoint 0x81: bulk IN, 64 bytes

struct Urb {
    UMockdevIoctlData* urb = nullptr;    // the client's struct usbdevfs_urb (we hold a reference)
    UMockdevIoctlData* buffer = nullptr; // its data buffer, a child of urb
    bool in = false;
    // How it ends, once it is done:
    int status = 0;
    Bytes reply;
};

std::atomic<pid_t> runningChild{0};
std::atomic<bool> gotSignal{false};
int wakeWrite = -1; // written by requestStop and the signal handler to wake the run loop

void wake()
{
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
    }
}

void onSignal(int sig)
{
    gotSignal = true;
    if (pid_t child = runningChild.load(); child > 0) kill(child, sig);
    wake();
}

} // namespace

struct Station::Device {
    DeviceSetup setup;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string root;
    int wakePipe[2] = {-1, -1};
    struct sigaction previous[3] {};

    std::mutex mutex; // guards everything below: the ioctl handler runs on umockdev's worker thread
    Behaviour behaviour;
    bool record = true;
    uint64_t stopAfter = 0;
    std::chrono::steady_clock::time_point start;
    std::vector<Packet> packets;
    uint64_t packetCount = 0;
    int claims = 0;
    bool haveAnswer = false;
    Answer nextAnswer;
    bool unplugged = false;
    bool replied = false;
    std::chrono::steady_clock::time_point lastReply; // when the last IN completion was handed over
    std::deque<Urb> inFlight; // submitted, not yet answered (only IN transfers answered with a time-out wait here)
    std::deque<Urb> done;     // answered, waiting to be reaped
    std::atomic<bool> stopRequested{false};

    void releaseAll()
    {
        for (auto* queue : {&inFlight, &done})
            for (Urb& u : *queue) {
                g_object_unref(u.buffer);
                g_object_unref(u.urb);
            }
        inFlight.clear();
        done.clear();
    }

    gboolean handle(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
};

namespace {
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device)
{
    return static_cast<Station::Device*>(device)->handle(client);
}
} // namespace

gboolean Station::Device::handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex);

    // After an unplug only completions already made can still be collected.
    if (unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *reinterpret_cast<uint32_t*>(caps->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(caps);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
        ++claims;
        if (setup.claimBusy)
            umockdev_ioctl_client_complete(client, -1, EBUSY);
        else
            umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_SUBMITURB:
        submit(client, arg);
        return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        return TRUE;
    default:
        return FALSE; // umockdev answers ENOTTY
    }
}

void Station::Device::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Urb u;
    u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != commandEndpoint && urb->endpoint != replyEndpoint) ||
        urb->buffer_length < 0) {
        g_object_unref(u.urb);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
    u.in = urb->endpoint == replyEndpoint;

    if (!u.in) {
        Packet packet;
        packet.sequence = packetCount++;
        packet.time = std::chrono::steady_clock::now() - start;
        packet.length = urb->buffer_length;
        if (replied) packet.sinceReply = std::chrono::steady_clock::now() - lastReply;
        std::memcpy(packet.bytes.data(), u.buffer->data, std::min(urb->buffer_length, packetSize));
        nextAnswer = behaviour ? behaviour(packet) : Answer::timeout();
        haveAnswer = true;
        if (record) packets.push_back(packet);
        if (stopAfter != 0 && packetCount == stopAfter) {
            stopRequested = true;
            wake();
        }
        u.status = nextAnswer.stallCommand ? -EPIPE : 0;
        u.reply.clear(); // actual_length of an OUT transfer is set from its buffer length at reap
        done.push_back(std::move(u));
    } else {
        const Answer answer = haveAnswer ? nextAnswer : Answer::timeout();
        haveAnswer = false;
        switch (answer.kind) {
        case Answer::Kind::Reply:
            u.reply = answer.reply;
            if (u.reply.size() > static_cast<size_t>(urb->buffer_length)) u.reply.resize(urb->buffer_length);
            done.push_back(std::move(u));
            break;
        case Answer::Kind::Timeout:
            inFlight.push_back(std::move(u));
            break;
        case Answer::Kind::Stall:
            u.status = -EPIPE;
            done.push_back(std::move(u));
            break;
        case Answer::Kind::Unplug:
            u.status = -ESHUTDOWN;
            done.push_back(std::move(u));
            for (Urb& waiting : inFlight) {
                waiting.status = -ESHUTDOWN;
                done.push_back(std::move(waiting));
            }
            inFlight.clear();
            unplugged = true;
            break;
        }
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

void Station::Device::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    if (done.empty()) {
        umockdev_ioctl_client_complete(client, -1, unplugged ? ENODEV : EAGAIN);
        return;
    }
    Urb u = std::move(done.front());
    done.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    urb->status = u.status;
    if (u.status == 0 && !u.in) {
        urb->actual_length = urb->buffer_length;
    } else {
        urb->actual_length = static_cast<int>(u.reply.size());
        if (!u.reply.empty()) std::memcpy(u.buffer->data, u.reply.data(), u.reply.size());
    }
    // The client gets its own URB's address back; the URB and its buffer are written back on completion.
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(pointer, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    if (u.in && u.status == 0) {
        replied = true;
        lastReply = std::chrono::steady_clock::now();
    }
    g_object_unref(pointer);
    g_object_unref(u.buffer);
    g_object_unref(u.urb);
}

void Station::Device::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
    for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
        if (it->urb->client_addr != address) continue;
        it->status = -ENOENT;
        done.push_back(std::move(*it));
        inFlight.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

namespace {

const int forwardedSignals[3] = {SIGINT, SIGTERM, SIGHUP};

bool nobodyIds(uid_t& uid, gid_t& gid)
{
    const passwd* pw = getpwnam("nobody");
    if (!pw) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

// Opens the testbed to an unprivileged program: it must reach the folder and the ioctl socket, not the node.
void denyAccessTo(const std::string& root, const std::string& node)
{
    namespace fs = std::filesystem;
    chmod(root.c_str(), 01777);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
        if (entry.is_socket()) chmod(entry.path().c_str(), 0777);
    }
    // As root the program runs as nobody, so the node's owner keeps access; as anybody else the node must
    // be closed to its owner too.
    chmod(node.c_str(), geteuid() == 0 ? 0600 : 0000);
}

std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return name;
}

// The program's environment: ours (which holds UMOCKDEV_DIR) with the preload put first.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    std::string preload = preloadLibrary;
    std::string asan = "verify_asan_link_order=0"; // AddressSanitizer would refuse the preload before its runtime
    auto take = [&](const std::string& entry) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0)
            preload.append(":").append(entry, 11);
        else if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = entry.substr(13) + ":" + asan;
        else
            env.push_back(entry);
    };
    for (char** e = environ; *e; ++e) take(*e);
    for (const std::string& e : extra) take(e);
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

void drain(int fd, std::string& into)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

} // namespace

Station::Station(DeviceSetup setup) : device_(std::make_unique<Device>())
{
    Device& d = *device_;
    d.setup = setup;
    if (pipe2(d.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    wakeWrite = d.wakePipe[1];
    gotSignal = false;
    // A signal to the emulator is passed on to the program, so that the run ends and the testbed is removed.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int n = 0; n < 3; ++n) sigaction(forwardedSignals[n], &action, &d.previous[n]);

    d.testbed = umockdev_testbed_new();
    char* root = umockdev_testbed_get_root_dir(d.testbed);
    d.root = root;
    g_free(root);
    if (!setup.present) return;

    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(onIoctl), &d);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(d.testbed, devicePath, d.handler, &error) ||
        !umockdev_testbed_add_from_string(d.testbed, deviceDescription, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot create the emulated base station: " + message);
    }
    if (setup.denyAccess) denyAccessTo(d.root, d.root + devicePath);
}

Station::~Station()
{
    Device& d = *device_;
    if (d.handler) umockdev_testbed_detach_ioctl(d.testbed, devicePath, nullptr);
    {
        std::lock_guard lock(d.mutex);
        d.releaseAll();
    }
    if (d.handler) g_object_unref(d.handler);
    g_object_unref(d.testbed); // removes the testbed folder
    for (int n = 0; n < 3; ++n) sigaction(forwardedSignals[n], &d.previous[n], nullptr);
    wakeWrite = -1;
    close(d.wakePipe[0]);
    close(d.wakePipe[1]);
}

std::string Station::rootDir() const
{
    return device_->root;
}

void Station::requestStop()
{
    device_->stopRequested = true;
    wake();
}

int Station::programPid()
{
    return runningChild.load();
}

void Station::sendSignal(int signal)
{
    if (pid_t child = runningChild.load(); child > 0) kill(child, signal);
}

bool Station::canDenyAccess(std::string* why)
{
    uid_t uid;
    gid_t gid;
    if (geteuid() == 0 && !nobodyIds(uid, gid)) {
        if (why) *why = "running as root and there is no user 'nobody' to run the program unprivileged";
        return false;
    }
    return true;
}

RunResult Station::run(const RunOptions& options, Behaviour behaviour)
{
    using clock = std::chrono::steady_clock;
    Device& d = *device_;
    RunResult result;
    if (options.argv.empty()) throw std::invalid_argument("no program to run");
    {
        std::lock_guard lock(d.mutex);
        d.behaviour = std::move(behaviour);
        d.record = options.recordPackets;
        d.stopAfter = options.stopAfterPackets;
        d.packets.clear();
        d.packetCount = 0;
        d.claims = 0;
        d.haveAnswer = false;
        d.unplugged = false;
        d.replied = false;
        d.releaseAll();
        d.stopRequested = false;
    }

    // Everything the child needs is prepared here: between fork and exec only async-signal-safe calls.
    const std::string program = findProgram(options.argv[0]);
    std::vector<char*> argv;
    for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> envStrings = childEnvironment(options.environment);
    std::vector<char*> envp;
    for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    uid_t nobodyUid = 0;
    gid_t nobodyGid = 0;
    const bool dropPrivileges = d.setup.denyAccess && geteuid() == 0 && nobodyIds(nobodyUid, nobodyGid);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    const pid_t parent = getpid();
    const auto start = clock::now();
    {
        std::lock_guard lock(d.mutex);
        d.start = start;
    }
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the emulator: without it the program would be aborted
        if (getppid() != parent) _exit(127);
        prctl(PR_SET_TIMERSLACK, 1);      // the preload sleeps after every ioctl; default slack is 50 us
        for (int sig : forwardedSignals) signal(sig, SIG_DFL);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(options.mergeOutput ? outPipe[1] : errPipe[1], 2);
        if (dropPrivileges && (setgroups(0, nullptr) != 0 || setgid(nobodyGid) != 0 || setuid(nobodyUid) != 0))
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        const char message[] = "emulated base station: cannot start the program\n";
        [[maybe_unused]] ssize_t n = write(2, message, sizeof message - 1);
        _exit(127);
    }
    runningChild = child;
    close(outPipe[1]);
    close(errPipe[1]);

    bool outOpen = true, errOpen = true, ended = false;
    int waitStatus = 0;
    clock::time_point stopAt{};
    auto sendStop = [&](int sig) {
        if (result.stopSent) return;
        kill(child, sig);
        result.stopSent = true;
        stopAt = clock::now();
    };
    while (!ended || outOpen || errOpen) {
        pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {d.wakePipe[0], POLLIN, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        poll(fds, 3, ended ? 100 : 20);
        char chunk[4096];
        for (int n = 0; n < 2; ++n) {
            if (fds[n].fd < 0 || !(fds[n].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[n].fd, chunk, sizeof chunk);
            if (got > 0) {
                (n == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(got));
                if (options.echoOutput) [[maybe_unused]] ssize_t w = write(n == 0 ? 1 : 2, chunk, got);
            }
            else if (got == 0 || errno != EINTR)
                (n == 0 ? outOpen : errOpen) = false;
        }
        if (fds[2].revents & POLLIN) {
            std::string wakeBytes;
            drain(d.wakePipe[0], wakeBytes); // only the wake-up matters
        }
        if (!ended) {
            pid_t w = waitpid(child, &waitStatus, WNOHANG);
            if (w == child) {
                ended = true;
                runningChild = 0;
                continue;
            }
            const auto now = clock::now();
            if (gotSignal && !result.stopSent) {
                result.interrupted = true;
                result.stopSent = true; // the handler passed the signal on
                stopAt = now;
            }
            if (d.stopRequested || now - start >= options.timeLimit) sendStop(options.stopSignal);
            if (result.stopSent && !result.killed && now - stopAt >= options.killGrace) {
                kill(child, SIGKILL);
                result.killed = true;
            }
        } else if (clock::now() - start > options.timeLimit + options.killGrace + std::chrono::seconds(5)) {
            break; // a grandchild holds the pipes open: do not wait for it
        }
    }
    if (!ended) {
        waitpid(child, &waitStatus, 0);
        runningChild = 0;
    }
    close(outPipe[0]);
    close(errPipe[0]);
    result.seconds = std::chrono::duration<double>(clock::now() - start).count();
    if (WIFEXITED(waitStatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.signal = WTERMSIG(waitStatus);
    }
    if (gotSignal) result.interrupted = true;

    std::lock_guard lock(d.mutex);
    result.packetCount = d.packetCount;
    result.claims = d.claims;
    result.packets = std::move(d.packets);
    d.packets.clear();
    d.releaseAll(); // URBs of a program that is gone
    d.behaviour = nullptr;
    return result;
}

std::string RunResult::describeEnd() const
{
    if (exited) return "exit status " + std::to_string(status);
    std::string text = "ended by signal " + std::to_string(signal);
    if (const char* name = strsignal(signal)) text += std::string(" (") + name + ")";
    return text;
}

std::string programBeside(const std::string& name)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

} // namespace station
