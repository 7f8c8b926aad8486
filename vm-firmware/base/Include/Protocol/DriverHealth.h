// Driver health protocol (UEFI specification): a driver reports the health of the controllers it manages,
// with messages, and repairs them.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiDriverHealthProtocolGuid = {
    0x2A534210, 0x9280, 0x41D8, {0xAE, 0x79, 0xCA, 0xDA, 0x01, 0xA2, 0xB1, 0x27}};

enum EFI_DRIVER_HEALTH_STATUS : UINT32 {
    EfiDriverHealthStatusHealthy,
    EfiDriverHealthStatusRepairRequired,
    EfiDriverHealthStatusConfigurationRequired,
    EfiDriverHealthStatusFailed,
    EfiDriverHealthStatusReconnectRequired,
    EfiDriverHealthStatusRebootRequired
};

// One message; a list ends with an entry whose HiiHandle is NULL.
struct EFI_DRIVER_HEALTH_HII_MESSAGE {
    EFI_HII_HANDLE HiiHandle;
    EFI_STRING_ID StringId;
    UINT64 MessageCode;
};
static_assert(sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE) == 24);

struct EFI_DRIVER_HEALTH_PROTOCOL;

using EFI_DRIVER_HEALTH_REPAIR_NOTIFY = EFI_STATUS(EFIAPI*)(IN UINTN Value, IN UINTN Limit);
// The message list is new pool memory the caller frees.
using EFI_DRIVER_HEALTH_GET_HEALTH_STATUS = EFI_STATUS(EFIAPI*)(
    IN EFI_DRIVER_HEALTH_PROTOCOL* This, IN EFI_HANDLE ControllerHandle OPTIONAL,
    IN EFI_HANDLE ChildHandle OPTIONAL, OUT EFI_DRIVER_HEALTH_STATUS* HealthStatus,
    OUT EFI_DRIVER_HEALTH_HII_MESSAGE** MessageList OPTIONAL, OUT EFI_HII_HANDLE* FormHiiHandle OPTIONAL);
using EFI_DRIVER_HEALTH_REPAIR = EFI_STATUS(EFIAPI*)(
    IN EFI_DRIVER_HEALTH_PROTOCOL* This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL,
    IN EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify OPTIONAL);

struct EFI_DRIVER_HEALTH_PROTOCOL {
    EFI_DRIVER_HEALTH_GET_HEALTH_STATUS GetHealthStatus;
    EFI_DRIVER_HEALTH_REPAIR Repair;
};
