// Stand-in for the FTDI D2XX driver library: the calls the DMX512 output
// uses, shaped as the driver library has them (status results, handles,
// flags), prefixed korv_ft_.
//
// Two back ends:
//   * adapters: the calls map onto libftdi1 (libftdi1.so.2, loaded when first
//     needed; without it the adapter list cannot be had);
//   * simulation: when the environment variable KORV_FTDI_SIMULATE names a
//     folder, every sub-folder of it is an adapter whose serial number is the
//     sub-folder's name (adapters listed in name order).  In an adapter's
//     folder:
//       description    first line: the adapter's description (else empty)
//       fail-open      present: opening the adapter fails
//       fail-strings   present: its serial number and description cannot be read
//       fail-write     present: writes fail after as many successful ones as
//                      the number it holds (none when it holds no number)
//     and, present in the simulation folder itself, "fail-list" makes the
//     adapter count fail.  Each opened adapter records what is done to it:
//       log      one line per call: "open", "reset", "divisor <n>",
//                "data <bits> <stop bits> <parity>", "flow <mode> <xon> <xoff>",
//                "rts 0", "rts 1", "purge <mask>", "break on <ns>",
//                "break off <ns>", "write <bytes> <ns>", "write failed",
//                "close"; <ns> is the monotonic time (CLOCK_MONOTONIC) at
//                which the call acts on the line (a write: when it starts)
//       frames   the bytes of every successful write, one after the other.
//     The variable is read by every call; an open adapter keeps its back end.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define KORV_FTDI_API __attribute__((visibility("default")))
#else
#define KORV_FTDI_API
#endif

typedef void* KORV_FT_HANDLE;
typedef uint32_t KORV_FT_STATUS;

// Results.
enum : uint32_t {
    KORV_FT_OK = 0,
    KORV_FT_INVALID_HANDLE = 1,
    KORV_FT_DEVICE_NOT_FOUND = 2,
    KORV_FT_DEVICE_NOT_OPENED = 3,
    KORV_FT_IO_ERROR = 4,
    KORV_FT_INSUFFICIENT_RESOURCES = 5,
    KORV_FT_INVALID_PARAMETER = 6,
    KORV_FT_OTHER_ERROR = 18,
};

// korv_ft_list_devices flags: the count only (arg1: uint32_t* count), or by
// index (arg1: the index cast to a pointer, arg2: a buffer of
// KORV_FT_STRING_SIZE bytes) with the serial number or the description.
enum : uint32_t {
    KORV_FT_LIST_NUMBER_ONLY = 0x80000000u,
    KORV_FT_LIST_BY_INDEX = 0x40000000u,
    KORV_FT_OPEN_BY_SERIAL_NUMBER = 1,
    KORV_FT_OPEN_BY_DESCRIPTION = 2,
};
enum { KORV_FT_STRING_SIZE = 64 };

// Line settings.
enum : uint8_t {
    KORV_FT_BITS_7 = 7,
    KORV_FT_BITS_8 = 8,
    KORV_FT_STOP_BITS_1 = 0,
    KORV_FT_STOP_BITS_2 = 2,
    KORV_FT_PARITY_NONE = 0,
    KORV_FT_PARITY_ODD = 1,
    KORV_FT_PARITY_EVEN = 2,
    KORV_FT_PARITY_MARK = 3,
    KORV_FT_PARITY_SPACE = 4,
};
enum : uint16_t {
    KORV_FT_FLOW_NONE = 0x0000,
    KORV_FT_FLOW_RTS_CTS = 0x0100,
    KORV_FT_FLOW_DTR_DSR = 0x0200,
    KORV_FT_FLOW_XON_XOFF = 0x0400,
};
enum : uint32_t { KORV_FT_PURGE_RX = 1, KORV_FT_PURGE_TX = 2 };

extern "C" {
KORV_FTDI_API KORV_FT_STATUS korv_ft_list_devices(void* arg1, void* arg2, uint32_t flags);
// Opens an adapter by serial number or description (flags above).
KORV_FTDI_API KORV_FT_STATUS korv_ft_open_ex(const void* arg, uint32_t flags, KORV_FT_HANDLE* handle);
KORV_FTDI_API KORV_FT_STATUS korv_ft_reset_device(KORV_FT_HANDLE handle);
// Baud rate 3,000,000 / divisor (12: 250,000 baud).
KORV_FTDI_API KORV_FT_STATUS korv_ft_set_divisor(KORV_FT_HANDLE handle, uint16_t divisor);
KORV_FTDI_API KORV_FT_STATUS korv_ft_set_data_characteristics(KORV_FT_HANDLE handle, uint8_t word_length,
                                                               uint8_t stop_bits, uint8_t parity);
KORV_FTDI_API KORV_FT_STATUS korv_ft_set_flow_control(KORV_FT_HANDLE handle, uint16_t flow, uint8_t xon,
                                                       uint8_t xoff);
KORV_FTDI_API KORV_FT_STATUS korv_ft_clr_rts(KORV_FT_HANDLE handle);
KORV_FTDI_API KORV_FT_STATUS korv_ft_purge(KORV_FT_HANDLE handle, uint32_t mask);
KORV_FTDI_API KORV_FT_STATUS korv_ft_set_break_on(KORV_FT_HANDLE handle);
KORV_FTDI_API KORV_FT_STATUS korv_ft_set_break_off(KORV_FT_HANDLE handle);
KORV_FTDI_API KORV_FT_STATUS korv_ft_write(KORV_FT_HANDLE handle, const void* buffer, uint32_t size,
                                           uint32_t* written);
// Closes the adapter; the handle is invalid afterwards.
KORV_FTDI_API KORV_FT_STATUS korv_ft_close(KORV_FT_HANDLE handle);
}
