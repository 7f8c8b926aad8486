// Status codes in PEI: reported through the ReportStatusCode service. Until a status-code PPI is there the
// service answers EFI_NOT_AVAILABLE_YET, which counts as success here.
#pragma once

#include "Library/StatusCodeTypeLib.h"
#include "Pi/PiPeiCis.h"

// The module's own file GUID, the caller of every report it makes.
extern "C" const EFI_GUID gEfiCallerIdGuid;

// Largest extended data a report carries (it is built on the stack).
inline constexpr UINTN STATUS_CODE_MAX_EXTENDED_DATA = 0x200;

EFI_STATUS EFIAPI StatusCodeReport(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                   IN CONST EFI_GUID* CallerId OPTIONAL,
                                   IN CONST EFI_STATUS_CODE_DATA* ExtendedData OPTIONAL);
// Instance 0, the module's file GUID, no data.
EFI_STATUS EFIAPI StatusCodeReportPlain(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value);
// The data after an EFI_STATUS_CODE_DATA header of the standard data type.
EFI_STATUS EFIAPI StatusCodeReportWithData(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                           IN CONST VOID* Data, IN UINTN Size);
