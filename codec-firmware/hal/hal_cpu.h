// The control processor as the firmware sees it: status word, interrupt masks, context switching,
// wait for interrupt, cache lines and the system control register. Declarations only: the real target
// implements these in a few lines of assembly, the simulator in sim/codec.
#pragma once

#include <cstdint>

// A processor register as saved in a task's context frame. 32 bits on the target; pointer-sized where the
// firmware runs hosted, so that an entry function or argument fits in one frame word.
using hal_reg_t = std::uintptr_t;

// Status word (CPSR) bits.
inline constexpr uint32_t HAL_PSR_MODE_MASK = 0x1F;
inline constexpr uint32_t HAL_PSR_MODE_USR = 0x10;
inline constexpr uint32_t HAL_PSR_MODE_FIQ = 0x11;
inline constexpr uint32_t HAL_PSR_MODE_IRQ = 0x12;
inline constexpr uint32_t HAL_PSR_MODE_SVC = 0x13;
inline constexpr uint32_t HAL_PSR_MODE_ABT = 0x17;
inline constexpr uint32_t HAL_PSR_MODE_UND = 0x1B;
inline constexpr uint32_t HAL_PSR_MODE_SYS = 0x1F;
inline constexpr uint32_t HAL_PSR_THUMB = 0x20;
inline constexpr uint32_t HAL_PSR_FIQ_MASK = 0x40;
inline constexpr uint32_t HAL_PSR_IRQ_MASK = 0x80;

// Saved context frame: 16 words, lowest address first (status word, r0..r12, lr, resume address).
struct HalContextFrame {
    hal_reg_t psr;
    hal_reg_t r[13];
    hal_reg_t lr;
    hal_reg_t pc;
};
static_assert(sizeof(HalContextFrame) == 16 * sizeof(hal_reg_t));

// A resume address for a frame that has never run: the processor calls it as pc(r0, r1).
using HalFrameEntry = void (*)(hal_reg_t r0, hal_reg_t r1);

// Status word. Setting it may unmask interrupts, which makes it a delivery point.
uint32_t hal_psr_get();
void hal_psr_set(uint32_t psr);

// Task-level switch: saves the caller's context as a frame on its stack (status word as it is now),
// stores the frame's address in *save_sp, and resumes the context whose frame is at resume_sp, restoring
// that frame's status word. Returns when something resumes the caller's frame.
void hal_context_switch(hal_reg_t* save_sp, hal_reg_t resume_sp);

// Interrupt-exit switch: saves the interrupted context (with the status word it had when the interrupt was
// taken) as a frame, stores its address in *save_sp and resumes resume_sp. Called only from the IRQ vector's
// outermost exit; returns when the interrupted context is resumed, which then continues where it was
// interrupted.
void hal_irq_exit_switch(hal_reg_t* save_sp, hal_reg_t resume_sp);

// Loads the frame at resume_sp and runs it; the calling context is abandoned.
[[noreturn]] void hal_context_start(hal_reg_t resume_sp);

// Exception vectors. The processor takes IRQ through the installed vector at delivery points when an enabled
// interrupt line is pending and the IRQ mask is clear; it enters IRQ mode with both masks set and, when the
// vector returns, restores the interrupted status word.
enum class HalVector : uint32_t {
    Reset = 0,
    Undefined = 1,
    SoftwareInterrupt = 2,
    PrefetchAbort = 3,
    DataAbort = 4,
    Reserved = 5,
    Irq = 6,
    Fiq = 7
};
using HalVectorHandler = void (*)();
void hal_set_vector(HalVector vector, HalVectorHandler handler);

// Address of the code the most recent interrupt interrupted (the corrected link value of the IRQ entry).
uint32_t hal_irq_interrupted_address();
// The firmware address of a code location, such as a return address. Identity on the target.
uint32_t hal_code_address(const void* code);
// The current stack pointer, as a firmware address where known.
uint32_t hal_stack_pointer();

// Branches to the instructions at a firmware address and returns when they return. Memory outside the
// image's code may not be executed: a branch there takes the prefetch-abort exception.
void hal_branch_to(uint32_t address);
// The address of the instruction whose fetch aborted, for the prefetch-abort entry (the abort mode's link
// register less 4 on the target).
uint32_t hal_prefetch_abort_address();

// A point at which a pending, unmasked interrupt may be taken. The target takes interrupts between any two
// instructions and implements this as nothing; a hosted processor takes them only at such points, so the
// kernel calls it on entry to each of its operations.
void hal_irq_delivery_point();
// Names the task that the next switch (context switch, interrupt-exit switch or start) resumes, for the
// platform's trace. Nothing on the target.
void hal_trace_task_switch(const char* name);

// Sleeps until an enabled interrupt line is pending (a delivery point once it wakes).
void hal_wait_for_interrupt();
// Body of every spin loop: lets time pass and interrupts arrive.
void hal_relax();
// Stops the processor for good: the run ends as "halted".
[[noreturn]] void hal_halt();
// Warm path after a power collapse: reloads the processor context that was saved before the collapse
// and continues it, abandoning the caller. On the target the reset vector reloads the saved registers
// from RAM; hosted, the context that slept in hal_wait_for_interrupt when power went continues from that
// wait.
[[noreturn]] void hal_warm_resume();

// Data and instruction caches (32-byte lines), by modified virtual address, and the write buffer.
inline constexpr uint32_t HAL_CACHE_LINE = 32;
void hal_dcache_clean_line(uint32_t address);
void hal_dcache_invalidate_line(uint32_t address);
void hal_dcache_clean_invalidate_line(uint32_t address);
// One step of the test-and-clean loops; true while dirty lines remain.
bool hal_dcache_test_clean();
bool hal_dcache_test_clean_invalidate();
void hal_drain_write_buffer();

// System control coprocessor registers.
inline constexpr uint32_t HAL_CTRL_MMU = 1u << 0;
inline constexpr uint32_t HAL_CTRL_DCACHE = 1u << 2;
inline constexpr uint32_t HAL_CTRL_SYSTEM_PROTECT = 1u << 8;
inline constexpr uint32_t HAL_CTRL_ROM_PROTECT = 1u << 9;
inline constexpr uint32_t HAL_CTRL_ICACHE = 1u << 12;
inline constexpr uint32_t HAL_CTRL_ROUND_ROBIN = 1u << 14;
uint32_t hal_cp15_control_get();
void hal_cp15_control_set(uint32_t value);
void hal_cp15_ttb_set(uint32_t table_address);
void hal_cp15_domain_set(uint32_t value);
uint32_t hal_cp15_fault_status();
uint32_t hal_cp15_fault_address();
