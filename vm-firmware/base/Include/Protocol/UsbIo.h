// USB I/O protocol (UEFI specification): one USB device interface, with its descriptors and string
// descriptors.
#pragma once

#include "Uefi/UefiSpec.h"

// Lets a driver talk to one USB interface through a table of function pointers, and defines the
// packed records those calls fill or send. A caller obtains the table under this GUID, reads the
// descriptors to learn the class and the endpoint addresses, then passes an endpoint address to
// the transfer function that suits its type. Control requests instead carry an
// EFI_USB_DEVICE_REQUEST and a direction. Record layouts follow the bytes on the USB wire, and the
// order of the table is a contract with whichever module installs it, so neither may be
// rearranged.
inline constexpr EFI_GUID gEfiUsbIoProtocolGuid = {
    0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

#pragma pack(push, 1)
struct EFI_USB_DEVICE_DESCRIPTOR {
    UINT8 Length;
    UINT8 DescriptorType;
    // Binary-coded decimal, as is BcdDevice: 0x0210 reads as 2.10.
    UINT16 BcdUSB;
    UINT8 DeviceClass;
    UINT8 DeviceSubClass;
    UINT8 DeviceProtocol;
    UINT8 MaxPacketSize0;
    UINT16 IdVendor;
    UINT16 IdProduct;
    UINT16 BcdDevice;
    // This and the next two fields are string indexes, not text. A nonzero index goes to
    // UsbGetStringDescriptor as StringID; zero means the device has no such string.
    UINT8 StrManufacturer;
    UINT8 StrProduct;
    UINT8 StrSerialNumber;
    UINT8 NumConfigurations;
};
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);

// Needs the packing: the UINT16 would otherwise round the size up from 9 to 10.
struct EFI_USB_CONFIG_DESCRIPTOR {
    UINT8 Length;
    UINT8 DescriptorType;
    // Covers this descriptor and the interface, endpoint and class descriptors that follow it. One
    // interface with one endpoint gives 9 + 9 + 7 = 25.
    UINT16 TotalLength;
    UINT8 NumInterfaces;
    // The number that selects this configuration in a SET_CONFIGURATION request; the Configuration
    // field after it is only a string index.
    UINT8 ConfigurationValue;
    UINT8 Configuration;
    UINT8 Attributes;
    // Counted in 2 mA units below SuperSpeed, so 50 means 100 mA.
    UINT8 MaxPower;
};
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);

struct EFI_USB_INTERFACE_DESCRIPTOR {
    UINT8 Length;
    UINT8 DescriptorType;
    UINT8 InterfaceNumber;
    UINT8 AlternateSetting;
    // Leaves out endpoint zero, so an interface that uses only control transfers reports 0 here.
    UINT8 NumEndpoints;
    UINT8 InterfaceClass;
    UINT8 InterfaceSubClass;
    UINT8 InterfaceProtocol;
    UINT8 Interface;
};
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);

struct EFI_USB_ENDPOINT_DESCRIPTOR {
    UINT8 Length;
    UINT8 DescriptorType;
    // Bit 7 is the direction (set for IN) and the low four bits are the number: 0x81 is endpoint 1
    // IN. The DeviceEndpoint arguments of the transfer functions take this form.
    UINT8 EndpointAddress;
    // The low two bits give the transfer type: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
    UINT8 Attributes;
    UINT16 MaxPacketSize;
    UINT8 Interval;
};
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);

// The eight-byte setup packet of a control transfer. Reading the device descriptor uses
// RequestType 0x80, Request 6, Value 0x0100, Index 0 and Length 18.
struct EFI_USB_DEVICE_REQUEST {
    UINT8 RequestType;
    UINT8 Request;
    UINT16 Value;
    UINT16 Index;
    UINT16 Length;
};
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8);
#pragma pack(pop)

// Must agree with bit 7 of RequestType when there is a data stage; EfiUsbNoData is for requests
// whose Length is zero.
enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

// Declared early because the function types below take a pointer to the table that is itself built
// from them.
struct EFI_USB_IO_PROTOCOL;

using EFI_ASYNC_USB_TRANSFER_CALLBACK = EFI_STATUS(EFIAPI*)(IN VOID* Data, IN UINTN DataLength,
                                                            IN VOID* Context, IN UINT32 Status);

using EFI_USB_IO_CONTROL_TRANSFER = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This,
                                                        IN EFI_USB_DEVICE_REQUEST* Request,
                                                        IN EFI_USB_DATA_DIRECTION Direction,
                                                        IN UINT32 Timeout, IN OUT VOID* Data OPTIONAL,
                                                        IN UINTN DataLength OPTIONAL, OUT UINT32* Status);
using EFI_USB_IO_BULK_TRANSFER = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint,
                                                     IN OUT VOID* Data, IN OUT UINTN* DataLength,
                                                     IN UINTN Timeout, OUT UINT32* Status);
using EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER = EFI_STATUS(EFIAPI*)(
    IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint, IN BOOLEAN IsNewTransfer,
    IN UINTN PollingInterval OPTIONAL, IN UINTN DataLength OPTIONAL,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack OPTIONAL, IN VOID* Context OPTIONAL);
using EFI_USB_IO_SYNC_INTERRUPT_TRANSFER = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This,
                                                               IN UINT8 DeviceEndpoint, IN OUT VOID* Data,
                                                               IN OUT UINTN* DataLength, IN UINTN Timeout,
                                                               OUT UINT32* Status);
using EFI_USB_IO_ISOCHRONOUS_TRANSFER = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This,
                                                            IN UINT8 DeviceEndpoint, IN OUT VOID* Data,
                                                            IN UINTN DataLength, OUT UINT32* Status);
using EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER = EFI_STATUS(EFIAPI*)(
    IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint, IN OUT VOID* Data, IN UINTN DataLength,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, IN VOID* Context OPTIONAL);
using EFI_USB_IO_GET_DEVICE_DESCRIPTOR = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This,
                                                             OUT EFI_USB_DEVICE_DESCRIPTOR* DeviceDescriptor);
using EFI_USB_IO_GET_CONFIG_DESCRIPTOR =
    EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This, OUT EFI_USB_CONFIG_DESCRIPTOR* ConfigurationDescriptor);
using EFI_USB_IO_GET_INTERFACE_DESCRIPTOR =
    EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This, OUT EFI_USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor);
using EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR =
    EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This, IN UINT8 EndpointIndex,
                        OUT EFI_USB_ENDPOINT_DESCRIPTOR* EndpointDescriptor);
// The string is new pool memory the caller frees.
using EFI_USB_IO_GET_STRING_DESCRIPTOR = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This, IN UINT16 LangID,
                                                             IN UINT8 StringID, OUT CHAR16** String);
// The table belongs to the device; TableSize is in bytes.
using EFI_USB_IO_GET_SUPPORTED_LANGUAGE = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This,
                                                              OUT UINT16** LangIDTable,
                                                              OUT UINT16* TableSize);
using EFI_USB_IO_PORT_RESET = EFI_STATUS(EFIAPI*)(IN EFI_USB_IO_PROTOCOL* This);

// Callers reach each function by its offset, so a new, removed or moved member would make existing
// binaries call the wrong one.
struct EFI_USB_IO_PROTOCOL {
    EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
    EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
    // IsNewTransfer selects between two jobs: TRUE starts periodic polling that reports through
    // the callback, FALSE cancels the polling on that endpoint.
    EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
    EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
    EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
    EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
    EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
    EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
    EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
    EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
    EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
    EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
    EFI_USB_IO_PORT_RESET UsbPortReset;
};
// Thirteen pointers of 8 bytes, 104 in all; this also ties the header to 64-bit builds.
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * 8);
