// UEFI library services used by DXE modules: configuration tables, best-language matching, reading a
// variable into new memory, console printing and event groups.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

EFI_STATUS EFIAPI SystemConfigTableFind(IN CONST EFI_GUID* TableGuid, OUT VOID** Table);
// Returns a new pool copy of the supported language that best matches one of the requested languages
// (a NULL-ended list of 8-bit strings), or NULL.
CHAR8* EFIAPI BestLanguageMatch(IN CONST CHAR8* SupportedLanguages, IN BOOLEAN Iso639Language, ...);
EFI_STATUS EFIAPI ReadVariableAlloc(IN CONST CHAR16* Name, IN CONST EFI_GUID* Guid, OUT VOID** Value,
                                    OUT UINTN* Size OPTIONAL);
EFI_STATUS EFIAPI ReadGlobalVariableAlloc(IN CONST CHAR16* Name, OUT VOID** Value, OUT UINTN* Size OPTIONAL);
UINTN EFIAPI ConsolePrint(IN CONST CHAR16* Format, ...);
VOID EFIAPI EmptyEventNotify(IN EFI_EVENT Event, IN VOID* Context);
// Signals every event of the group: CreateEventEx, SignalEvent, CloseEvent.
VOID EFIAPI EventGroupSignal(IN CONST EFI_GUID* EventGroup);
