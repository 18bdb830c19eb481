#include "link.h"

#include <cstdio>

libusb_device_handle* devh = nullptr;
int32_t r = 0;
int32_t received = 0;
bool linkLost = false;

int32_t init_link()
{
    return libusb_init(nullptr);
}

int32_t find_nrf_device()
{
    devh = libusb_open_device_with_vid_pid(nullptr, baseStationVendorId, baseStationProductId);
    return devh ? 0 : -1;
}

int32_t diagnose_open_failure()
{
    libusb_device** list = nullptr;
    int32_t status = LIBUSB_ERROR_NOT_FOUND;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    for (ssize_t n = 0; n < count; ++n) {
        libusb_device_descriptor descriptor{};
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

// A transfer that reports a dead device can never succeed again.
static void noteFailure(int32_t status)
{
    if (status == LIBUSB_ERROR_NO_DEVICE) linkLost = true;
}

int32_t usb_send(void* data, int32_t nbytes)
{
    int transferred = 0;
    int32_t status = libusb_bulk_transfer(devh, commandEndpoint, static_cast<unsigned char*>(data), packetLength,
                                          &transferred, transferTimeout);
    if (status < 0) {
        std::fprintf(stderr, "bulk write error %d\n", status);
        noteFailure(status);
        return status;
    }
    if (transferred < nbytes) {
        std::fprintf(stderr, "short write (%d)\n", transferred);
        return -1;
    }
    return 0;
}

int32_t usb_receive(void* data, int32_t nbytes)
{
    int count = 0;
    int32_t status = libusb_bulk_transfer(devh, replyEndpoint, static_cast<unsigned char*>(data), nbytes, &count,
                                          transferTimeout);
    received = count;
    if (status < 0) {
        std::fprintf(stderr, "bulk read error %d\n", status);
        noteFailure(status);
        return status;
    }
    if (received < nbytes) {
        std::fprintf(stderr, "short read (%d)\n", received);
        return -1;
    }
    return 0;
}

int32_t close_link()
{
    // Fails harmlessly when the claim had failed or the device is gone; the handle is closed either way.
    int32_t status = libusb_release_interface(devh, baseStationInterface);
    libusb_close(devh);
    devh = nullptr;
    libusb_exit(nullptr);
    return status;
}
