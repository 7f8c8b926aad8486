// Status-code reporting through the status code runtime protocol.
#pragma once

#include "Library/StatusCodeTypeLib.h"
#include "Protocol/StatusCode.h"

// The module's own identifier, defined once by every module that reports status codes.
extern "C" const EFI_GUID gEfiCallerIdGuid;

EFI_STATUS EFIAPI StatusCodeReport(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                   IN CONST EFI_GUID* CallerId OPTIONAL,
                                   IN EFI_STATUS_CODE_DATA* Data OPTIONAL);
EFI_STATUS EFIAPI StatusCodeReportProgress(IN EFI_STATUS_CODE_VALUE Value);
EFI_STATUS EFIAPI StatusCodeReportEx(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                     IN CONST EFI_GUID* DataType OPTIONAL,
                                     IN CONST VOID* ExtendedData OPTIONAL, IN UINTN ExtendedDataSize);
