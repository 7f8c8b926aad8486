// The stop after a failed assertion: spin on a word that the firmware never writes, so that only an outside
// agent (a debugger changing the word) can release the module.
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"

namespace {
volatile UINT64 mPauseLoopWord = 0;
} // namespace

VOID EFIAPI PauseLoopForever() {
    const UINT64 First = mPauseLoopWord;
    CpuDeadLoopEnter(&mPauseLoopWord);
    while (mPauseLoopWord == First) {
        CpuPause();
    }
}
