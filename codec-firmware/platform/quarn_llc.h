// System cache (LLC) regions of the video cores: which sub-cache each core uses, as the host grants them,
// and the programming of a core's cache registers when a unit starts.
#pragma once

#include <cstdint>

// At most this many {size, id} entries in the host's region description.
inline constexpr uint32_t QUARN_LLC_MAX_REGIONS = 2;
// A core without a sub-cache.
inline constexpr int32_t QUARN_LLC_NO_ID = -1;

// Core register offsets of the system-cache words.
inline constexpr uint32_t QUARN_LLC_CONTROL = 0x3A30;
inline constexpr uint32_t QUARN_LLC_IDS = 0x3A34;
inline constexpr uint32_t QUARN_LLC_SIBLING_IDS = 0x3A38;
inline constexpr uint32_t QUARN_LLC_3A3C = 0x3A3C;

// Region description as the host sends it: {count, then count entries {size, id}}.
struct QuarnLlcRegion {
    uint32_t size;
    uint32_t id;
};

// Clears the LLC state (the core controller's start-up).
void QuarnLlc_Init();
// Takes the host's regions; a count above QUARN_LLC_MAX_REGIONS is fatal (the host driver refuses such
// descriptions before they get here).
void QuarnLlc_SetRegions(const uint32_t* description);
void QuarnLlc_Disable();
[[nodiscard]] bool QuarnLlc_IsEnabled();
[[nodiscard]] int32_t QuarnLlc_GetId(uint32_t core);

// Called by the unit starts of the core controller when they load the unit's DMA tables.
void QuarnLlc_ProgramDecoder(uint32_t core);
void QuarnLlc_ProgramEncoder(uint32_t core, uint32_t flags);
void QuarnLlc_ProgramBoth(uint32_t flags);
