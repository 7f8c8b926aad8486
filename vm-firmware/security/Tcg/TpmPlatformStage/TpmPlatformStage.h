// TpmPlatformStage's private parts: the TPM 2.0 command transport over the TIS / PTP FIFO and the PTP CRB
// registers.
#pragma once

#include "Uefi/UefiBaseType.h"

// Submits a command and reads its response through the interface the setting names (0 or 1 TIS/FIFO, 2 CRB,
// else EFI_NOT_FOUND). *ResponseSize is the buffer's size in and the response's size out. A Sensitive
// command or response (an authorisation, random bytes) is dumped with its header only.
EFI_STATUS TpmCommandSubmit(UINT8 InterfaceType, UINT8 IdleBypass, IN CONST UINT8* Command,
                            UINT32 CommandSize, OUT UINT8* Response, IN OUT UINT32* ResponseSize,
                            BOOLEAN Sensitive);
