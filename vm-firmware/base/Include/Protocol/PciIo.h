// PCI I/O protocol (UEFI specification): one PCI function's configuration space, memory and I/O BARs. The
// boot manager reads the class code from configuration space.
#pragma once

#include "Uefi/UefiSpec.h"

// Declares the binary interface through which a driver reaches one PCI function: the GUID that
// identifies the protocol, the enumerations its calls take and the table of function pointers. The
// caller passes the table itself as This, and the accessors work on a count of elements of a
// chosen width, not on bytes. For DMA the order matters: allocate a buffer, map it, give the
// device address to the hardware, then unmap before freeing. Nothing is implemented here, so
// member order and enumeration values are the contract with the firmware that fills the table.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// The values run in groups of four, so the low two bits give the element size as a power of two:
// EfiPciIoWidthFifoUint32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes. Inserting or reordering an
// entry would break this and the binary interface.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
    // Fifo widths keep the device offset fixed while the buffer advances, as a data port needs.
    EfiPciIoWidthFifoUint8,
    EfiPciIoWidthFifoUint16,
    EfiPciIoWidthFifoUint32,
    EfiPciIoWidthFifoUint64,
    // Fill widths do the reverse: the device offset advances while the same buffer element is
    // written again.
    EfiPciIoWidthFillUint8,
    EfiPciIoWidthFillUint16,
    EfiPciIoWidthFillUint32,
    EfiPciIoWidthFillUint64,
    EfiPciIoWidthMaximum
};

// The direction is the device's view: a bus master read means that the device reads system memory.
// Map has to be told the right one because it may copy through an intermediate buffer.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead,
    EfiPciIoOperationBusMasterWrite,
    // Processor and device both use the memory while it stays mapped, so it has to come from
    // AllocateBuffer.
    EfiPciIoOperationBusMasterCommonBuffer,
    EfiPciIoOperationMaximum
};

// Selects what Attributes does with its mask: Set replaces the current set, Enable and Disable
// change just the bits given, and Get and Supported answer through Result.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet,
    EfiPciIoAttributeOperationSet,
    EfiPciIoAttributeOperationEnable,
    EfiPciIoAttributeOperationDisable,
    EfiPciIoAttributeOperationSupported,
    EfiPciIoAttributeOperationMaximum
};

struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                            IN EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            IN UINT8 BarIndex, IN UINT64 Offset,
                                                            IN UINT64 Mask, IN UINT64 Value, IN UINT64 Delay,
                                                            OUT UINT64* Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                       IN EFI_PCI_IO_PROTOCOL_WIDTH Width, IN UINT8 BarIndex,
                                                       IN UINT64 Offset, IN UINTN Count, IN OUT VOID* Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                       IN EFI_PCI_IO_PROTOCOL_WIDTH Width, IN UINT32 Offset,
                                                       IN UINTN Count, IN OUT VOID* Buffer);
using EFI_PCI_IO_PROTOCOL_COPY_MEM = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                         IN EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         IN UINT8 DestBarIndex, IN UINT64 DestOffset,
                                                         IN UINT8 SrcBarIndex, IN UINT64 SrcOffset,
                                                         IN UINTN Count);
using EFI_PCI_IO_PROTOCOL_MAP = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                    IN EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    IN VOID* HostAddress, IN OUT UINTN* NumberOfBytes,
                                                    OUT EFI_PHYSICAL_ADDRESS* DeviceAddress,
                                                    OUT VOID** Mapping);
using EFI_PCI_IO_PROTOCOL_UNMAP = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This, IN VOID* Mapping);
using EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                                IN EFI_ALLOCATE_TYPE Type,
                                                                IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                                                OUT VOID** HostAddress, IN UINT64 Attributes);
using EFI_PCI_IO_PROTOCOL_FREE_BUFFER = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This, IN UINTN Pages,
                                                            IN VOID* HostAddress);
using EFI_PCI_IO_PROTOCOL_FLUSH = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This);
using EFI_PCI_IO_PROTOCOL_GET_LOCATION = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                             OUT UINTN* SegmentNumber, OUT UINTN* BusNumber,
                                                             OUT UINTN* DeviceNumber,
                                                             OUT UINTN* FunctionNumber);
using EFI_PCI_IO_PROTOCOL_ATTRIBUTES =
    EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This, IN EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                        IN UINT64 Attributes, OUT UINT64* Result OPTIONAL);
using EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                                   IN UINT8 BarIndex, OUT UINT64* Supports,
                                                                   OUT VOID** Resources OPTIONAL);
using EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN EFI_PCI_IO_PROTOCOL* This,
                                                                   IN UINT64 Attributes, IN UINT8 BarIndex,
                                                                   IN OUT UINT64* Offset,
                                                                   IN OUT UINT64* Length);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Configuration space is not behind a BAR, so these calls take no BarIndex, and their offset is 32
// bits wide instead of 64.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    // NumberOfBytes may come back smaller than requested; the caller must then transfer the rest
    // through further mappings. Mapping is the token to hand to Unmap.
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    UINT64 RomSize;
    VOID* RomImage;
};
// Two poll functions and the Read and Write pairs of Mem and Io come first: 6 pointers of 8 bytes
// each make 48.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
// 18 function pointers take 144 bytes, RomSize and RomImage 8 each, which gives 160. This holds
// for 64-bit pointers only.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// Class codes of configuration space (offsets 9 to 11: programming interface, subclass, base class).
inline constexpr UINT8 PCI_CLASS_SERIAL = 0x0C;
// A subclass has a meaning only within its base class, so both bytes must match: three bytes read
// from offset 9 end in 0x03, 0x0C for a USB controller.
inline constexpr UINT8 PCI_CLASS_SERIAL_USB = 0x03;
