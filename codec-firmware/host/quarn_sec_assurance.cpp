// Security self-tests: each provokes exactly one protection of the firmware (the stack protector, the
// read-only code section, memory that may not be executed, the heap's guards and checks), so that the
// host can see the protection stop the firmware. A test that is not caught says so and returns.
#include <cstdint>
#include <cstring>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "memory_map.h"
#include "orx.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_ssr.h"

namespace {

constexpr const char* kSource = "quarn_sec_assurance";

// A return instruction ("bx lr") to place where no instruction may be executed.
constexpr uint32_t kReturnInstruction = 0xE12FFF1Eu;
// A word of the read-only code section.
constexpr uint32_t kCodeWord = FW_CODE_BASE + 0x100;
// How far below its frame the stack-protector guard of a frame is looked for.
constexpr uint32_t kGuardSearchWords = 32;

void NotCaught(const char* what) {
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): %s error. should not see this line!", __func__, __LINE__,
                     what);
}

// The stack protector checks a frame's guard against the global guard when the frame returns: changing the
// global guard while this frame is live makes its return fail the check, as a smashed guard word would.
__attribute__((noinline)) void ProtectedFrameOutlivingItsGuard() {
    volatile char frame[32];
    for (uint32_t i = 0; i < sizeof frame; ++i) {
        frame[i] = static_cast<char>(i);
    }
    volatile uintptr_t* guard = &__stack_chk_guard;
    *guard = *guard ^ 0x5A5A5A5Au;
}

// The guard word of this frame: the word near the frame's top that holds the guard's value. Reads only.
__attribute__((noinline, no_sanitize("address"))) const void* FindGuardWord() {
    volatile char frame[16]; // gives the frame a guard word
    frame[0] = 1;
    (void)frame[0];
    const auto* top = static_cast<const volatile uintptr_t*>(__builtin_frame_address(0));
    const uintptr_t guard = __stack_chk_guard;
    for (uint32_t i = 1; i <= kGuardSearchWords; ++i) {
        if (top[-static_cast<intptr_t>(i)] == guard) {
            return const_cast<const uintptr_t*>(top - i);
        }
    }
    return nullptr;
}

// Places a return instruction at a firmware address and branches to it.
void ExecuteAt(uint32_t address) {
    *hal_fw_ptr_as<volatile uint32_t>(address) = kReturnInstruction;
    QuarnCache_CleanInvalidateRange(address, sizeof(uint32_t));
    hal_branch_to(address);
}

// A word inside the current task's stack memory (firmware data).
uint32_t StackWord() {
    const OrxTcb* self = orx_self();
    const uint32_t base = hal_fw_addr(self->stack_base);
    return (base + self->stack_size / 2) & ~3u;
}

// Two allocations of 24 bytes, each a block of 32 whose caller's memory ends where the next block's
// header begins: taken one after the other they are neighbours.
constexpr uint32_t kSmall = 24;
struct Neighbours {
    uint32_t first;
    uint32_t second;
};
Neighbours AllocateNeighbours() {
    const uint32_t first = hal_fw_addr(QuarnMem_Alloc(kSmall));
    const uint32_t second = hal_fw_addr(QuarnMem_Alloc(kSmall));
    return Neighbours{first, second};
}

// Writes bytes past the end of the first allocation.
void Overrun(const Neighbours& blocks, uint32_t bytes) {
    std::memset(hal_fw_ptr(blocks.first + kSmall), 0xA5, bytes);
}

void HeapOverflow() {
    // Two bytes past the end of the first block change the check value of the free block behind it,
    // which freeing checks when it merges the two.
    const Neighbours blocks = AllocateNeighbours();
    QuarnMem_Free(hal_fw_ptr(blocks.second));
    Overrun(blocks, 2);
    QuarnMem_Free(hal_fw_ptr(blocks.first));
}

void HeapOverwriteNext() {
    // The end of the first block runs into the header of the allocated block behind it.
    const Neighbours blocks = AllocateNeighbours();
    Overrun(blocks, 8);
    QuarnMem_Free(hal_fw_ptr(blocks.second));
}

void HeapDoubleFree() {
    void* memory = QuarnMem_Alloc(64);
    QuarnMem_Free(memory);
    QuarnMem_Free(memory);
}

void HeapIncorrectAddressFree() {
    auto* memory = static_cast<uint8_t*>(QuarnMem_Alloc(256));
    std::memset(memory, 0, 256);
    QuarnMem_Free(memory + 64); // inside the block: no block starts there
}

} // namespace

void QuarnHostDriver_testSecAssurance(const uint32_t* packet) {
    QUARN_ASSERT(packet != nullptr, kSource);
    switch (packet[2]) {
    case 1:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_STACKPROT_OVERFLOW\n", __func__,
                         __LINE__);
        ProtectedFrameOutlivingItsGuard();
        NotCaught("Stack protector");
        return;
    case 2: {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_STACKPROT_CANARY\n", __func__,
                         __LINE__);
        // Where the guard word lies, never its value: the log is the host's to read.
        const void* word = FindGuardWord();
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): found canary word at %p", __func__, __LINE__, word);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_STACKPROT_CANARY Done\n",
                         __func__, __LINE__);
        return;
    }
    case 3:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_DEP_CODE_OVERWRITE\n", __func__,
                         __LINE__);
        *hal_fw_ptr_as<volatile uint32_t>(kCodeWord) = kReturnInstruction;
        NotCaught("DEP");
        return;
    case 4:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_DEP_FWDATA_EXECUTION\n",
                         __func__, __LINE__);
        ExecuteAt(StackWord());
        NotCaught("DEP");
        return;
    case 5: {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_DEP_DATA_EXECUTION\n", __func__,
                         __LINE__);
        const uint32_t buffer = hal_fw_addr(QuarnMem_Alloc(64));
        QuarnDiag_Printf(QUARN_DBG_ERROR, "SecAssurance: BufferAddr = 0x%x", static_cast<unsigned>(buffer));
        ExecuteAt(buffer);
        NotCaught("DEP");
        return;
    }
    case 6:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_SAFEHEAP_OVERFLOW\n", __func__,
                         __LINE__);
        HeapOverflow();
        NotCaught("SafeHeap");
        return;
    case 7:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_SAFEHEAP_OVERWRITE_NEXT\n",
                         __func__, __LINE__);
        HeapOverwriteNext();
        NotCaught("SafeHeap");
        return;
    case 8:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_SAFEHEAP_DOUBLE_FREE\n",
                         __func__, __LINE__);
        HeapDoubleFree();
        NotCaught("SafeHeap");
        return;
    case 9:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SecAssurance: HFI_TEST_SEC_SAFEHEAP_INCORRECT_ADDR_FREE\n",
                         __func__, __LINE__);
        HeapIncorrectAddressFree();
        NotCaught("SafeHeap");
        return;
    default:
        assert_loop(0, __LINE__, kSource, nullptr);
        return;
    }
}
