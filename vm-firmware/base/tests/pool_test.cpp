// Pool and page wrappers and the task-priority lock, against a small fake boot-services table that
// records what it is asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/TplLock.h"
#include "Library/UefiServiceTables.h"
#include "assertions_released_fixture.h"
#include "machine.h"

namespace {

// Runs the pool, page and lock wrappers against a boot-services table whose entries record their
// arguments. Those entries are plain functions with no context argument, so they reach their state
// through gFake, which SetUp points at the fixture's Fake together with gBS. A test steers the
// fake through FailAllocations, FreePagesStatus and Current, calls a wrapper, then reads the
// records. A test must free each block it gets, because TearDown expects Live to be empty.
struct FakeBootServices {
    // Entries that SetUp does not fill stay null, so a wrapper that called another service would
    // crash the test.
    EFI_BOOT_SERVICES Table{};
    std::map<VOID*, UINTN> Live; // pool blocks and their sizes
    // Grows on each request, including those that then fail.
    std::vector<EFI_MEMORY_TYPE> Types;
    bool FailAllocations = false;
    // Address and page count of each request, recorded whatever status is then returned.
    std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> FreedPages;
    EFI_STATUS FreePagesStatus = EFI_SUCCESS;
    // The level the fake machine runs at. Raising and restoring change it, and a test may set it
    // before taking a lock.
    EFI_TPL Current = TPL_APPLICATION;
    std::vector<EFI_TPL> Raised;
    std::vector<EFI_TPL> Restored;
};

FakeBootServices* gFake = nullptr;

// Size 0 still gets a one-byte block, so that it has an address of its own to look up on free,
// while Live records the size that was asked for.
EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
    gFake->Types.push_back(Type);
    // Fails before Buffer is written, so the caller's pointer keeps the value it had.
    if (gFake->FailAllocations) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Filled with a pattern so that a missing zero fill shows.
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    std::memset(*Buffer, 0xA5, Size);
    gFake->Live[*Buffer] = Size;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID* Buffer) {
    auto Found = gFake->Live.find(Buffer);
    // An unknown address is refused and never reaches std::free. That lets a test pass the address
    // of a local variable, and a second free of the same block gets the same answer.
    if (Found == gFake->Live.end()) {
        return EFI_INVALID_PARAMETER;
    }
    gFake->Live.erase(Found);
    std::free(Buffer);
    return EFI_SUCCESS;
}

// Only records the request and releases nothing, so a test can pass a static array as its pages.
EFI_STATUS EFIAPI FakeFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    gFake->FreedPages.emplace_back(Memory, Pages);
    return gFake->FreePagesStatus;
}

// Returns the level from before the raise, which the lock has to keep for its release. The fake
// accepts a level below the current one without complaint.
EFI_TPL EFIAPI FakeRaiseTpl(EFI_TPL NewTpl) {
    gFake->Raised.push_back(NewTpl);
    EFI_TPL Old = gFake->Current;
    gFake->Current = NewTpl;
    return Old;
}

VOID EFIAPI FakeRestoreTpl(EFI_TPL OldTpl) {
    gFake->Restored.push_back(OldTpl);
    gFake->Current = OldTpl;
}

// Connects the fake table for the length of one test.
class PoolTest : public AssertionsReleasedFixture {
protected:
    void SetUp() override {
        AssertionsReleasedFixture::SetUp();
        Fake.Table.AllocatePool = FakeAllocatePool;
        Fake.Table.FreePool = FakeFreePool;
        Fake.Table.FreePages = FakeFreePages;
        Fake.Table.RaiseTPL = FakeRaiseTpl;
        Fake.Table.RestoreTPL = FakeRestoreTpl;
        gFake = &Fake;
        gBS = &Fake.Table;
    }
    void TearDown() override {
        // A test that stops early on an ASSERT leaves its blocks in Live, so this may fail as a
        // consequence of an earlier failure.
        EXPECT_TRUE(Fake.Live.empty()) << "every block is freed";
        // Both pointers are cleared because Fake goes away with the fixture object.
        gBS = nullptr;
        gFake = nullptr;
        AssertionsReleasedFixture::TearDown();
    }

    // GoogleTest builds a new fixture object for each test, so the records start empty and the
    // levels at their defaults.
    FakeBootServices Fake;
};

TEST_F(PoolTest, AllocationsAreBootServicesData) {
    VOID* Plain = PoolAllocate(16);
    VOID* Typed = PoolAllocateTyped(8);
    auto* Zeroed = static_cast<UINT8*>(PoolAllocateZeroed(24));
    const char Text[] = "copied";
    // sizeof counts the terminator, 7 bytes in all, so the copy can be compared as a string.
    auto* Copy = static_cast<char*>(PoolAllocateCopy(sizeof(Text), Text));
    ASSERT_NE(Plain, nullptr);
    ASSERT_NE(Typed, nullptr);
    ASSERT_NE(Zeroed, nullptr);
    ASSERT_NE(Copy, nullptr);
    // The fake hands out blocks filled with 0xA5, so these zeros can only come from the wrapper.
    EXPECT_TRUE(IsZeroBuffer(Zeroed, 24));
    EXPECT_STREQ(Copy, Text);
    for (EFI_MEMORY_TYPE Type : Fake.Types) {
        EXPECT_EQ(Type, EfiBootServicesData);
    }
    // The loop above would also pass on an empty list. The count shows that each of the four
    // wrappers asked the table exactly once.
    EXPECT_EQ(Fake.Types.size(), 4u);
    PoolFree(Plain);
    PoolFree(Typed);
    PoolFree(Zeroed);
    PoolFree(Copy);
    EXPECT_EQ(Assertions(), 0u);
}

TEST_F(PoolTest, FailuresGiveNull) {
    Fake.FailAllocations = true;
    const UINT8 Source[4] = {};
    EXPECT_EQ(PoolAllocate(16), nullptr);
    EXPECT_EQ(PoolAllocateZeroed(16), nullptr);
    EXPECT_EQ(PoolAllocateCopy(4, Source), nullptr);
    EXPECT_EQ(Assertions(), 0u) << "allocation failure is never an assertion";

    Fake.FailAllocations = false;
    auto* Old = static_cast<UINT8*>(PoolAllocate(4));
    std::memcpy(Old, "abcd", 4);
    Fake.FailAllocations = true;
    // A failed reallocation leaves the caller owning the old block, which is why the test still
    // reads it and frees it below.
    EXPECT_EQ(PoolReallocate(4, 8, Old), nullptr);
    EXPECT_EQ(Fake.Live.count(Old), 1u) << "the old buffer is left alone";
    EXPECT_EQ(std::memcmp(Old, "abcd", 4), 0);
    Fake.FailAllocations = false;
    PoolFree(Old);
}

TEST_F(PoolTest, Reallocate) {
    auto* Eight = static_cast<UINT8*>(PoolAllocate(8));
    std::memcpy(Eight, "01234567", 8);
    // Shrinking copies the smaller of the two sizes, here 4 bytes, so the copy does not run past
    // the new block.
    auto* Four = static_cast<UINT8*>(PoolReallocate(8, 4, Eight));
    ASSERT_NE(Four, nullptr);
    EXPECT_EQ(std::memcmp(Four, "0123", 4), 0);
    EXPECT_EQ(Fake.Live.count(Eight), 0u) << "the old buffer is freed";

    auto* Grown = static_cast<UINT8*>(PoolReallocate(4, 8, Four));
    ASSERT_NE(Grown, nullptr);
    EXPECT_EQ(std::memcmp(Grown, "0123\0\0\0\0", 8), 0) << "kept 4 bytes and zero-filled the rest";

    // With no old buffer this acts as a zeroed allocation.
    auto* Fresh = static_cast<UINT8*>(PoolReallocate(0, 6, nullptr));
    ASSERT_NE(Fresh, nullptr);
    EXPECT_TRUE(IsZeroBuffer(Fresh, 6));
    PoolFree(Grown);
    PoolFree(Fresh);
}

TEST_F(PoolTest, FreeFailuresAreAssertions) {
    int NotFromThePool = 0;
    // This address was never handed out, so the fake answers EFI_INVALID_PARAMETER and the wrapper
    // turns that status into an assertion.
    PoolFree(&NotFromThePool);
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("ASSERT_EFI_ERROR (Status = Invalid Parameter)"), std::string::npos) << Output();

    alignas(4096) static UINT8 Pages[4096];
    PagesFree(Pages, 1);
    ASSERT_EQ(Fake.FreedPages.size(), 1u);
    EXPECT_EQ(Fake.FreedPages[0].first, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Pages));
    EXPECT_EQ(Fake.FreedPages[0].second, 1u);
    // Still the one assertion from the pool free above: a page free that succeeds adds none.
    EXPECT_EQ(Assertions(), 1u);

    Fake.FreePagesStatus = EFI_NOT_FOUND;
    PagesFree(Pages, 2);
    EXPECT_EQ(Assertions(), 2u);
    EXPECT_NE(Output().find("Status = Not Found"), std::string::npos);
    // Zero pages is refused by a check of the wrapper's own argument, as the text on the console
    // shows.
    PagesFree(Pages, 0);
    EXPECT_NE(Output().find("Pages != 0"), std::string::npos);
}

TEST_F(PoolTest, TplLockRaisesAndRestores) {
    TplLock Lock = TplLockInit(TPL_NOTIFY);
    EXPECT_EQ(Lock.Lock, EfiLockReleased);
    EXPECT_EQ(Lock.OwnerTpl, TPL_APPLICATION);

    // Differs from the level that TplLockInit stored, so the OwnerTpl check below shows that the
    // value came from the raise.
    Fake.Current = TPL_CALLBACK;
    LockTake(&Lock);
    EXPECT_EQ(Lock.Lock, EfiLockAcquired);
    EXPECT_EQ(Fake.Raised, std::vector<EFI_TPL>{TPL_NOTIFY});
    EXPECT_EQ(Lock.OwnerTpl, TPL_CALLBACK);
    EXPECT_TRUE(Fake.Restored.empty()) << "taking restores nothing";

    LockGive(&Lock);
    EXPECT_EQ(Lock.Lock, EfiLockReleased);
    EXPECT_EQ(Fake.Restored, std::vector<EFI_TPL>{TPL_CALLBACK});
    EXPECT_EQ(Fake.Current, TPL_CALLBACK);
    EXPECT_EQ(Assertions(), 0u);
}

TEST_F(PoolTest, TplLockMisuseIsAnAssertion) {
    TplLock Lock = TplLockInit(TPL_NOTIFY);
    // The lock was never taken, so OwnerTpl holds no level worth restoring. The call asserts and
    // leaves the current level alone.
    LockGive(&Lock);
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("Lock->Lock == EfiLockAcquired"), std::string::npos) << Output();
    EXPECT_TRUE(Fake.Restored.empty()) << "a give without a take restores nothing";

    // The first take is valid and stores TPL_APPLICATION. If the second one raised again, it would
    // overwrite that with TPL_NOTIFY, and the give below would leave the level too high.
    LockTake(&Lock);
    LockTake(&Lock);
    EXPECT_EQ(Assertions(), 2u);
    EXPECT_NE(Output().find("Lock->Lock == EfiLockReleased"), std::string::npos);
    EXPECT_EQ(Fake.Raised.size(), 1u) << "the second take raises nothing";
    LockGive(&Lock);
    EXPECT_EQ(Fake.Current, TPL_APPLICATION);
}

} // namespace
