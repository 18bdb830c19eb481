// SPDX-License-Identifier: MIT
// Preloaded into proxsteer by a test: libusb cannot start, as on a system without USB support.
#include <libusb.h>

extern "C" int LIBUSB_CALL libusb_init(libusb_context**)
{
    return LIBUSB_ERROR_OTHER;
}
