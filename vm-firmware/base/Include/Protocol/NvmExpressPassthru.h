// NVM Express pass-through protocol (UEFI specification): raw admin and I/O commands to an NVMe controller.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

// Carries single NVMe commands from a caller to the controller. The caller fills an
// EFI_NVM_EXPRESS_COMMAND, points a packet at it together with a completion record and a data
// buffer, and hands the packet to PassThru. Namespaces are found with GetNextNamespace, and two
// further calls translate between namespace ids and device paths. The packet holds only pointers,
// so command, completion and buffers belong to the caller and must outlive the call, or the event
// when one is given.
inline constexpr EFI_GUID gEfiNvmExpressPassThruProtocolGuid = {
    0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
    UINT32 Attributes;
    // Alignment that transfer buffers must have; 0 and 1 both mean none is needed.
    UINT32 IoAlign;
    UINT32 NvmeVersion;
};

// Which of the command dwords 2, 3 and 10 to 15 the controller is given.
inline constexpr UINT8 CDW2_VALID = 0x01;
inline constexpr UINT8 CDW3_VALID = 0x02;
inline constexpr UINT8 CDW10_VALID = 0x04;
inline constexpr UINT8 CDW11_VALID = 0x08;
inline constexpr UINT8 CDW12_VALID = 0x10;
inline constexpr UINT8 CDW13_VALID = 0x20;
inline constexpr UINT8 CDW14_VALID = 0x40;
inline constexpr UINT8 CDW15_VALID = 0x80;

inline constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
inline constexpr UINT8 NVME_IO_QUEUE = 0x01;
inline constexpr UINT8 NVME_ADMIN_IDENTIFY_CMD = 0x06;
// Goes into Cdw10 of an identify command to select the controller's data instead of a namespace's.
inline constexpr UINT32 NVME_IDENTIFY_CONTROLLER_STRUCT = 1;

// The widths 8 + 2 + 22 fill exactly one 32-bit dword.
struct NVME_CDW0 {
    UINT32 Opcode : 8;
    UINT32 FusedOperation : 2;
    UINT32 Reserved : 22;
};

struct EFI_NVM_EXPRESS_COMMAND {
    NVME_CDW0 Cdw0;
    // A dword set below without its bit here is not marked as valid. An identify with Cdw10 = 1
    // needs CDW10_VALID, 0x04; using Cdw10 and Cdw11 needs 0x04 | 0x08 = 0x0C.
    UINT8 Flags;
    UINT32 Nsid;
    UINT32 Cdw2;
    UINT32 Cdw3;
    UINT32 Cdw10;
    UINT32 Cdw11;
    UINT32 Cdw12;
    UINT32 Cdw13;
    UINT32 Cdw14;
    UINT32 Cdw15;
};
// Flags ends at byte 5 and three bytes of padding bring Nsid to 8.
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
// Nine dwords follow from offset 8, so 8 + 36 = 44.
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);

struct EFI_NVM_EXPRESS_COMPLETION {
    UINT32 DW0;
    UINT32 DW1;
    UINT32 DW2;
    UINT32 DW3;
};

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
    // One second is 10,000,000 units.
    UINT64 CommandTimeout; // units of 100 ns
    VOID* TransferBuffer;
    UINT32 TransferLength;
    VOID* MetadataBuffer;
    UINT32 MetadataLength;
    UINT8 QueueType;
    EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
    EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
};
// MetadataLength sits at 32 and QueueType at 36; three padding bytes then align the pointer at 40.
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

using EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU =
    EFI_STATUS(EFIAPI*)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN UINT32 NamespaceId,
                        IN OUT EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, IN EFI_EVENT Event OPTIONAL);
using EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE =
    EFI_STATUS(EFIAPI*)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN OUT UINT32* NamespaceId);
using EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH =
    EFI_STATUS(EFIAPI*)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN UINT32 NamespaceId,
                        OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
using EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE =
    EFI_STATUS(EFIAPI*)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                        OUT UINT32* NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
    EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
    EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
    // NamespaceId is both input and output: start with 0xFFFFFFFF for the first namespace, then
    // pass back each id received.
    EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
    EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
    EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
