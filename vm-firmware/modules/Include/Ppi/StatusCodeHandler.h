// The PEI status-code handler registration PPI (PI specification): handlers that the router calls with
// every reported status code.
#pragma once

#include "Pi/PiPeiCis.h"

using EFI_PEI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                         IN EFI_STATUS_CODE_TYPE Type,
                                                         IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                         IN CONST EFI_GUID* CallerId,
                                                         IN CONST EFI_STATUS_CODE_DATA* Data);

struct EFI_PEI_RSC_HANDLER_PPI {
    EFI_STATUS(EFIAPI* Register)(IN EFI_PEI_RSC_HANDLER_CALLBACK Callback);
    EFI_STATUS(EFIAPI* Unregister)(IN EFI_PEI_RSC_HANDLER_CALLBACK Callback);
};
static_assert(sizeof(EFI_PEI_RSC_HANDLER_PPI) == 16);

inline constexpr EFI_GUID gEfiPeiRscHandlerPpiGuid = {
    0x0065D394, 0x9951, 0x4144, {0x82, 0xA3, 0x0A, 0xFC, 0x85, 0x79, 0xC2, 0x51}};

// The router's callback tables: GUID HOBs of 64 handler slots each, with the count of slots in use.
inline constexpr EFI_GUID gStatusCallbackTableGuid = {
    0xE701458C, 0x4900, 0x4CA5, {0xB7, 0x72, 0x3D, 0x37, 0x94, 0x9F, 0x79, 0x27}};
inline constexpr UINTN STATUS_CALLBACK_SLOTS = 64;
struct StatusCallbackTable {
    UINT64 NumberOfEntries;
    UINT64 Slots[STATUS_CALLBACK_SLOTS];
};
static_assert(sizeof(StatusCallbackTable) + 24 == 544);

// The memory log of status codes that StatusSinkStage keeps: a ring of records in a GUID HOB.
inline constexpr EFI_GUID gStatusMemoryRecordGuid = {
    0x060CC026, 0x4C0D, 0x4DDA, {0x8F, 0x41, 0x59, 0x5F, 0xEF, 0x00, 0xA5, 0x02}};
inline constexpr UINT32 MEMORY_RECORD_CAPACITY = 85;
struct MemoryRecord {
    UINT32 CodeType;
    UINT32 Value;
    UINT32 Instance;
};
struct MemoryRecordPacket {
    UINT16 WrapCount;
    UINT16 NextRecord;
    UINT32 RecordCapacity;
};
static_assert(sizeof(MemoryRecord) == 12 && sizeof(MemoryRecordPacket) == 8);
static_assert(24 + sizeof(MemoryRecordPacket) + MEMORY_RECORD_CAPACITY * 12 == 1052);
