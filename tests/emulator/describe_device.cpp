// SPDX-License-Identifier: MIT
// Prints what libusb reads of the emulated device's descriptors, as a client would see them.
#include <cstdio>

#include <libusb.h>

// Opens the first device with ID 1915:0101 in libusb's default context and walks down from the
// device descriptor to the active configuration, its interfaces and their endpoints, printing one
// line for each. The exit status tells how far it got: 1 when libusb does not start, 2 when no
// such device can be opened, 3 when the configuration cannot be read.
int main()
{
    if (libusb_init(nullptr) < 0) return 1;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
    if (!handle) return 2;
    libusb_device* device = libusb_get_device(handle);
    libusb_device_descriptor d {};
    libusb_get_device_descriptor(device, &d);
    // bcdUSB is binary-coded decimal, so both halves print as hex: 0x0210 comes out as 2.10.
    std::printf("device %04x:%04x usb %x.%02x ep0 %d configurations %d speed %d\n", d.idVendor, d.idProduct,
                d.bcdUSB >> 8, d.bcdUSB & 0xFF, d.bMaxPacketSize0, d.bNumConfigurations,
                libusb_get_device_speed(device));
    libusb_config_descriptor* config = nullptr;
    const int r = libusb_get_active_config_descriptor(device, &config);
    if (r < 0) {
        std::printf("configuration descriptor: error %d\n", r);
        return 3;
    }
    std::printf("configuration %d interfaces %d\n", config->bConfigurationValue, config->bNumInterfaces);
    for (int n = 0; n < config->bNumInterfaces; ++n) {
        // Alternate setting 0 alone is shown.
        const libusb_interface_descriptor& i = config->interface[n].altsetting[0];
        std::printf("interface %d class %02x endpoints %d\n", i.bInterfaceNumber, i.bInterfaceClass, i.bNumEndpoints);
        // The low two bits of bmAttributes are the transfer type: 0 control, 1 isochronous, 2
        // bulk, 3 interrupt.
        for (int e = 0; e < i.bNumEndpoints; ++e)
            std::printf("endpoint %02x type %d size %d\n", i.endpoint[e].bEndpointAddress,
                        i.endpoint[e].bmAttributes & 3, i.endpoint[e].wMaxPacketSize);
    }
    libusb_free_config_descriptor(config);
    libusb_close(handle);
    libusb_exit(nullptr);
    return 0;
}
