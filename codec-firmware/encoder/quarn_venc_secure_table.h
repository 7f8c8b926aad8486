// The secure-input buffer table: when the secure input channel is enabled, the firmware shares a memory
// region with another processor whose table (at offset 0x800 of the region) lists the input and output
// buffers it registered. An empty-buffer or fill-buffer command is accepted only for a registered, free
// buffer, which is then marked as handed to the encoder. Both processors touch the table only under a
// two-party lock.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_VENC_SEC_TABLE_OFFSET = 0x800;
inline constexpr uint32_t QUARN_VENC_SEC_INPUT_FREE = 11;
inline constexpr uint32_t QUARN_VENC_SEC_HANDED = 12;
inline constexpr uint32_t QUARN_VENC_SEC_OUTPUT_FREE = 13;
// Entries the table has room for: the input entries end where the output count begins.
inline constexpr uint32_t QUARN_VENC_SEC_ENTRIES = 32;

struct VencSecEntry {
    uint32_t address;
    uint32_t state;
};

struct VencSecTable {
    uint32_t enabled;
    uint32_t otherLock; // the other processor's lock flag
    uint32_t ownLock;   // this processor's lock flag
    uint32_t turn;
    uint32_t inputCount;
    VencSecEntry inputs[QUARN_VENC_SEC_ENTRIES];
    uint32_t outputCount;
    VencSecEntry outputs[QUARN_VENC_SEC_ENTRIES];
};
static_assert(__builtin_offsetof(VencSecTable, inputs) == 0x14);
static_assert(__builtin_offsetof(VencSecTable, outputCount) == 0x114);
static_assert(__builtin_offsetof(VencSecTable, outputs) == 0x118);

// The table of the shared region, or null when the secure input channel is off or the table is not
// enabled.
[[nodiscard]] VencSecTable* QuarnVencSecTable();
void QuarnVencSecTableLock(VencSecTable* table);
void QuarnVencSecTableUnlock(VencSecTable* table);
// Marks the first registered free entry of that address as handed to the encoder: false when there is
// none. Takes and gives back the lock.
bool QuarnVencSecTableTakeInput(VencSecTable* table, uint32_t address);
bool QuarnVencSecTableTakeOutput(VencSecTable* table, uint32_t address);
