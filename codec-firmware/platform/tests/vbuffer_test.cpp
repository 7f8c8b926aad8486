// Buffer pools on the simulated processor: owned and attached pools, the lowest free buffer, growing
// without moving handles, duplicate attachments refused, searches that wait for the pool's mutex, and the
// misuse that stops the firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memheap.h"
#include "quarn_mutex.h"
#include "quarn_thread.h"
#include "task_log_rig.h"
#include "vbuffer.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

// At file scope because the lambdas given to the rig capture nothing, and because the releaser
// thread further down needs the same pool. Tests that use it set it to null before they create a
// pool.
VbufPool* g_pool = nullptr;

struct Taken {
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
};

// Both members start at zero, so a pool that has nothing to hand out shows up as data 0. The tests
// push that 0 into their results as the sign of a refused request.
Taken New(VbufPool* pool) {
    Taken taken;
    VBUF_New(pool, &taken.handle, &taken.data);
    return taken;
}

TEST(Vbuffer, AnAttachedPoolHandsOutNothingUntilAllItsBuffersAreAttached) {
    TaskLogRig rig;
    static std::vector<uint32_t> seen;
    seen.clear();
    ASSERT_EQ(rig.Run([] {
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreatePool(4, 4096, &g_pool, VBUF_POOL_EXTERNAL), 1);
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(VBUF_AttachBuf(g_pool, 4096, 0, 0x40100000 + i * 0x1000, 0, 0, i), 1);
        }
        // Three buffers are attached, but the pool was created for four: the request yields 0 and
        // the free count is 0 as well. After the fourth attachment the first buffer comes out and
        // three stay free.
        seen.push_back(New(g_pool).data);
        seen.push_back(VBUF_GetNumBufferFree(g_pool));
        ASSERT_EQ(VBUF_AttachBuf(g_pool, 4096, 0, 0x40200000, 0, 0, 3), 1);
        seen.push_back(New(g_pool).data);
        seen.push_back(VBUF_GetNumBufferFree(g_pool));
        VBUF_DestroyPool(&g_pool);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0, 0x40100000, 3}));
    EXPECT_EQ(g_pool, nullptr);
}

TEST(Vbuffer, AnOwnedPoolCutsOneBlockAndAlwaysHandsOutTheLowestFreeBuffer) {
    TaskLogRig rig;
    static std::vector<uint32_t> data;
    static uint32_t size = 0;
    static uint32_t base = 0;
    data.clear();
    ASSERT_EQ(rig.Run([] {
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreatePool(4, 100, &g_pool, VBUF_POOL_OWNED), 1);
        // Size and base are copied out while the pool exists, because the expected addresses are
        // worked out from them after the pool has been destroyed.
        size = g_pool->bufferSize;
        base = g_pool->segments[0].base;
        Taken taken[4];
        for (Taken& t : taken) {
            t = New(g_pool);
            data.push_back(t.data);
        }
        data.push_back(New(g_pool).data); // none left
        // Buffer 2 goes back before buffer 1, yet the next request gets buffer 1 (base + 104) and
        // the one after it buffer 2 (base + 208). The position in the table decides, not which
        // buffer has been free longest.
        EXPECT_EQ(VBUF_Release(taken[2].handle), 0u);
        EXPECT_EQ(VBUF_Release(taken[1].handle), 0u);
        data.push_back(New(g_pool).data);
        data.push_back(New(g_pool).data);
        VBUF_DestroyPool(&g_pool);
    }),
              RunResult::Idle)
        << rig.Fatal();
    // The 100 bytes asked for become 104, the next multiple of 8, and that rounded size is also
    // the distance between neighbouring buffers: base, base + 104, base + 208, base + 312.
    EXPECT_EQ(size, 104u);
    EXPECT_EQ(base % 32, 0u);
    EXPECT_EQ(data,
              (std::vector<uint32_t>{base, base + 104, base + 208, base + 312, 0, base + 104, base + 208}));
}

TEST(Vbuffer, GrowingDoublesTheCapacityAndKeepsEveryHandleWhereItWas) {
    TaskLogRig rig;
    static std::vector<uint32_t> seen;
    seen.clear();
    ASSERT_EQ(rig.Run([] {
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreatePool(8, 64, &g_pool, VBUF_POOL_EXTERNAL), 1);
        for (uint32_t i = 0; i < 8; ++i) {
            ASSERT_EQ(VBUF_AttachBuf(g_pool, 64, 0, 0x1000 + i * 64, 0, 0, i), 1);
        }
        // Decoders hold the handles of taken buffers while the host attaches a ninth.
        Taken held[8];
        // All eight buffers are taken before the table grows, so every handle of the first block
        // is held by somebody at that moment and would dangle if its entry moved.
        for (Taken& taken : held) {
            taken = New(g_pool);
        }
        seen.push_back(g_pool->capacity);
        // The ninth buffer does not fit into eight entries, so this call has to grow the table.
        // The capacity read before and after it goes from 8 to 16.
        ASSERT_EQ(VBUF_AttachBuf(g_pool, 64, 0, 0x2000, 0, 0, 8), 1);
        seen.push_back(g_pool->capacity);
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t data = 0;
            VBUF_GetDataByIndex(g_pool, &data, i);
            // Compares what the old handle still says with what a lookup by index finds now. A
            // mismatch is recorded as 0, which cannot equal an expected address, since those run
            // from 0x1000 to 0x11C0.
            seen.push_back(held[i].handle->index == i && held[i].handle->data == data ? data : 0);
        }
        uint32_t ninth = 0;
        VBUF_GetDataByIndex(g_pool, &ninth, 8);
        seen.push_back(ninth);
        for (Taken& taken : held) {
            (void)VBUF_Release(taken.handle); // through handles taken before the growth
        }
        // Eight buffers released through the old handles and the ninth, which was never taken,
        // make 9 free ones.
        seen.push_back(VBUF_GetNumBufferFree(g_pool));
        VBUF_DestroyPool(&g_pool);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(seen, (std::vector<uint32_t>{8, 16, 0x1000, 0x1040, 0x1080, 0x10C0, 0x1100, 0x1140, 0x1180,
                                           0x11C0, 0x2000, 9}));
}

TEST(Vbuffer, AttachingAnAddressTwiceIsRefusedAndLeavesThePoolAsItWas) {
    TaskLogRig rig;
    static std::vector<uint32_t> seen;
    seen.clear();
    ASSERT_EQ(rig.Run([] {
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreatePool(2, 64, &g_pool, VBUF_POOL_EXTERNAL), 1);
        ASSERT_EQ(VBUF_AttachBuf(g_pool, 64, 0, 0x1000, 0, 0, 7), 1);
        ASSERT_EQ(VBUF_AttachBuf(g_pool, 64, 0, 0x2000, 0, 0, 8), 1);
        // The refused attachment differs from the first one in size (32 instead of 64) and tag (9
        // instead of 8), so a partly written entry would show up in the size and tag read back
        // below. The table is also full, so a growth made too early would change the capacity from
        // 2.
        seen.push_back(static_cast<uint32_t>(VBUF_AttachBuf(g_pool, 32, 0, 0x2000, 0, 0, 9)));
        seen.push_back(g_pool->attachedCount);
        seen.push_back(g_pool->capacity);
        const Taken first = New(g_pool);
        const Taken second = New(g_pool);
        uint32_t tag = 0;
        VBUF_GetTag(second.handle, &tag);
        seen.push_back(first.data);
        seen.push_back(second.data);
        seen.push_back(second.handle->size);
        seen.push_back(tag);
        VBUF_DestroyPool(&g_pool);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 2, 0x1000, 0x2000, 64, 8}));
    EXPECT_TRUE(rig.Logged("VBUF_AttachBuf: buffer 0x2000 is already attached"));
}

TEST(Vbuffer, PairedGroupsReferencesAndDetachingReleases) {
    TaskLogRig rig;
    static std::vector<uint32_t> seen;
    seen.clear();
    ASSERT_EQ(rig.Run([] {
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreatePool(2, 0, &g_pool, VBUF_POOL_EXTERNAL), 1);
        // With two addresses per buffer the list is read in pairs: 0x1000 goes with 0x1800 and
        // 0x2000 with 0x2800. The first buffer taken therefore reports 0x1800 as its second
        // address.
        const uint32_t pairs[] = {0x1000, 0x1800, 0x2000, 0x2800};
        VBUF_AttachEx(g_pool, 2, 0x800, 0x400, pairs, 0, 1);
        const uint32_t base = 0x9000;
        // One base address is cut into three buffers of 0x100 bytes at 0x9000, 0x9100 and 0x9200.
        // Together with the two pairs that makes five entries, and doubling from 2 has to go past
        // 4 to 8 to hold them.
        VBUF_AttachBufs(g_pool, 3, 0x100, &base, 1); // grows the table to 8 entries
        seen.push_back(g_pool->attachedCount);
        seen.push_back(g_pool->capacity);
        VbufHandle* handle = nullptr;
        uint32_t data = 0;
        uint32_t second = 0;
        VBUF_NewEx(g_pool, &handle, &data, &second);
        seen.push_back(second);
        seen.push_back(VBUF_GetPrivate(handle));
        // The counting calls return the count they leave behind: the buffer was taken with 1, this
        // makes it 2, and the two releases below return 1 and 0. Only the release that reaches 0
        // detaches, which brings the attached buffers from 5 to 4.
        seen.push_back(VBUF_AddRef(handle));
        seen.push_back(VBUF_ReleaseAndDetachBuf(handle));
        seen.push_back(VBUF_ReleaseAndDetachBuf(handle)); // to 0: detached
        seen.push_back(g_pool->attachedCount);
        // The last argument is the least size wanted. Entry 0 has just been detached and the cut
        // buffers have 0x100 bytes, so 0x2000 in entry 1 is what can be handed out.
        VBUF_NewEx2(g_pool, &handle, &data, &second, 0x800); // the cut buffers are taken and smaller
        seen.push_back(data);
        (void)VBUF_ReleaseAndDetachByPtr(g_pool, 0x7777); // unknown: nothing
        // Releases the last cut buffer by its address and gives it the tag 0x55 on the way. The
        // lookup that follows still finds 0x9200 at index 4, so this release leaves the buffer
        // attached.
        seen.push_back(VBUF_ReleaseByPtrEx(g_pool, 0x9200, 0x55, 1));
        VBUF_GetDataByIndex(g_pool, &data, 4);
        seen.push_back(data);
        // Entry 4 of the pool is number 4 - 2 = 2 within block 1, because block 0 keeps the two
        // entries the pool was created with.
        VBUF_GetTag(&g_pool->table[1].entries[2], &data); // the grown block starts at entry 2
        seen.push_back(data);
        VBUF_DestroyPool(&g_pool);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 8, 0x1800, 0x400, 2, 1, 0, 4, 0x2000, 0, 0x9200, 0x55}));
}

TEST(Vbuffer, PoolsGiveBackEveryByteIncludingGrownTableBlocks) {
    TaskLogRig rig;
    static uint32_t before = 0;
    static uint32_t after = 0;
    ASSERT_EQ(rig.Run([] {
        before = QuarnHeap_BytesInUse();
        // The caller supplies the first table block, and it is static rather than from the heap.
        // The pool must fill it in place, yet must not free it when it is destroyed.
        static VbufHandle table[2];
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreateExtPool(2, 16, &g_pool, table), 1);
        // Five buffers exceed the two entries supplied, so further table blocks have to come from
        // the heap. These are what the destruction must give back for the byte counts to match.
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(VBUF_AttachBuf(g_pool, 16, 0, 0x100 + i * 16, 0, 0, 0), 1);
        }
        // Buffer 1 has the address 0x100 + 16 = 0x110. Reading it from the caller's own array
        // shows that the pool works in that array and not in a copy.
        EXPECT_EQ(table[1].data, 0x110u);
        VBUF_DestroyExtPool(&g_pool);
        ASSERT_EQ(VBUF_CreatePool(3, 256, &g_pool, VBUF_POOL_OWNED), 1);
        VBUF_DestroyPool(&g_pool);
        after = QuarnHeap_BytesInUse();
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(after, before);
}

TEST(Vbuffer, SearchesByAddressWaitUntilTheTaskChangingThePoolHasFinished) {
    // A task holding the pool's mutex moves the buffer to another entry; a release by address that came
    // in between must find it where it is afterwards.
    TaskLogRig rig;
    static QuarnThread* releaser = nullptr;
    static std::vector<uint32_t> seen;
    seen.clear();
    ASSERT_EQ(rig.Run([] {
        g_pool = nullptr;
        ASSERT_EQ(VBUF_CreatePool(2, 0, &g_pool, VBUF_POOL_EXTERNAL), 1);
        VBUF_SetAllowPartial(g_pool, 1);
        const uint32_t x = 0x3000;
        // The final 1 attaches the buffer with one reference already held. The release by address
        // can therefore bring it to 0, where a buffer without references would stop the firmware.
        VBUF_Attach(g_pool, 1, 64, &x, 1);
        const ThreadParams params{
            "Releaser", 150,  [](void*) { seen.push_back(VBUF_ReleaseByPtr(g_pool, 0x3000)); },
            nullptr,    4096, false};
        ASSERT_EQ(QuarnThread_Create(&params, &releaser), 0);
        // The mutex has to be held before the releaser starts. Otherwise the releaser would run at
        // once, find 0x3000 in entry 0 and finish before the pool is changed.
        QuarnMutex_Lock(g_pool->mutex);
        QuarnThread_Start(releaser); // runs at once and waits for the mutex
        VBUF_ResetPool(g_pool);
        // After the reset 0x3000 comes second, so it moves from entry 0 to entry 1 while the
        // releaser is waiting, and 0x4000 takes its old place.
        const uint32_t moved[] = {0x4000, 0x3000};
        VBUF_Attach(g_pool, 2, 64, moved, 1);
        QuarnMutex_Unlock(g_pool->mutex); // the releaser runs here
        // Both buffers were attached with one reference. Counts of 1 and 0 mean that the releaser
        // hit 0x3000 at its new place; had it searched before it waited, 0x4000 in entry 0 would
        // have lost its reference instead.
        seen.push_back(VBUF_GetRefCount(&g_pool->table[0].entries[0]));
        seen.push_back(VBUF_GetRefCount(&g_pool->table[0].entries[1]));
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 0}));
}

// One misuse per case. The provoking code is a plain function pointer, so the lambdas in the list
// must not capture anything.
struct FatalCase {
    const char* name;
    void (*provoke)();
    const char* line; // the debug line the stop leaves, or ""
};

// GoogleTest finds this overload through the type of its argument and prints the case by name
// instead of dumping its bytes.
void PrintTo(const FatalCase& c, std::ostream* out) {
    *out << c.name;
}

class VbufferFatal : public ::testing::TestWithParam<FatalCase> {};

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns the pool. It has to be called from code running on the simulated firmware, as the
// provoking lambdas do.
VbufPool* OwnedPool() {
    VbufPool* pool = nullptr;
    EXPECT_EQ(VBUF_CreatePool(2, 64, &pool, VBUF_POOL_OWNED), 1);
    return pool;
}

TEST_P(VbufferFatal, StopsTheFirmwareWithSourceVbuffer) {
    TaskLogRig rig;
    // The lambda below captures nothing, so the case's function reaches it through this static.
    // The assignment is separate from the declaration because a static is initialised once, while
    // the body runs for every case.
    static void (*provoke)() = nullptr;
    provoke = GetParam().provoke;
    EXPECT_EQ(rig.Run([] { provoke(); }), RunResult::Halted);
    EXPECT_EQ(rig.FatalSource(), "vbuffer");
    // An empty line in the case means that only the halt and its source are checked.
    if (*GetParam().line != 0) {
        EXPECT_TRUE(rig.Logged(GetParam().line));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, VbufferFatal,
    ::testing::Values(FatalCase{"ReleasingTwiceToZero",
                                [] {
                                    VbufPool* pool = OwnedPool();
                                    // Taking the buffer gives it one reference. The first release
                                    // brings that to 0 as it should, and the second one finds 0
                                    // and stops.
                                    const Taken taken = New(pool);
                                    (void)VBUF_Release(taken.handle);
                                    (void)VBUF_Release(taken.handle);
                                },
                                "ASSERTING! Reference Count = 0"},
                      FatalCase{"ReleasingAnAddressNeverAttached",
                                [] { (void)VBUF_ReleaseByPtr(OwnedPool(), 0x12345678); },
                                "VBUF_ReleaseByPtrEx: invalid buffer ptr!! Asserting!"},
                      FatalCase{"ReleasingAFreeBufferByAddress",
                                [] {
                                    // The start of the segment is the address of buffer 0, so the
                                    // search succeeds, unlike in the case above. What stops the
                                    // firmware is that nobody has taken the buffer.
                                    VbufPool* pool = OwnedPool();
                                    (void)VBUF_ReleaseByPtr(pool, pool->segments[0].base);
                                },
                                "ASSERTING! VBUF_ReleaseByPtrEx - buffer#[0]"},
                      FatalCase{"DetachingAFreeBuffer",
                                [] { (void)VBUF_ReleaseAndDetachBuf(&OwnedPool()->table[0].entries[1]); },
                                "ASSERTING! Reference Count = 0"},
                      FatalCase{"NewFromANullPool",
                                [] {
                                    Taken taken;
                                    VBUF_New(nullptr, &taken.handle, &taken.data);
                                },
                                "VBUF_NewEx: pBufferManager is NULL"},
                      FatalCase{"AttachingANullAddressInAList",
                                [] {
                                    VbufPool* pool = nullptr;
                                    (void)VBUF_CreatePool(2, 64, &pool, VBUF_POOL_EXTERNAL);
                                    // The first address is a valid one, so the stop is caused by
                                    // the zero that follows it and not by the list as a whole.
                                    const uint32_t addresses[] = {0x1000, 0};
                                    VBUF_Attach(pool, 2, 64, addresses, 0);
                                },
                                ""},
                      FatalCase{"ReadingAnEntryThatHoldsNoBuffer",
                                [] {
                                    VbufPool* pool = nullptr;
                                    (void)VBUF_CreatePool(2, 64, &pool, VBUF_POOL_EXTERNAL);
                                    // Index 1 lies within the capacity of 2, but no buffer was
                                    // ever attached there. An index in range is not enough to read
                                    // an entry.
                                    uint32_t data = 0;
                                    VBUF_GetDataByIndex(pool, &data, 1);
                                },
                                ""},
                      FatalCase{"AnEntryWhoseIndexIsNotItsPosition",
                                [] {
                                    VbufPool* pool = OwnedPool();
                                    // Damages the table on purpose: entry 1 now claims to be entry
                                    // 7. Merely counting the free buffers has to notice it,
                                    // although that call is not given a handle or an index.
                                    pool->table[0].entries[1].index = 7;
                                    (void)VBUF_GetNumBufferFree(pool);
                                },
                                ""}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

} // namespace
