/*
 * Builds and switches on the processor's memory map, in which a mapped megabyte translates to its
 * own address. The secure-range registers decide which sections fault, and the host's wrapper
 * registers name a window that must bypass the caches. On a cold start the table is built first,
 * then single entries are patched uncached, then translation is enabled; building after patching
 * would mark that memory cacheable again.
 */
#include "quarn_mmu.h"

#include "hal_cpu.h"
#include "hal_memory.h"
#include "memory_map.h"
#include "quarn_wrapper.h"

namespace {

constexpr uint32_t STATUS_BAD_WINDOW = 1u << 2;

volatile uint32_t* Table() {
    return hal_fw_ptr_as<volatile uint32_t>(FW_TRANSLATION_TABLE);
}

[[noreturn]] void RefuseWindow() {
    hal_reg_write(QUARN_WRAPPER_FW_STATUS, hal_reg_read(QUARN_WRAPPER_FW_STATUS) | STATUS_BAD_WINDOW);
    QuarnHostDriver_RaiseHostInterrupt();
    for (;;) {
        hal_relax();
    }
}

void MakeUncached(uint32_t section) {
    Table()[section] = Table()[section] & ~(QUARN_MMU_CACHEABLE | QUARN_MMU_BUFFERABLE);
}

} // namespace

uint32_t QuarnMmu_SectionEntry(uint32_t i, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // With d <= c <= b <= a the gaps [d, c) and [b, a) fault: for a=8, b=6, c=4, d=2, sections 2,
    // 3, 6 and 7 give 0 and the others are mapped. The last section is mapped whatever the limits
    // say.
    const bool mapped = i == QUARN_MMU_SECTIONS - 1 || i >= a || (c <= i && i < b) || i < d;
    const bool fault = i != QUARN_MMU_SECTIONS - 1 && ((b <= i && i < a) || (d <= i && i < c));
    if (!mapped || fault) {
        return 0;
    }
    uint32_t entry = (i << QUARN_MMU_SECTION_SHIFT) | QUARN_MMU_AP_ALL |
                     (QUARN_MMU_DOMAIN << QUARN_MMU_DOMAIN_SHIFT) | QUARN_MMU_SECTION;
    if (i < QUARN_MMU_REGISTER_SECTION) {
        entry |= QUARN_MMU_CACHEABLE | QUARN_MMU_BUFFERABLE;
    }
    return entry;
}

void QuarnMmu_BuildTable() {
    const uint32_t a = hal_reg_read(QUARN_SECURE_CP_END) >> QUARN_MMU_SECTION_SHIFT;
    const uint32_t b = hal_reg_read(QUARN_SECURE_NONPIXEL_END) >> QUARN_MMU_SECTION_SHIFT;
    const uint32_t c = hal_reg_read(QUARN_SECURE_NONPIXEL_START) >> QUARN_MMU_SECTION_SHIFT;
    // Plus one because the end's own megabyte stays reachable: 0x004FFFFF gives 5, so sections 0
    // to 4 are mapped.
    const uint32_t d = (hal_reg_read(QUARN_SECURE_FW_END) >> QUARN_MMU_SECTION_SHIFT) + 1;
    volatile uint32_t* table = Table();
    for (uint32_t i = QUARN_MMU_SECTIONS; i-- > 0;) {
        table[i] = QuarnMmu_SectionEntry(i, a, b, c, d);
    }
    table[0] = table[0] & ~QUARN_MMU_AP_MASK; // with the read-only bit: code is read-only
}

void QuarnMmu_SetUncachedWindow() {
    const uint32_t start = hal_reg_read(QUARN_WRAPPER_UNCACHED_START);
    const uint32_t size = hal_reg_read(QUARN_WRAPPER_UNCACHED_SIZE);
    const uint32_t unaligned = QUARN_MMU_SECTION_SIZE - 1;
    // The sum needs 64 bits: 0xFFF00000 + 0x00200000 would wrap to 0x00100000 and pass, and the
    // loop would then write past the last entry.
    if (start == 0 || size == 0 || (start & unaligned) != 0 || (size & unaligned) != 0 ||
        uint64_t{start} + size > uint64_t{QUARN_MMU_SECTIONS} << QUARN_MMU_SECTION_SHIFT) {
        RefuseWindow();
    }
    const uint32_t first = start >> QUARN_MMU_SECTION_SHIFT;
    const uint32_t count = size >> QUARN_MMU_SECTION_SHIFT;
    for (uint32_t i = 0; i < count; ++i) {
        MakeUncached(first + i);
    }
    MakeUncached(FW_UNCACHED_MEGABYTE >> QUARN_MMU_SECTION_SHIFT);
}

void QuarnMmu_Enable() {
    hal_cp15_ttb_set(FW_TRANSLATION_TABLE);
    hal_cp15_domain_set(QUARN_MMU_DOMAIN_ACCESS);
    uint32_t control = hal_cp15_control_get();
    control |= HAL_CTRL_MMU | HAL_CTRL_ROM_PROTECT;
    // System protection must be off and read-only protection on for entry 0's cleared access bits
    // to mean read-only instead of no access.
    control &= ~(HAL_CTRL_SYSTEM_PROTECT | HAL_CTRL_DCACHE | HAL_CTRL_ICACHE);
    hal_cp15_control_set(control);
}
