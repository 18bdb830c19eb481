// SPDX-License-Identifier: MIT
#include "link.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "observe.h"
#include "options.h"
#include "stop.h"

LinkState stationLink;

// Allocated once by init_link: libusb's memory, not the program's (the libusb transport's own).
static libusb_transfer* commandTransfer = nullptr;
static libusb_transfer* replyTransfer = nullptr;

using Clock = std::chrono::steady_clock;

int32_t init_link()
{
    int32_t status = libusb_init(nullptr);
    if (status < 0) return status;
    commandTransfer = libusb_alloc_transfer(0);
    replyTransfer = libusb_alloc_transfer(0);
    return commandTransfer && replyTransfer ? 0 : LIBUSB_ERROR_NO_MEM;
}

const char* link_error_name(int32_t status)
{
    return libusb_error_name(status);
}

static bool isBaseStation(libusb_device* device)
{
    libusb_device_descriptor descriptor {};
    return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == baseStationVendorId &&
           descriptor.idProduct == baseStationProductId;
}

// The serial number of an opened base station into `text` (empty when it has none or it cannot be read).
static void readSerial(libusb_device_handle* handle, char* text, int size)
{
    libusb_device_descriptor descriptor {};
    text[0] = '\0';
    if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0 || descriptor.iSerialNumber == 0)
        return;
    const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                          reinterpret_cast<unsigned char*>(text), size);
    text[length > 0 ? length : 0] = '\0';
}

// The base station --device chose, once found again by its serial number: its bus and address no longer count.
static bool byDeviceSerial()
{
    return stationLink.findingAgain && stationLink.deviceSerial[0] != '\0';
}

// Opens `device` when it is the one chosen (the one --device or --serial names, else the first): its handle, or
// nullptr. Sets *giveUp when no later one may be opened instead (without --serial, as libusb_open_device_with_vid_pid:
// the first one found, or nothing).
static libusb_device_handle* openChosen(libusb_device* device, bool* giveUp)
{
    if (settings.chosenBus != 0 && !byDeviceSerial() &&
        (libusb_get_bus_number(device) != settings.chosenBus ||
         libusb_get_device_address(device) != settings.chosenAddress))
        return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) {
        *giveUp = !settings.chosenSerial && !byDeviceSerial();
        return nullptr;
    }
    const char* wanted = byDeviceSerial() ? stationLink.deviceSerial : settings.chosenSerial;
    if (wanted) {
        char serial[serialTextSize];
        readSerial(handle, serial, sizeof serial);
        if (std::strcmp(serial, wanted) != 0) {
            libusb_close(handle);
            return nullptr;
        }
    }
    return handle;
}

constexpr size_t describedSize = serialTextSize * 4 + 1; // a serial number escaped byte by byte

// `text` into `out` (at most `size` bytes with its NUL) as a line may show it: bytes outside printable ASCII as \xNN,
// so that a device's serial number sends no escape sequence to the terminal.
static void escapeInto(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (; *text && n + 5 < size; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if (c >= 0x20 && c < 0x7f)
            out[n++] = static_cast<char>(c);
        else
            n += static_cast<size_t>(std::snprintf(out + n, size - n, "\\x%02x", c));
    }
    out[n] = '\0';
}

// With `found` base stations and no choice: one line, once, says which was opened and how to choose.
static void tellChoice(int32_t found)
{
    stationLink.choiceTold = true;
    char serial[serialTextSize], shown[describedSize];
    readSerial(devh, serial, sizeof serial);
    escapeInto(serial, shown, sizeof shown);
    libusb_device* device = libusb_get_device(devh);
    std::fprintf(stderr,
                 "proxsteer: %d base stations found; opened %03d:%03d (serial %s): choose one with --device "
                 "BUS:ADDR or --serial TEXT (proxsteer --list shows them)\n",
                 found, libusb_get_bus_number(device), libusb_get_device_address(device), serial[0] ? shown : "none");
}

// One base station on the buses, as --list and a refused --serial show it.
struct FoundStation {
    uint8_t bus, address;
    int32_t order; // in libusb's list: the first is the one a run without --device or --serial opens
    bool opened;   // it could be opened (and its serial number read)
    char serial[serialTextSize];
};
constexpr int32_t mostShown = 32; // base stations shown; any more are counted
static FoundStation foundStations[mostShown];

// Every base station on the buses into foundStations, in bus order (BUS:ADDR ascending), each opened to read its
// serial number: how many there are (those beyond mostShown counted, not kept).
static int32_t findAll()
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    int32_t found = 0;
    for (ssize_t n = 0; n < count; ++n) {
        if (!isBaseStation(list[n])) continue;
        const FoundStation station {
            libusb_get_bus_number(list[n]), libusb_get_device_address(list[n]), found, false, {}};
        const int32_t kept = found < mostShown ? found : mostShown;
        ++found;
        const auto key = [](const FoundStation& s) { return s.bus << 8 | s.address; };
        int32_t at = kept; // its place in bus order among those kept
        while (at > 0 && key(foundStations[at - 1]) > key(station)) --at;
        if (at == mostShown) continue; // after all those shown
        for (int32_t k = kept < mostShown ? kept : mostShown - 1; k > at; --k) foundStations[k] = foundStations[k - 1];
        FoundStation& s = foundStations[at];
        s = station;
        libusb_device_handle* handle = nullptr;
        s.opened = libusb_open(list[n], &handle) == 0;
        if (s.opened) {
            readSerial(handle, s.serial, sizeof s.serial);
            libusb_close(handle);
        }
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return found;
}

// What a found base station's line says after its BUS:ADDR: its serial number, escaped, or why there is none.
static void describeFound(const FoundStation& s, char* out, size_t size)
{
    if (!s.opened)
        std::snprintf(out, size, "(cannot be opened)");
    else if (s.serial[0] == '\0')
        std::snprintf(out, size, "(no serial number)");
    else
        escapeInto(s.serial, out, size);
}

// --serial matched no base station: one line says which serial numbers there are, in bus order.
static void tellSerialsFound()
{
    const int32_t found = findAll();
    if (found == 0) return;
    char wanted[describedSize], line[1024];
    escapeInto(settings.chosenSerial, wanted, sizeof wanted);
    size_t length = static_cast<size_t>(
        std::snprintf(line, sizeof line, "proxsteer: no base station has the serial number '%s'; found:", wanted));
    for (int32_t k = 0; k < found && k < mostShown && length < sizeof line; ++k) {
        char described[describedSize];
        describeFound(foundStations[k], described, sizeof described);
        length +=
            static_cast<size_t>(std::snprintf(line + length, sizeof line - length, "%s %03d:%03d %s", k ? "," : "",
                                              foundStations[k].bus, foundStations[k].address, described));
    }
    if (length < sizeof line && found > mostShown)
        std::snprintf(line + length, sizeof line - length, " and %d more", found - mostShown);
    sayf(Stream::err, LineKind::other, "%s\n", line);
}

// The first base station as libusb lists it (what libusb_open_device_with_vid_pid opens), or the one --device or
// --serial names. With more than one and no choice, one line says which was opened and how to choose; with a
// --serial that none has, one line lists the serial numbers found (not while --reconnect waits).
int32_t find_nrf_device()
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    int32_t found = 0;
    bool giveUp = false;
    devh = nullptr;
    for (ssize_t n = 0; n < count && !giveUp; ++n) {
        if (!isBaseStation(list[n])) continue;
        ++found;
        if (!devh) devh = openChosen(list[n], &giveUp); // the rest only counted
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    if (devh && found > 1 && settings.chosenBus == 0 && !settings.chosenSerial && !stationLink.choiceTold)
        tellChoice(found);
    if (!devh && settings.chosenSerial && found > 0 && !stationLink.findingAgain) tellSerialsFound();
    if (devh && settings.chosenBus != 0 && settings.reconnect && !stationLink.findingAgain) {
        readSerial(devh, stationLink.deviceSerial, sizeof stationLink.deviceSerial);
        if (stationLink.deviceSerial[0] == '\0')
            sayf(Stream::err, LineKind::other,
                 "proxsteer: the base station at %03d:%03d has no serial number, so after an unplug --reconnect "
                 "looks for it at %03d:%03d alone, where it may not come back\n",
                 settings.chosenBus, settings.chosenAddress, settings.chosenBus, settings.chosenAddress);
    }
    return devh ? 0 : -1;
}

int32_t list_devices()
{
    const int32_t found = findAll();
    for (int32_t k = 0; k < found && k < mostShown; ++k) {
        const FoundStation& s = foundStations[k];
        char described[describedSize];
        describeFound(s, described, sizeof described);
        // With several, the one a run without --device or --serial opens is marked.
        std::printf("%03d:%03d %s%s\n", s.bus, s.address, described, found > 1 && s.order == 0 ? " (default)" : "");
    }
    if (found > mostShown) std::printf("... and %d more\n", found - mostShown);
    if (found == 0) std::fputs("proxsteer: no base station (USB 1915:0101) found\n", stderr);
    return 0;
}

int32_t diagnose_open_failure()
{
    libusb_device** list = nullptr;
    int32_t status = LIBUSB_ERROR_NOT_FOUND;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    for (ssize_t n = 0; n < count; ++n) {
        libusb_device_descriptor descriptor {};
        if (libusb_get_device_descriptor(list[n], &descriptor) != 0 || descriptor.idVendor != baseStationVendorId ||
            descriptor.idProduct != baseStationProductId)
            continue;
        libusb_device_handle* handle = nullptr;
        status = libusb_open(list[n], &handle);
        if (status == 0) libusb_close(handle); // present and openable now: a race with plugging it in
        break;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return status;
}

int32_t claim_interface()
{
    return libusb_claim_interface(devh, baseStationInterface);
}

// True once a stop or a pause was seen more than stopGrace ago: then a transfer in flight is cancelled and none
// begins. After a pause the next one is timed afresh.
static bool stopGraceOver()
{
    if (!stopState.requested && !stopState.pauseRequested) {
        stationLink.stopSeen = false;
        return false;
    }
    const int64_t now = machineNs();
    if (!stationLink.stopSeen) {
        stationLink.stopSeen = true;
        stationLink.stopSeenAt = now;
    }
    return now - stationLink.stopSeenAt >= int64_t {stopGrace} * nanosecondsPerMillisecond;
}

// One look at libusb's events lasts at most eventPollInterval.
static timeval eventPollWait()
{
    constexpr int32_t microsecondsPerMillisecond = 1000;
    return timeval {0, eventPollInterval * microsecondsPerMillisecond};
}

static void LIBUSB_CALL onTransferDone(libusb_transfer* transfer)
{
    *static_cast<int*>(transfer->user_data) = 1;
}

// One bulk transfer on devh with the results of libusb_bulk_transfer, waited for in libusb's event loop so that
// a stop can cut the wait short (then transferCancelled). `moved` gets the bytes moved.
static int32_t bulkTransfer(libusb_transfer* transfer, unsigned char endpoint, void* data, int32_t length,
                            bool cancellable, unsigned int timeout, int32_t* moved)
{
    *moved = 0;
    if (cancellable && stopGraceOver()) return transferCancelled;
    int done = 0;
    libusb_fill_bulk_transfer(transfer, devh, endpoint, static_cast<unsigned char*>(data), length, onTransferDone,
                              &done, timeout);
    int32_t status = libusb_submit_transfer(transfer);
    if (status < 0) return status;

    bool cancelled = false, cancelledForStop = false;
    while (!done) {
        timeval wait = eventPollWait();
        status = libusb_handle_events_timeout_completed(nullptr, &wait, &done);
        if (done || cancelled) continue;
        if (status < 0 && status != LIBUSB_ERROR_INTERRUPTED) {
            libusb_cancel_transfer(transfer); // the event loop failed: end the transfer, as libusb's own wait does
            cancelled = true;
        } else if (cancellable && stopGraceOver()) {
            libusb_cancel_transfer(transfer);
            cancelled = cancelledForStop = true;
        }
    }
    *moved = transfer->actual_length;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_CANCELLED: return cancelledForStop ? transferCancelled : LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_ERROR: return LIBUSB_ERROR_IO;
    default: return LIBUSB_ERROR_OTHER;
    }
}

static int32_t usbClearStall(unsigned char endpoint)
{
    return libusb_clear_halt(devh, endpoint);
}

// A stalled endpoint stays halted until cleared: cleared after the failure is reported, before the next transfer.
static void clearStall(unsigned char endpoint)
{
    if (stationLink.transport->clearStall == nullptr) return;
    const int32_t cleared = stationLink.transport->clearStall(endpoint);
    if (cleared == 0 || stationLink.clearFailureReported) return;
    stationLink.clearFailureReported = true;
    sayf(Stream::err, LineKind::other,
         "the base station's endpoint 0x%02x stalled and clearing the stall failed (libusb error %d): its transfers "
         "may keep failing; unplug the base station and plug it in again\n",
         endpoint, cleared);
}

static int32_t usbSend(void* data, int32_t length, unsigned int timeout, bool cancellable, int32_t* moved)
{
    return bulkTransfer(commandTransfer, commandEndpoint, data, length, cancellable, timeout, moved);
}

static int32_t usbReceive(void* data, int32_t length, unsigned int timeout, bool cancellable, int32_t* moved)
{
    return bulkTransfer(replyTransfer, replyEndpoint, data, length, cancellable, timeout, moved);
}

const Transport usbTransport = {usbSend, usbReceive, usbClearStall};

static Fault faultOf(int32_t status)
{
    switch (status) {
    case 0: return Fault::none;
    case LIBUSB_ERROR_TIMEOUT: return Fault::timeout;
    case LIBUSB_ERROR_PIPE: return Fault::stall;
    case LIBUSB_ERROR_NO_DEVICE: return Fault::deviceGone;
    case transferCancelled: return Fault::cancelled;
    default: return Fault::other;
    }
}

// After a failed transfer (reported): a dead device can never answer again; a stall is cleared.
static void afterFailure(int32_t status, unsigned char endpoint)
{
    if (status == LIBUSB_ERROR_NO_DEVICE) stationLink.lost = true;
    if (status == LIBUSB_ERROR_PIPE) clearStall(endpoint);
}

static int32_t send(void* data, int32_t nbytes, bool cancellable, unsigned int timeout)
{
    int32_t transferred = 0;
    const int32_t status = stationLink.transport->send(data, packetLength, timeout, cancellable, &transferred);
    stationLink.sendFault = faultOf(status);
    stationLink.sendFaultCode = status;
    if (status == transferCancelled) return status;
    if (status < 0) {
        sayf(Stream::err, LineKind::fault, "bulk write error %d\n", status);
        afterFailure(status, commandEndpoint);
        return status;
    }
    if (transferred < nbytes) {
        stationLink.sendFault = Fault::shortTransfer;
        stationLink.sendFaultCode = transferred;
        sayf(Stream::err, LineKind::fault, "short write (%d)\n", transferred);
        return -1;
    }
    return 0;
}

int32_t usb_send(void* data, int32_t nbytes)
{
    return send(data, nbytes, true, transferTimeout);
}

int32_t usb_send_last(void* data, int32_t nbytes, int32_t timeout)
{
    // libusb takes a time-out of 0 as none at all.
    if (timeout <= 0) return LIBUSB_ERROR_TIMEOUT;
    return send(data, nbytes, false, static_cast<unsigned int>(timeout));
}

int32_t usb_receive(void* data, int32_t nbytes)
{
    int32_t count = 0;
    const int32_t status = stationLink.transport->receive(data, nbytes, transferTimeout, true, &count);
    stationLink.received = count;
    stationLink.receiveFault = faultOf(status);
    stationLink.receiveFaultCode = status;
    if (status == transferCancelled) return status;
    if (status < 0) {
        sayf(Stream::err, LineKind::fault, "bulk read error %d\n", status);
        afterFailure(status, replyEndpoint);
        return status;
    }
    if (count < nbytes) {
        stationLink.receiveFault = Fault::shortTransfer;
        stationLink.receiveFaultCode = count;
        sayf(Stream::err, LineKind::fault, "short read (%d)\n", count);
        return -1;
    }
    return 0;
}

int32_t reopen_link()
{
    libusb_close(devh);
    devh = nullptr;
    stationLink.lost = false;
    for (;;) {
        // libusb's events bring news of devices plugged in; handling them is also the wait between attempts.
        const Clock::time_point next = Clock::now() + std::chrono::milliseconds(reconnectPollInterval);
        while (Clock::now() < next && !stopState.requested) {
            timeval wait = eventPollWait();
            libusb_handle_events_timeout_completed(nullptr, &wait, nullptr);
        }
        stationLink.findingAgain = true;
        const int32_t status = find_nrf_device();
        stationLink.findingAgain = false;
        if (status == 0) return 0;
        if (stopState.requested) return transferCancelled; // looked once more after the stop: still gone
    }
}

int32_t close_link()
{
    int32_t status = LIBUSB_ERROR_NO_DEVICE;
    if (devh) {
        // Fails harmlessly when the claim had failed or the device is gone; the handle is closed either way.
        status = libusb_release_interface(devh, baseStationInterface);
        libusb_close(devh);
        devh = nullptr;
    }
    libusb_free_transfer(commandTransfer);
    libusb_free_transfer(replyTransfer);
    commandTransfer = replyTransfer = nullptr;
    libusb_exit(nullptr);
    return status;
}
