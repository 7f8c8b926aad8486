// System cache regions: the host grants two sub-caches (one per core); a unit start programs the core's
// cache words with its own id and, when the sibling core is busy, the sibling's too.
#include "quarn_llc.h"

#include "hal_memory.h"
#include "quarn_boot_state.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hwver.h"

namespace {

constexpr const char* kSource = "quarn_ocmem";

struct LlcState {
    uint32_t generation;
    bool started; // ids set to "none" in this boot
    bool enabled;
    int32_t ids[QUARN_NUM_CORES];
};
LlcState g_state = {};

LlcState& State() {
    LlcState& state = QuarnBoot_State(g_state);
    if (!state.started) {
        // A fresh boot: no core has a sub-cache yet.
        state.started = true;
        // Set explicitly because 0 would be a valid sub-cache id.
        state.ids[0] = state.ids[1] = QUARN_LLC_NO_ID;
    }
    return state;
}

uint32_t CoreRegister(uint32_t core, uint32_t offset) {
    // Each core's register block is 0x8000 bytes apart: the control word of core 1 is at
    // 0xE0000000 + 0x8000 + 0x3A30 = 0xE000BA30.
    return 0xE0000000u + core * 0x8000u + offset;
}

// The 5-bit id placed at the given bit position.
uint32_t IdAt(int32_t id, uint32_t shift) {
    // Id 5 at shift 8 gives 0x500. The mask keeps a negative id inside its own field:
    // QUARN_LLC_NO_ID becomes 0x1F there.
    return (static_cast<uint32_t>(id) & 0x1Fu) << shift;
}

uint32_t Sibling(uint32_t core) {
    // Swaps 0 and 1 only, so callers check the core number before they index with the result.
    return core ^ 1u;
}

bool SiblingIdle(uint32_t core) {
    return QuarnCoreLoadGet(Sibling(core)) == 0;
}

// Rewrites all four words on each unit start, so no id from an earlier start survives. The control
// word goes last, after the ids are in place.
void Write(uint32_t core, uint32_t ids, uint32_t siblingIds, uint32_t control) {
    hal_reg_write(CoreRegister(core, QUARN_LLC_IDS), ids);
    hal_reg_write(CoreRegister(core, QUARN_LLC_SIBLING_IDS), siblingIds);
    hal_reg_write(CoreRegister(core, QUARN_LLC_3A3C), 0);
    hal_reg_write(CoreRegister(core, QUARN_LLC_CONTROL), control);
}

} // namespace

void QuarnLlc_Init() {
    LlcState& state = State();
    state.enabled = false;
    state.ids[0] = state.ids[1] = QUARN_LLC_NO_ID;
}

void QuarnLlc_SetRegions(const uint32_t* description) {
    LlcState& state = State();
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Setting LLC region\n");
    const uint32_t count = description[0];
    // Must come before the loop: the count comes from the description and indexes the two-entry id
    // array.
    QUARN_ASSERT(count <= QUARN_LLC_MAX_REGIONS, kSource);
    const auto* regions = reinterpret_cast<const QuarnLlcRegion*>(description + 1);
    for (uint32_t i = 0; i < count; ++i) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "LLC sub cache size is %d id %d\n",
                         static_cast<int>(regions[i].size), static_cast<int>(regions[i].id));
        // The position decides the owner: entry 0 belongs to core 0, entry 1 to core 1. The size
        // is only logged.
        state.ids[i] = static_cast<int32_t>(regions[i].id);
    }
    // Both cores need a region. With a count of 1 the id is stored, but programming stays off.
    state.enabled = count == QUARN_LLC_MAX_REGIONS;
}

void QuarnLlc_Disable() {
    LlcState& state = State();
    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        if (state.enabled && !QuarnCoreCtrl_IsCoreOff(core)) {
            const uint32_t address = CoreRegister(core, QUARN_LLC_CONTROL);
            // Clears the lowest bit of each hex digit, which covers every control value the
            // programming functions write, such as 0x1001110.
            hal_reg_write(address, hal_reg_read(address) & ~0x11111111u);
            state.ids[core] = QUARN_LLC_NO_ID;
        }
    }
    state.enabled = false;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Disabling LLC region\n");
}

bool QuarnLlc_IsEnabled() {
    return State().enabled;
}

int32_t QuarnLlc_GetId(uint32_t core) {
    return core < QUARN_NUM_CORES ? State().ids[core] : QUARN_LLC_NO_ID;
}

void QuarnLlc_ProgramDecoder(uint32_t core) {
    const LlcState& state = State();
    if (!state.enabled || core >= QUARN_NUM_CORES) {
        return;
    }
    const int32_t own = state.ids[core];
    const int32_t other = state.ids[Sibling(core)];
    uint32_t siblingIds = 0;
    uint32_t control = 0x11;
    // With own id 3 and sibling id 5, the own word is 0x303. A busy sibling adds 0x05050500 in the
    // sibling word and widens control from 0x11 to 0x110011.
    if (!SiblingIdle(core)) {
        siblingIds = IdAt(other, 8) | IdAt(other, 16) | IdAt(other, 24);
        control = 0x110011;
    }
    Write(core, IdAt(own, 0) | IdAt(own, 8), siblingIds, control);
}

void QuarnLlc_ProgramEncoder(uint32_t core, uint32_t flags) {
    const LlcState& state = State();
    if (!state.enabled || core >= QUARN_NUM_CORES) {
        return;
    }
    const int32_t own = state.ids[core];
    const int32_t other = state.ids[Sibling(core)];
    uint32_t ids = IdAt(own, 8);
    uint32_t siblingIds = 0;
    uint32_t control = 0x10;
    // Unlike the decoder, the encoder adds the sibling's id only while the sibling is idle, and
    // only when flag bits 1 and 2 are both clear. With own id 3, sibling id 5 and flag 0x100, ids
    // become 0x05050300 and the sibling word 0x505; without 0x100 they are 0x300 and 0x500, and
    // control stays 0x10.
    if (SiblingIdle(core) && (flags & 0x6u) == 0) {
        siblingIds = IdAt(other, 8);
        if ((flags & 0x100u) != 0) {
            siblingIds += IdAt(other, 0);
            ids += IdAt(other, 16) | IdAt(other, 24);
            control = 0x1001110;
        }
    }
    Write(core, ids, siblingIds, control);
}

void QuarnLlc_ProgramBoth(uint32_t flags) {
    const LlcState& state = State();
    if (!state.enabled) {
        return;
    }
    const int32_t id0 = state.ids[0];
    const int32_t id1 = state.ids[1];
    const bool wide = (flags & 0x100u) != 0;
    // Both cores receive the same words, whatever their load. For ids 3 and 5 this is 0x503, or
    // 0x05050503 when wide; the sibling word is 0x500 or 0x505.
    const uint32_t ids = IdAt(id0, 0) | IdAt(id1, 8) | (wide ? IdAt(id1, 16) | IdAt(id1, 24) : 0u);
    const uint32_t siblingIds = IdAt(id1, 8) | (wide ? IdAt(id1, 0) : 0u);
    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        Write(core, ids, siblingIds, wide ? 0x1001111u : 0x11u);
    }
}
