// Debug output on the hypervisor's debug console (I/O port 0x402) and assertions. Works from the first
// line of a module's entry point: nothing here allocates memory or calls a firmware service.
#pragma once

#include "Uefi/UefiBaseType.h"

// Message levels.
inline constexpr UINTN DEBUG_WARN = 0x00000002;
inline constexpr UINTN DEBUG_INFO = 0x00000040;
inline constexpr UINTN DEBUG_BOOT_INFO = 0x00000044;
inline constexpr UINTN DEBUG_DISPATCH = 0x00000080;
inline constexpr UINTN DEBUG_VERBOSE = 0x00400000;
inline constexpr UINTN DEBUG_ERROR = 0x80000000;

inline constexpr UINT16 DEBUG_PORT = 0x402;
// The byte a read of the debug port gives when the console is there.
inline constexpr UINT8 DEBUG_PORT_PRESENT_VALUE = 0xE9;
// Stack buffer of one message or assertion line, terminator included.
inline constexpr UINTN DEBUG_MESSAGE_BUFFER_SIZE = 512;

// Prints Format with its arguments when ErrorLevel passes the build's print mask and the console is there.
VOID EFIAPI DebugMessage(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...);
VOID EFIAPI DebugMessageMarker(IN UINTN ErrorLevel, IN CONST CHAR8* Format, IN VA_LIST Marker);
BOOLEAN EFIAPI DebugMessageEnabled();

// Prints "ASSERT <file>(<line>): <description>" and stops the module. Returns only when an outside agent
// releases the stopped module.
VOID EFIAPI ReportAssert(IN CONST CHAR8* FileName, IN UINTN LineNumber, IN CONST CHAR8* Description);
UINTN EFIAPI AssertMessageFormat(OUT CHAR8* Buffer, IN UINTN BufferSize, IN CONST CHAR8* FileName,
                                 IN UINTN LineNumber, IN CONST CHAR8* Description);

// Whether the debug console answers; the port is read once per module and the answer kept (the PEI form
// reads it at every message and assertion).
BOOLEAN EFIAPI DebugPortPresent();
// Writes Length bytes of Buffer to Port in the way the guest kind needs.
VOID EFIAPI DebugPortWrite(IN UINT16 Port, IN UINTN Length, IN CONST UINT8* Buffer);

// Spins until a module-global word that the firmware never writes changes.
VOID EFIAPI PauseLoopForever();

#define DEBUG(Expression)                                                                                    \
    do {                                                                                                     \
        if (DebugMessageEnabled()) {                                                                         \
            DebugMessage Expression;                                                                         \
        }                                                                                                    \
    } while (FALSE)

#define ASSERT(Expression)                                                                                   \
    do {                                                                                                     \
        if (!(Expression)) {                                                                                 \
            ReportAssert(__FILE__, __LINE__, #Expression);                                                   \
        }                                                                                                    \
    } while (FALSE)

#define DEBUG_ASSERT_STATUS_(StatusParameter, Line)                                                          \
    do {                                                                                                     \
        const RETURN_STATUS AssertStatus_ = (RETURN_STATUS)(StatusParameter);                                \
        if (RETURN_ERROR(AssertStatus_)) {                                                                   \
            if (DebugMessageEnabled()) {                                                                     \
                DebugMessage(DEBUG_ERROR, Line, AssertStatus_);                                              \
            }                                                                                                \
            ReportAssert(__FILE__, __LINE__, "!(((RETURN_STATUS)(Status)) >= 0x8000000000000000ULL)");       \
        }                                                                                                    \
    } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                                                    \
    DEBUG_ASSERT_STATUS_(StatusParameter, "\nASSERT_EFI_ERROR (Status = %r)\n")
#define ASSERT_RETURN_ERROR(StatusParameter)                                                                 \
    DEBUG_ASSERT_STATUS_(StatusParameter, "\nASSERT_RETURN_ERROR (Status = %r)\n")

// The record that contains the member at Record, found back through its signature.
#define CR(Record, TYPE, Field, TestSignature)                                                               \
    ((BASE_CR(Record, TYPE, Field)->Signature != (TestSignature))                                            \
         ? (ReportAssert(__FILE__, __LINE__, "CR has Bad Signature"), BASE_CR(Record, TYPE, Field))          \
         : BASE_CR(Record, TYPE, Field))
