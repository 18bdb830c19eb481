// SPDX-License-Identifier: MIT
// The link to the radio base station: every libusb call of the controller lives in link.cpp, and every packet
// moves through the link's Transport.
#pragma once

#include <cstdint>

#include <libusb.h>

#include "exchange_record.h"
#include "options.h"
#include "packet.h"

// Base-station identity and transfer constants.
constexpr uint16_t baseStationVendorId = 0x1915;
constexpr uint16_t baseStationProductId = 0x0101;
constexpr int baseStationInterface = 0;
constexpr unsigned char commandEndpoint = 0x01; // bulk OUT: command packets
constexpr unsigned char replyEndpoint = 0x81;   // bulk IN: reply packets
constexpr unsigned int transferTimeout = 5000;  // ms, each transfer, each direction

// How a stop (or a pause) cuts a transfer short: a transfer in flight may finish for stopGrace after the stop is seen (a
// station that answers promptly completes the exchange), then it is cancelled; the wait looks at the stop flag
// every eventPollInterval. A transfer ended so is reported by no line and returns transferCancelled.
constexpr int32_t stopGrace = 20;         // ms
constexpr int32_t eventPollInterval = 10; // ms
constexpr int32_t transferCancelled = LIBUSB_ERROR_INTERRUPTED;
constexpr int32_t reconnectPollInterval = 500; // ms between attempts to open an unplugged base station again

// How packets move: the one seam of every packet's I/O. The program's is libusb's (usbTransport: bulk transfers on
// devh, waited for in libusb's event loop so that a stop can cut them short); a simulator that steps the controller
// in its own process sets one of its own in stationLink.transport, and usb_send and usb_receive report what it did
// as they report libusb's transfers. send and receive move `length` bytes from or to `data` within `timeout` ms
// (1 to transferTimeout), the bytes moved in `moved`: 0, or libusb's negative code; `cancellable`: a stop or a
// pause seen stopGrace ago ends the transfer with transferCancelled (the stop packet's is not). clearStall clears
// the halt of a stalled endpoint (0, or libusb's code); nullptr where nothing stalls.
struct Transport {
    int32_t (*send)(void* data, int32_t length, unsigned int timeout, bool cancellable, int32_t* moved);
    int32_t (*receive)(void* data, int32_t length, unsigned int timeout, bool cancellable, int32_t* moved);
    int32_t (*clearStall)(unsigned char endpoint);
};
extern const Transport usbTransport;

// The link to the base station and what it keeps between transfers; LinkState {} is a fresh process's.
struct LinkState {
    const Transport* transport = &usbTransport;
    libusb_device_handle* devh = nullptr; // the open base station; set by find_nrf_device
    int32_t status = 0;                   // r: the program-wide status of the last step
    int32_t received = 0;                 // bytes moved by the last usb_receive
    bool lost = false;                    // a transfer reported LIBUSB_ERROR_NO_DEVICE: the handle is dead
    // What the last command transfer and the last reply transfer met, for the exchange's record: the kind, and
    // libusb's code (or the bytes moved of a short transfer).
    Fault sendFault = Fault::none, receiveFault = Fault::none;
    int32_t sendFaultCode = 0, receiveFaultCode = 0;
    // A stop or a pause seen by the transfers, and since when (machine clock, ns): it cuts them short stopGrace on.
    bool stopSeen = false;
    int64_t stopSeenAt = 0;
    bool clearFailureReported = false; // the line of a stall whose halt could not be cleared was said
    bool choiceTold = false;           // the line on choosing among several base stations was said
    // --device with --reconnect: the serial number of the base station --device chose, by which it is found again
    // after an unplug (it comes back at another address); empty before the first open, or when it has none.
    char deviceSerial[serialTextSize] = {};
    bool findingAgain = false; // reopen_link is looking: --device's base station is found by deviceSerial
};
extern LinkState stationLink;
inline libusb_device_handle*& devh = stationLink.devh;
inline int32_t& r = stationLink.status;

// Initialises libusb on its default context and allocates the two transfers every packet moves through
// (libusb's memory, taken once here): 0, or libusb's negative code.
int32_t init_link();
// libusb's name for one of its error codes ("LIBUSB_ERROR_ACCESS").
const char* link_error_name(int32_t status);
// Opens the first device with the base station's ids: 0, or -1 when there is none or it cannot be opened.
int32_t find_nrf_device();
// --list: one line per base station (BUS:ADDR and serial number) on stdout; 0.
int32_t list_devices();
// Explains a failed find_nrf_device: the libusb code of opening a present base station (for instance
// LIBUSB_ERROR_ACCESS), or LIBUSB_ERROR_NOT_FOUND when none is attached.
int32_t diagnose_open_failure();
// Claims interface 0 of devh: 0, or libusb's negative code.
int32_t claim_interface();
// One bulk OUT transfer of packetLength bytes from data: 0 when at least nbytes went out, else a negative status.
// A transfer that stalls has its endpoint's halt cleared before the next one.
int32_t usb_send(void* data, int32_t nbytes);
// As usb_send, for the stop packet: it is never cancelled and waits out its time-out of `timeout` ms (at most
// transferTimeout; LIBUSB_ERROR_TIMEOUT at once when it is not above 0).
int32_t usb_send_last(void* data, int32_t nbytes, int32_t timeout);
// One bulk IN transfer of nbytes into data: 0 when all arrived, else a negative status; what arrived stays in data.
int32_t usb_receive(void* data, int32_t nbytes);
// Closes the dead handle of an unplugged base station and waits, looking every reconnectPollInterval, until one
// can be opened again (0). A stop cuts the wait short for one last look: 0 when it is back, else transferCancelled.
int32_t reopen_link();
// Releases interface 0, closes the handle and exits the library (after the loop has ended).
int32_t close_link();
