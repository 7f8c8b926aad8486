// The codec firmware's platform calls, implemented on the simulated machine.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "hal_boot.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "machine.h"
#include "memory_map.h"
#include "processor.h"
#include "translation_guard.h"

namespace codecsim {
uint32_t boot_generation();
}

using codecsim::Machine;

namespace {
// The machine is looked up on each call and not cached, so these wrappers act on whichever machine
// is current at that moment.
codecsim::Processor& cpu() {
    return Machine::current().processor();
}

// Host code runs where the host loaded it, which changes from run to run. The firmware sees a code
// address as the offset of the code in the simulator's executable, folded into the image's code region
// and word-aligned: the same in every run of one build. Only the low 32 bits of the host address are
// needed, as the offset is far below 4 GiB.
uint32_t CodeAddress(std::uintptr_t host) {
    static const int anchor = 0; // any object of the executable names its load address
    // Initialised once, on the first call, and reused after that. If dladdr fails the base is 0,
    // and the offset below is then just the low half of the host address.
    static const auto base = [] {
        Dl_info info{};
        return dladdr(&anchor, &info) != 0 ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
    }();
    // Unsigned subtraction wraps modulo 2^32, so the difference is right even when the low half of
    // the base is the larger one: host 0x100001000 with base 0xFFFFF000 gives 0x1000 - 0xFFFFF000
    // = 0x2000.
    const uint32_t offset = static_cast<uint32_t>(host) - static_cast<uint32_t>(base);
    // The remainder keeps the result below FW_DATA_BASE, and the mask clears the two low bits, so
    // an offset of 0x1237 inside the region becomes 0x1234.
    return FW_CODE_BASE + ((offset % (FW_DATA_BASE - FW_CODE_BASE)) & ~3u);
}
} // namespace

uint32_t hal_boot_generation() {
    return codecsim::boot_generation();
}

// Turns a firmware address into a host pointer through the current machine's memory; hal_fw_addr
// goes the other way.
void* hal_fw_ptr(uint32_t address) {
    if (address == 0) {
        return nullptr; // identity on the target: address 0 is the null pointer
    }
    Machine& machine = Machine::current();
    auto pointer = machine.memory().pointer(address);
    if (!pointer) {
        // The optional is dereferenced below without another test, so this relies on
        // simulator_error not returning.
        machine.simulator_error("hal_fw_ptr: address 0x%08x is not backed", address);
    }
    return *pointer;
}

// Inverse of hal_fw_ptr. Null gives 0 here and 0 gives null there, so a null pointer survives the
// round trip.
uint32_t hal_fw_addr(const void* pointer) {
    if (pointer == nullptr) {
        return 0;
    }
    Machine& machine = Machine::current();
    auto address = machine.memory().address(pointer);
    if (!address) {
        machine.simulator_error("hal_fw_addr: pointer %p is outside the firmware window", pointer);
    }
    return *address;
}

uint32_t hal_reg_read(uint32_t address) {
    Machine& machine = Machine::current();
    if (address < HAL_REGISTER_BASE) {
        machine.simulator_error("hal_reg_read: 0x%08x is below the register space", address);
    }
    // The value is taken before after_access runs, so whatever the processor does there cannot
    // change what this read returns.
    uint32_t value = machine.bus().read(machine.now(), address);
    machine.processor().after_access(Machine::ACCESS_TIME_NS);
    return value;
}

void hal_reg_write(uint32_t address, uint32_t value) {
    Machine& machine = Machine::current();
    if (address < HAL_REGISTER_BASE) {
        machine.simulator_error("hal_reg_write: 0x%08x is below the register space", address);
    }
    // The write reaches the bus at the current time, and the access time is charged afterwards, in
    // the same order as in hal_reg_read.
    machine.bus().write(machine.now(), address, value);
    machine.processor().after_access(Machine::ACCESS_TIME_NS);
}

void hal_reg_write_burst(uint32_t address, const uint32_t* words, uint32_t count) {
    Machine& machine = Machine::current();
    // Two words need 8-byte alignment and four need 16-byte. The count is tested before the
    // remainder, so a count of 0 stops at that test and never divides by zero.
    if (address < HAL_REGISTER_BASE || (count != 2 && count != 4) || address % (4 * count) != 0) {
        machine.simulator_error("hal_reg_write_burst: %u words at 0x%08x (bursts are 2 or 4 aligned words in "
                                "the register space)",
                                count, address);
    }
    machine.bus().write_burst(machine.now(), address, words, count);
    // The whole burst is charged one access time, the same as a single word write.
    machine.processor().after_access(Machine::ACCESS_TIME_NS);
}

uint32_t hal_psr_get() {
    return cpu().psr();
}
void hal_psr_set(uint32_t psr) {
    cpu().set_psr(psr);
}
void hal_context_switch(hal_reg_t* save_sp, hal_reg_t resume_sp) {
    cpu().context_switch(save_sp, resume_sp);
}
void hal_irq_exit_switch(hal_reg_t* save_sp, hal_reg_t resume_sp) {
    cpu().irq_exit_switch(save_sp, resume_sp);
}
void hal_context_start(hal_reg_t resume_sp) {
    cpu().context_start(resume_sp);
}
void hal_set_vector(HalVector vector, HalVectorHandler handler) {
    cpu().set_vector(vector, handler);
}
// Uses the same mapping as hal_code_address, so the firmware can compare the interrupted address
// with the address of a function.
uint32_t hal_irq_interrupted_address() {
    return CodeAddress(cpu().interrupted_address());
}
uint32_t hal_code_address(const void* code) {
    return CodeAddress(reinterpret_cast<std::uintptr_t>(code));
}
uint32_t hal_stack_pointer() {
    return cpu().stack_pointer();
}
void hal_branch_to(uint32_t address) {
    cpu().branch_to(address);
}
uint32_t hal_prefetch_abort_address() {
    return cpu().prefetch_abort_address();
}
void hal_irq_delivery_point() {
    cpu().delivery_point();
}
void hal_trace_task_switch(const char* name) {
    cpu().trace_task_switch(name);
}
void hal_wait_for_interrupt() {
    cpu().wait_for_interrupt();
}
void hal_relax() {
    cpu().relax();
}
void hal_halt() {
    Machine::current().halt("hal_halt");
}
void hal_warm_resume() {
    cpu().warm_resume();
}

// Line maintenance charges no time, but still goes through after_access as a register access does,
// so the processor gets its step after the operation.
void hal_dcache_clean_line(uint32_t address) {
    Machine::current().cache().clean_line(address);
    cpu().after_access(0);
}
void hal_dcache_invalidate_line(uint32_t address) {
    Machine::current().cache().invalidate_line(address);
    cpu().after_access(0);
}
void hal_dcache_clean_invalidate_line(uint32_t address) {
    Machine::current().cache().clean_invalidate_line(address);
    cpu().after_access(0);
}
bool hal_dcache_test_clean() {
    // Kept in a local so that the caller gets the state found by the test, not one changed during
    // after_access.
    bool dirty = Machine::current().cache().test_clean();
    cpu().after_access(0);
    return dirty;
}
bool hal_dcache_test_clean_invalidate() {
    bool dirty = Machine::current().cache().test_clean_invalidate();
    cpu().after_access(0);
    return dirty;
}
void hal_drain_write_buffer() {
    Machine::current().cache().drain();
    cpu().after_access(0);
}

uint32_t hal_cp15_control_get() {
    return Machine::current().cache().control;
}
// The translation guard follows every change of the translation registers.
void hal_cp15_control_set(uint32_t value) {
    // update() is given no value, so the register has to be stored first; the other way round it
    // would run with the old setting still in place. The two setters below keep the same order.
    Machine::current().cache().control = value;
    Machine::current().translation().update();
}
void hal_cp15_ttb_set(uint32_t table_address) {
    Machine::current().cache().translation_table = table_address;
    Machine::current().translation().update();
}
void hal_cp15_domain_set(uint32_t value) {
    Machine::current().cache().domain_access = value;
    Machine::current().translation().update();
}
uint32_t hal_cp15_fault_status() {
    return Machine::current().cache().fault_status;
}
uint32_t hal_cp15_fault_address() {
    return Machine::current().cache().fault_address;
}
