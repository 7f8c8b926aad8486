/*
 * Claims registered buffers for the encoder in a table shared with another processor.
 * QuarnVencSecTable yields null unless both the secure channel and the table are enabled, so its
 * result needs a check before it goes to a take call. Both take calls share one search, which
 * moves a matching entry from its free state to handed between lock and unlock.
 */
#include "quarn_venc_secure_table.h"

#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_corectrl.h"

namespace {

// The other processor writes the table at any time: every read and write goes to memory.
uint32_t Load(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
void Store(uint32_t& word, uint32_t value) {
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

bool TakeEntry(VencSecTable* table, VencSecEntry* entries, const uint32_t& count, uint32_t address,
               uint32_t freeState) {
    QuarnVencSecTableLock(table);
    uint32_t entriesInUse = Load(count);
    // The count sits in shared memory, so it is read once and capped: a count of 40 scans 32
    // entries and the index stays inside the array.
    if (entriesInUse > QUARN_VENC_SEC_ENTRIES) {
        entriesInUse = QUARN_VENC_SEC_ENTRIES;
    }
    bool found = false;
    for (uint32_t i = 0; i < entriesInUse && !found; ++i) {
        // An entry already handed is passed over, so taking the same address twice fails unless a
        // second entry with that address is free.
        if (Load(entries[i].address) == address && Load(entries[i].state) == freeState) {
            Store(entries[i].state, QUARN_VENC_SEC_HANDED);
            found = true;
        }
    }
    QuarnVencSecTableUnlock(table);
    return found;
}

} // namespace

VencSecTable* QuarnVencSecTable() {
    if (!QuarnCoreCtrl_IsSecureChannelEnabled()) {
        return nullptr;
    }
    auto* table =
        static_cast<VencSecTable*>(hal_fw_ptr(QuarnCoreCtrl_GetSecCsr2() + QUARN_VENC_SEC_TABLE_OFFSET));
    return table != nullptr && Load(table->enabled) != 0 ? table : nullptr;
}

void QuarnVencSecTableLock(VencSecTable* table) {
    Store(table->turn, 0);
    Store(table->ownLock, 1);
    while (Load(table->otherLock) == 1 && Load(table->turn) == 0) {
        hal_relax();
    }
}

void QuarnVencSecTableUnlock(VencSecTable* table) {
    Store(table->ownLock, 0);
}

bool QuarnVencSecTableTakeInput(VencSecTable* table, uint32_t address) {
    return TakeEntry(table, table->inputs, table->inputCount, address, QUARN_VENC_SEC_INPUT_FREE);
}

bool QuarnVencSecTableTakeOutput(VencSecTable* table, uint32_t address) {
    return TakeEntry(table, table->outputs, table->outputCount, address, QUARN_VENC_SEC_OUTPUT_FREE);
}
