// Serial I/O protocol (UEFI specification): a serial port's line settings, control bits and byte transfer.
#pragma once

#include "Uefi/UefiSpec.h"

#include <cstddef>

// Declares the table through which a caller sets up a serial port and moves bytes over it.
// Settings go in through SetAttributes and can be read back from the structure behind Mode, while
// Read and Write carry the data.
inline constexpr EFI_GUID gEfiSerialIoProtocolGuid = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};

// Zero asks for the device's default parity, so it differs from NoParity.
enum EFI_PARITY_TYPE : UINT32 {
    DefaultParity = 0,
    NoParity = 1,
    EvenParity = 2,
    OddParity = 3,
    MarkParity = 4,
    SpaceParity = 5
};

// The values are codes, not numbers of bits: 2 stands for one and a half stop bits and 3 for two.
enum EFI_STOP_BITS_TYPE : UINT32 {
    DefaultStopBits = 0,
    OneStopBit = 1,
    OneFiveStopBits = 2,
    TwoStopBits = 3
};

struct EFI_SERIAL_IO_MODE {
    UINT32 ControlMask;
    UINT32 Timeout; // microseconds
    UINT64 BaudRate;
    UINT32 ReceiveFifoDepth;
    UINT32 DataBits;
    // Holds an EFI_PARITY_TYPE value, as StopBits below holds an EFI_STOP_BITS_TYPE value.
    UINT32 Parity;
    UINT32 StopBits;
};
// Two UINT32, one UINT64 and four UINT32 add up to 8 + 8 + 16 = 32 bytes without padding.
static_assert(sizeof(EFI_SERIAL_IO_MODE) == 32);
static_assert(offsetof(EFI_SERIAL_IO_MODE, BaudRate) == 8);

struct EFI_SERIAL_IO_PROTOCOL;

using EFI_SERIAL_RESET = EFI_STATUS(EFIAPI*)(IN EFI_SERIAL_IO_PROTOCOL* This);
using EFI_SERIAL_SET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN EFI_SERIAL_IO_PROTOCOL* This, IN UINT64 BaudRate,
                                                      IN UINT32 ReceiveFifoDepth, IN UINT32 Timeout,
                                                      IN EFI_PARITY_TYPE Parity, IN UINT8 DataBits,
                                                      IN EFI_STOP_BITS_TYPE StopBits);
using EFI_SERIAL_SET_CONTROL_BITS = EFI_STATUS(EFIAPI*)(IN EFI_SERIAL_IO_PROTOCOL* This, IN UINT32 Control);
using EFI_SERIAL_GET_CONTROL_BITS = EFI_STATUS(EFIAPI*)(IN EFI_SERIAL_IO_PROTOCOL* This, OUT UINT32* Control);
using EFI_SERIAL_WRITE = EFI_STATUS(EFIAPI*)(IN EFI_SERIAL_IO_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                             IN VOID* Buffer);
using EFI_SERIAL_READ = EFI_STATUS(EFIAPI*)(IN EFI_SERIAL_IO_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                            OUT VOID* Buffer);

struct EFI_SERIAL_IO_PROTOCOL {
    UINT32 Revision;
    EFI_SERIAL_RESET Reset;
    EFI_SERIAL_SET_ATTRIBUTES SetAttributes;
    EFI_SERIAL_SET_CONTROL_BITS SetControl;
    EFI_SERIAL_GET_CONTROL_BITS GetControl;
    // BufferSize returns the number of bytes really transferred, which can be smaller than
    // requested after a timeout.
    EFI_SERIAL_WRITE Write;
    EFI_SERIAL_READ Read;
    EFI_SERIAL_IO_MODE* Mode;
};
