// The fatal path: every check that must hold calls assert_loop; processor exceptions, a failed stack
// check, a rogue core interrupt and a core bus error end here too. The path waits until no hardware unit
// runs, writes the failure reason into the host's buffer (and a copy in firmware memory), sends the
// system-error event, sets the fatal status bit and stops the processor.
#pragma once

#include <cstdint>

struct HfiQueueHeader;

// Returns at once when condition is non-zero; otherwise records the failure and never returns.
void assert_loop(int condition, int line, const char* source, const char* message);

#define QUARN_ASSERT(cond, source) assert_loop((cond) ? 1 : 0, __LINE__, (source), nullptr)
#define QUARN_ASSERT_MSG(cond, source, message) assert_loop((cond) ? 1 : 0, __LINE__, (source), (message))

// The most recent failure that assert_loop recorded before it stopped the processor. Read by tests and the
// host-facing simulation; valid is 0 until a failure has been recorded in this boot.
inline constexpr uint32_t QUARN_FATAL_TEXT_SIZE = 256;
struct QuarnFatalRecord {
    uint32_t valid;
    int line;
    char source[QUARN_FATAL_TEXT_SIZE];
    char message[QUARN_FATAL_TEXT_SIZE]; // empty when the check gave none
};
const QuarnFatalRecord& quarn_fatal_record();

// Failure-reason buffer in host memory (address in wrapper register 0xE00D205C): word 0 is its size in
// bytes, the zero-terminated text follows.
inline constexpr uint32_t QUARN_SFR_TEXT_OFFSET = 4;
inline constexpr uint32_t QUARN_SFR_COPY_SIZE = 1024;
// The firmware's copy of the most recent failure text (at most 1023 characters and a zero).
const char* QuarnFatal_SfrCopy();

// The message queue the system-error event goes to, and the host mode (1: interrupt the host). Set by
// the host-driver task once it has found the queue; before that the event cannot be sent.
void QuarnFatal_SetHostQueue(HfiQueueHeader* messageQueue, uint32_t hostMode);

// Exception kinds: the vector offset of the exception.
inline constexpr uint32_t QUARN_EXC_UNDEFINED = 0x4;
inline constexpr uint32_t QUARN_EXC_PREFETCH_ABORT = 0xC;
inline constexpr uint32_t QUARN_EXC_DATA_ABORT = 0x10;
inline constexpr uint32_t QUARN_EXC_FIQ = 0x14;

// Exception context, filled by the exception entry before anything else runs.
struct QuarnExceptionContext {
    uint32_t kind;
    uint32_t r[13];
    uint32_t sp;
    uint32_t lr;
    uint32_t pc;
    uint32_t cpsr;
    uint32_t spsr;
    uint32_t interruptedSp;
    uint32_t interruptedLr;
    uint32_t faultInstruction; // link register - 8
    uint32_t faultStatus;
    uint32_t faultAddress;
};
static_assert(sizeof(QuarnExceptionContext) == 24 * 4);
static_assert(__builtin_offsetof(QuarnExceptionContext, faultInstruction) == 21 * 4);
QuarnExceptionContext& QuarnFatal_ExceptionContext();

// Takes every hardware unit lock of both cores; 1 when all are held.
int WaitForHWidle();
void QuarnFatal_SendSysError();
void QuarnFatal_SendSysEvent17();
// Writes the exception text of the saved exception context into the buffer and the copy.
void QuarnFatal_ReportException();
// The fatal exception entry (undefined instruction, aborts, fast interrupt): saves the context of an
// exception of the given kind, reports it and stops.
[[noreturn]] void QuarnFatal_Exception(uint32_t kind, uint32_t faultInstruction);
// Rogue interrupt (kind 0) or bus error (kind 1) of a core.
inline constexpr uint32_t QUARN_HW_ERROR_ROGUE_IRQ = 0;
inline constexpr uint32_t QUARN_HW_ERROR_BUS = 1;
[[noreturn]] void QuarnFatal_HwError(uint32_t kind, uint32_t core);
// The failure-reason buffer the host gave, size word included: false when it gave none that lies wholly
// inside the shared window.
bool QuarnFatal_SfrExtent(uint32_t* address, uint32_t* bytes);
// Writes "Init SFR msg, NOT an error\n" into the buffer (no copy).
void QuarnFatal_InitSfr();
// Stack-protector guard and failure hook.
extern "C" {
extern uintptr_t __stack_chk_guard;
[[noreturn]] void __stack_chk_fail();
}
