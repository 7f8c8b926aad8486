// The hypervisor's TPM physical-presence interface as TpmSetupForm uses it: the area "etc/tpm/config" names,
// found once, into which the user's TPM operation and its parameter are written for the next boot.
#pragma once

#include "Uefi/UefiSpec.h"

// Results of a submission.
inline constexpr UINT32 TCG_PP_SUBMIT_REQUEST_TO_PREOS_SUCCESS = 0;
inline constexpr UINT32 TCG_PP_SUBMIT_REQUEST_TO_PREOS_NOT_IMPLEMENTED = 1;
inline constexpr UINT32 TCG_PP_SUBMIT_REQUEST_TO_PREOS_GENERAL_FAILURE = 2;

// The area's layout (the parts this driver uses).
inline constexpr UINT32 TCG2_PPI_FUNCTION_FLAGS = 0x000; // one byte per operation code
inline constexpr UINT32 TCG2_PPI_IN_USE = 0x100;
inline constexpr UINT32 TCG2_PPI_PENDING_OPERATION = 0x109;
inline constexpr UINT32 TCG2_PPI_OPERATION_PARAMETER = 0x10D;
inline constexpr UINT32 TCG2_PPI_LAST_OPERATION = 0x111;
inline constexpr UINT32 TCG2_PPI_NEXT_STEP = 0x159;
inline constexpr UINT32 TCG2_PPI_AREA_SIZE = 0x15A;

// The area's address once found, 0 before.
extern UINT64 mPpiAddress;

UINT32 SubmitRequestToPreOSFunction(IN UINT32 OperationRequest, IN UINT32 RequestParameter);
