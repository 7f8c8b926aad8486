/*
 * Writes back or discards data cache contents, whole or by address range, and turns the caches on.
 * The range calls share one line walker that takes the per-line operation as a function pointer;
 * the pointer overloads first convert to a firmware address. Each maintenance call ends with a
 * write-buffer drain, after the line operations it has to cover.
 */
#include "quarn_cache.h"

#include "hal_cpu.h"
#include "hal_memory.h"

namespace {

using LineOperation = void (*)(uint32_t address);

void for_each_line(uint32_t address, uint32_t length, LineOperation operation) {
    const uint64_t end = uint64_t{address} + length;
    uint64_t line = address & ~(HAL_CACHE_LINE - 1);
    do {
        operation(static_cast<uint32_t>(line));
        line += HAL_CACHE_LINE;
    } while (line < end);
    hal_drain_write_buffer();
}

} // namespace

void QuarnCache_CleanAll() {
    while (hal_dcache_test_clean()) {
    }
    hal_drain_write_buffer();
}

void QuarnCache_CleanInvalidateAll() {
    while (hal_dcache_test_clean_invalidate()) {
    }
    hal_drain_write_buffer();
}

int QuarnCache_DrainWriteBuffer() {
    hal_drain_write_buffer();
    return 0;
}

void QuarnCache_CleanRange(uint32_t address, uint32_t length) {
    for_each_line(address, length, hal_dcache_clean_line);
}

void QuarnCache_InvalidateRange(uint32_t address, uint32_t length) {
    for_each_line(address, length, hal_dcache_invalidate_line);
}

void QuarnCache_CleanInvalidateRange(uint32_t address, uint32_t length) {
    for_each_line(address, length, hal_dcache_clean_invalidate_line);
}

void QuarnCache_CleanRange(const void* address, uint32_t length) {
    QuarnCache_CleanRange(hal_fw_addr(address), length);
}

void QuarnCache_InvalidateRange(const void* address, uint32_t length) {
    QuarnCache_InvalidateRange(hal_fw_addr(address), length);
}

void QuarnCache_CleanInvalidateRange(const void* address, uint32_t length) {
    QuarnCache_CleanInvalidateRange(hal_fw_addr(address), length);
}

void QuarnCache_Enable(uint32_t replacement) {
    // Starts from the current control value so that unrelated control bits are kept.
    uint32_t control = hal_cp15_control_get() | HAL_CTRL_ICACHE | HAL_CTRL_DCACHE;
    if ((replacement & 1) != 0) {
        control |= HAL_CTRL_ROUND_ROBIN;
    }
    hal_cp15_control_set(control);
    // The core needs three instructions before the new cache state holds; the control write itself
    // serialises on the hosted processor.
}
