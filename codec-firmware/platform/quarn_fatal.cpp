// The fatal path. It must finish whatever state the firmware is in when a check fails: before the queues
// are known, at interrupt level, with the scheduler locked or while the failing task holds critical
// sections. So it blocks on unit locks only where blocking is possible, never takes the debug log's
// mutex where that could block, and a failure inside the path itself takes a short road that needs no
// lock and no queue: fatal status bit, then stop.
#include "quarn_fatal.h"
#include "quarn_fatal_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "orx.h"
#include "quarn_boot_state.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_queue.h"
#include "quarn_idle_units.h"
#include "quarn_version.h"
#include "quarn_wrapper.h"

extern "C" {
uintptr_t __stack_chk_guard = 0;
}

namespace {

constexpr uint32_t CORE_BLOCK_BASE = 0xE0000000u;
constexpr uint32_t CORE_BLOCK_STRIDE = 0x8000u;
constexpr uint32_t SYS_ERROR_CODE = 1;
constexpr uint32_t SYS_ERROR_CODE_NOC = 17;
constexpr uint32_t FATAL_SESSION_ID = 0xFF;

struct FatalState {
    uint32_t generation;
    uint32_t depth; // entries into the path in this boot: more than one means a failure inside it
    bool mayLog;    // the context that entered the path could block (decided before the unit locks)
    HfiQueueHeader* messageQueue;
    uint32_t hostMode;
    char sfrCopy[QUARN_SFR_COPY_SIZE];
    QuarnFatalRecord record;
    QuarnExceptionContext exception;
};
FatalState state;

FatalState& State() {
    return QuarnBoot_State(state);
}

void CopyText(char (&destination)[QUARN_FATAL_TEXT_SIZE], const char* source) {
    uint32_t length = 0;
    if (source != nullptr) {
        while (length < QUARN_FATAL_TEXT_SIZE - 1 && source[length] != '\0') {
            destination[length] = source[length];
            ++length;
        }
    }
    destination[length] = '\0';
}

// True when the calling context may block on a lock: a kernel task other than the idle task, at task
// level, with the scheduler running and no critical section held.
bool CanBlock() {
    if (orx_in_isr() || orx_is_sched_locked()) {
        return false;
    }
    const uint32_t mode = hal_psr_get() & HAL_PSR_MODE_MASK;
    if (mode != HAL_PSR_MODE_SVC && mode != HAL_PSR_MODE_SYS) {
        return false;
    }
    OrxTcb* self = orx_self();
    if (self == nullptr || self->priority == 0) {
        return false;
    }
    return self->held_top < &self->held[0];
}

// The debug log may block on its mutex, whose holder never waits for anything while it holds it; print
// only where the context that entered the path could block. That is decided on entry: the unit locks the
// path takes are sections too, and holding them must not silence the lines that follow.
bool MayLog() {
    const FatalState& s = State();
    return s.depth > 0 ? s.mayLog : CanBlock();
}

#define FATAL_LOG(...)                                                                                       \
    do {                                                                                                     \
        if (MayLog()) {                                                                                      \
            QuarnDiag_Printf(QUARN_DBG_ERROR, __VA_ARGS__);                                                  \
        }                                                                                                    \
    } while (0)

// The failure-reason buffer, when the host gave one that lies wholly inside the shared window: the
// address and size come from the host and are not trusted. Text capacity in bytes, zero included.
char* SfrText(uint32_t& capacity) {
    capacity = 0;
    const uint32_t address = hal_reg_read(QUARN_WRAPPER_SFR_ADDRESS);
    const uint64_t windowStart = hal_reg_read(QUARN_WRAPPER_UNCACHED_START);
    const uint64_t windowEnd = windowStart + hal_reg_read(QUARN_WRAPPER_UNCACHED_SIZE);
    if (address == 0 || (address & 3) != 0 || address < windowStart || uint64_t{address} + 4 > windowEnd) {
        return nullptr;
    }
    const uint32_t size = *hal_fw_ptr_as<volatile uint32_t>(address); // read once
    if (size <= QUARN_SFR_TEXT_OFFSET || uint64_t{address} + size > windowEnd) {
        return nullptr;
    }
    capacity = size - QUARN_SFR_TEXT_OFFSET;
    return hal_fw_ptr_as<char>(address + QUARN_SFR_TEXT_OFFSET);
}

void CopyToSfrCopy(const char* text) {
    FatalState& s = State();
    std::strncpy(s.sfrCopy, text, QUARN_SFR_COPY_SIZE - 1);
    s.sfrCopy[QUARN_SFR_COPY_SIZE - 1] = '\0';
}

// Formats the failure text into the host's buffer (cut to its size) and the copy; nothing when the host
// gave no usable buffer.
void WriteReasonV(bool keepCopy, const char* format, va_list arguments) {
    uint32_t capacity = 0;
    char* text = SfrText(capacity);
    if (text == nullptr) {
        return;
    }
    std::vsnprintf(text, capacity, format, arguments);
    if (keepCopy) {
        CopyToSfrCopy(text);
    }
}

__attribute__((format(printf, 2, 3))) void WriteReason(bool keepCopy, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteReasonV(keepCopy, format, arguments);
    va_end(arguments);
}

void SendEvent(uint32_t code) {
    QuarnCache_CleanInvalidateAll();
    QuarnWrapper_SetFatal();
    FatalState& s = State();
    if (s.messageQueue == nullptr) {
        return; // the queues are not known yet: the status bit tells the host
    }
    const uint32_t packet[7] = {
        28, HFI_MSG_EVENT_NOTIFY, FATAL_SESSION_ID, HFI_EVENT_SYS_ERROR, code, orx_last_interrupted_address(),
        0};
    bool peerWantsInterrupt = false;
    (void)HFI_queueTryWrite(s.messageQueue, packet, &peerWantsInterrupt); // a full queue loses it
    if (s.hostMode == 1) {
        QuarnHostDriver_RaiseHostInterrupt();
    }
}

} // namespace

void QuarnFatal_StopForever() {
    // The processor only loops from here on; the simulated one ends the run.
    hal_halt();
}

void QuarnFatal_WriteReason(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteReasonV(true, format, arguments);
    va_end(arguments);
    // The report is the fatal record's message too, for readers without a host buffer.
    FatalState& s = State();
    s.record.valid = 1;
    s.record.line = 0;
    CopyText(s.record.source, "quarn_fatal");
    va_start(arguments, format);
    std::vsnprintf(s.record.message, sizeof s.record.message, format, arguments);
    va_end(arguments);
}

namespace {

// Entered once per boot; a second entry is a failure inside the path (or in what it calls): mark the
// status and stop without touching locks, queues or the log again.
} // namespace

bool QuarnFatal_EnterOnce() {
    FatalState& s = State();
    s.depth++;
    if (s.depth == 1) {
        return true;
    }
    QuarnWrapper_SetFatal();
    QuarnFatal_StopForever();
}

namespace {

bool UnitCountsIdle(const QuarnUnitOps& ops, uint32_t core, QuarnUnit unit, bool block) {
    if (block) {
        ops.lockUnit(core, unit);
        return true;
    }
    return ops.tryLockUnit(core, unit);
}

} // namespace

const QuarnFatalRecord& quarn_fatal_record() {
    return State().record;
}

const char* QuarnFatal_SfrCopy() {
    return State().sfrCopy;
}

void QuarnFatal_SetHostQueue(HfiQueueHeader* messageQueue, uint32_t hostMode) {
    State().messageQueue = messageQueue;
    State().hostMode = hostMode;
}

QuarnExceptionContext& QuarnFatal_ExceptionContext() {
    return State().exception;
}

int WaitForHWidle() {
    FATAL_LOG("%s(%d): Checking status of quarn core...\n", __func__, __LINE__);
    const QuarnUnitOps* ops = QuarnUnits_Get();
    // Where the caller cannot block, the locks are only tried: a unit that is busy then stays busy, but
    // the failure is still reported instead of deadlocking here.
    const bool block = CanBlock();
    uint32_t idle = 0;
    for (uint32_t core = 0; core < QUARN_CORE_COUNT; ++core) {
        if (ops == nullptr || ops->coreCountsIdle(core)) {
            idle += QUARN_UNITS_PER_CORE;
            continue;
        }
        for (QuarnUnit unit : {QuarnUnit::Vpp, QuarnUnit::Sde, QuarnUnit::Cce}) {
            if (UnitCountsIdle(*ops, core, unit, block)) {
                idle++;
            }
        }
    }
    if (idle != QUARN_CORE_COUNT * QUARN_UNITS_PER_CORE) {
        return 0;
    }
    FATAL_LOG("%s(%d): QUARN is idle, no HW is running \n", __func__, __LINE__);
    return 1;
}

void QuarnFatal_SendSysError() {
    SendEvent(SYS_ERROR_CODE);
}
void QuarnFatal_SendSysEvent17() {
    SendEvent(SYS_ERROR_CODE_NOC);
}

void assert_loop(int condition, int line, const char* source, const char* message) {
    if (condition != 0) {
        return;
    }
    FatalState& s = State();
    s.record.valid = 1;
    s.record.line = line;
    CopyText(s.record.source, source);
    CopyText(s.record.message, message);
    s.mayLog = CanBlock();
    QuarnFatal_EnterOnce();
    // A unit that could not be taken is reported all the same: returning from a broken invariant would
    // run on with it.
    (void)WaitForHWidle();
    if (message != nullptr) {
        WriteReason(true, "%s Err_Fatal - %s:%d:%s", QUARN_IMAGE_VERSION_STRING, source, line, message);
        FATAL_LOG("%s(%d): FW Assertion - %s:%d:%s", __func__, __LINE__, source, line, message);
    } else {
        WriteReason(true, "%s Err_Fatal - %s:%d", QUARN_IMAGE_VERSION_STRING, source, line);
        FATAL_LOG("%s(%d): FW Assertion - %s:%d", __func__, __LINE__, source, line);
    }
    QuarnFatal_SendSysError();
    QuarnFatal_StopForever();
}

void QuarnFatal_ReportException() {
    const QuarnExceptionContext& context = State().exception;
    switch (context.kind) {
    case QUARN_EXC_UNDEFINED:
    case QUARN_EXC_PREFETCH_ABORT:
    case QUARN_EXC_DATA_ABORT:
    case QUARN_EXC_FIQ: {
        const uint32_t address =
            context.kind == QUARN_EXC_PREFETCH_ABORT ? context.faultInstruction : context.faultAddress;
        WriteReason(true, "Exception: TID = Unknown IP = 0x%x FA = 0x%x cause = 0x%x",
                    context.faultInstruction, address, context.kind);
        break;
    }
    default:
        WriteReason(true, "Exception: TID = Unknown IP = 0x%x FA = 0x%x cause = 0xFFFFFFFF",
                    context.faultInstruction, context.faultAddress);
        break;
    }
}

void QuarnFatal_Exception(uint32_t kind, uint32_t faultInstruction) {
    QuarnExceptionContext& context = State().exception;
    context = QuarnExceptionContext{};
    context.kind = kind;
    context.cpsr = hal_psr_get();
    context.sp = hal_stack_pointer();
    context.faultInstruction = faultInstruction;
    context.pc = faultInstruction + 8;
    context.faultStatus = hal_cp15_fault_status();
    context.faultAddress = hal_cp15_fault_address();
    QuarnFatal_EnterOnce();
    QuarnFatal_ReportException();
    QuarnCache_CleanInvalidateAll();
    QuarnFatal_SendSysError();
    QuarnFatal_StopForever();
}

bool QuarnFatal_SfrExtent(uint32_t* address, uint32_t* bytes) {
    uint32_t capacity = 0;
    const char* text = SfrText(capacity);
    if (text == nullptr) {
        return false;
    }
    *address = hal_reg_read(QUARN_WRAPPER_SFR_ADDRESS);
    *bytes = capacity + QUARN_SFR_TEXT_OFFSET;
    return true;
}

void QuarnFatal_InitSfr() {
    uint32_t capacity = 0;
    char* text = SfrText(capacity);
    if (text != nullptr) {
        std::snprintf(text, capacity, "%s", "Init SFR msg, NOT an error\n");
    }
}

extern "C" void __stack_chk_fail() {
    QuarnFatal_EnterOnce();
    WriteReason(true, "Exception: Stack overflow around sp = 0x%x", hal_stack_pointer());
    QuarnFatal_SendSysError();
    QuarnFatal_StopForever();
}

// Hardware failures of the video cores: a rogue interrupt or a bus (NOC) error. A bus error first stops
// and resets every powered core (without re-initialising it), so that no unit keeps running while the
// host restarts the firmware, unless the host asked for event 17 instead.
void QuarnFatal_HwError(uint32_t kind, uint32_t core) {
    QuarnFatal_EnterOnce();
    core &= 1u;
    if (kind == QUARN_HW_ERROR_ROGUE_IRQ) {
        const uint32_t block = CORE_BLOCK_BASE + core * CORE_BLOCK_STRIDE;
        QuarnFatal_WriteReason("Rogue core%u ISR: status =0x%x,0x%x,0x%x", static_cast<unsigned>(core),
                               hal_reg_read(block + 0x34), hal_reg_read(block + 0x400),
                               hal_reg_read(block + 0x1000));
        QuarnFatal_SendSysError();
        QuarnFatal_StopForever();
    }
    QuarnFatal_WriteReason("vcodec core%u NOC error & PC1:0x%x, PC2:0x%x", static_cast<unsigned>(core),
                           orx_last_interrupted_address(), orx_last_int_free_caller());
    if ((QuarnDiag_GetLevelMask() & QUARN_DBG_CTRL_NOC_EVENT17) != 0) {
        QuarnFatal_SendSysEvent17();
        QuarnFatal_StopForever();
    }
    QuarnCache_CleanAll();
    for (uint32_t each = 0; each < 2; ++each) {
        QuarnCoreCtrl_HaltAndReset(each, false);
    }
    QuarnFatal_SendSysError();
    QuarnFatal_StopForever();
}
