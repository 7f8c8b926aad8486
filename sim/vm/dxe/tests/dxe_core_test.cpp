// The DXE core stand-in's own behaviours that the modules rely on: OpenProtocol attributes, protocol
// notification, events, event groups and task priority levels, variables that persist between runs, and
// image loading errors.
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using simvm::dxe::DxeCore;
using simvm::dxe::DxeCoreOptions;

// The three GUIDs differ in their first field and last byte, so a comparison cannot mix them up.
// kProtocolA is the protocol the tests search for and open. kGroup names an event group and
// kVendor owns the variables, but both are also installed as plain filler protocols where a test
// just needs another handle.
constexpr EFI_GUID kProtocolA = {0xA0, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGroup = {0x6A, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kVendor = {0x7B, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 10}};

// Googletest builds a new fixture for each test, so core_ starts without the handles, events or
// records of the test before. a_, b_ and marker_ only lend their addresses as distinct interface
// pointers; their values are never read.
class DxeCoreTest : public ::testing::Test {
protected:
    void SetUp() override { simvm::machine().reset(); }
    // A null handle on input asks the core to create one, so each call yields a separate handle. A
    // failed install is reported but does not stop the test.
    EFI_HANDLE NewHandle(const EFI_GUID& guid, void* interface) {
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(core_.InstallProtocol(&h, guid, interface), EFI_SUCCESS);
        return h;
    }
    EFI_BOOT_SERVICES* bs() { return core_.BootServices(); }
    DxeCore core_;
    int a_ = 0, b_ = 0, marker_ = 0;
};

// The steps build on each other: driver1's BY_DRIVER open stays in force from its first success
// until CloseProtocol, and the refusals in between depend on it.
TEST_F(DxeCoreTest, OpenProtocolAttributes) {
    EFI_HANDLE controller = NewHandle(kProtocolA, &a_);
    EFI_HANDLE driver1 = NewHandle(kVendor, &marker_);
    EFI_HANDLE driver2 = NewHandle(kGroup, &marker_);
    // The UEFI prototypes take non-const GUID pointers, hence the cast here and in the other
    // tests.
    auto* guid = const_cast<EFI_GUID*>(&kProtocolA);
    void* interface = nullptr;

    // TEST_PROTOCOL needs no interface pointer and leaves no record.
    EXPECT_EQ(
        bs()->OpenProtocol(controller, guid, nullptr, driver1, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
        EFI_SUCCESS);
    EXPECT_TRUE(core_.OpenRecords(controller, kProtocolA).empty());
    // BY_DRIVER: one driver at a time; the same driver again is told it already runs.
    EXPECT_EQ(
        bs()->OpenProtocol(controller, guid, &interface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
        EFI_SUCCESS);
    EXPECT_EQ(interface, &a_);
    EXPECT_EQ(
        bs()->OpenProtocol(controller, guid, &interface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
        EFI_ALREADY_STARTED);
    EXPECT_EQ(
        bs()->OpenProtocol(controller, guid, &interface, driver2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
        EFI_ACCESS_DENIED);
    // Adding EXCLUSIVE does not push driver1 out: the call is refused and driver1's open stays,
    // which is why its CloseProtocol further down still succeeds.
    EXPECT_EQ(bs()->OpenProtocol(controller, guid, &interface, driver2, controller,
                                 EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
              EFI_ACCESS_DENIED);
    // GET_PROTOCOL always works and is counted per agent and controller.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bs()->OpenProtocol(controller, guid, &interface, driver2, controller,
                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL),
                  EFI_SUCCESS);
    }
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    ASSERT_EQ(bs()->OpenProtocolInformation(controller, guid, &entries, &count), EFI_SUCCESS);
    // Seven OpenProtocol calls leave two records: driver1's one successful BY_DRIVER open, and
    // driver2's two GET_PROTOCOL opens merged into one record with OpenCount 2. The test open and
    // the three refused ones add nothing.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
    EXPECT_EQ(entries[1].OpenCount, 2u);
    // The entry array comes from pool and belongs to the caller.
    bs()->FreePool(entries);
    // An interface opened by a driver cannot be taken away until the driver closes it.
    EXPECT_EQ(bs()->UninstallProtocolInterface(controller, guid, &a_), EFI_ACCESS_DENIED);
    EXPECT_EQ(bs()->CloseProtocol(controller, guid, driver1, controller), EFI_SUCCESS);
    EXPECT_EQ(bs()->CloseProtocol(controller, guid, driver1, controller), EFI_NOT_FOUND);
    // driver2 never closed its GET_PROTOCOL opens, yet the uninstall now succeeds: only the
    // BY_DRIVER open held the interface in place.
    EXPECT_EQ(bs()->UninstallProtocolInterface(controller, guid, &a_), EFI_SUCCESS);
    // Accepts either outcome, a handle that is gone or one that carries nothing. IsHandle comes
    // first so that ProtocolsOn is not asked about a handle that no longer exists.
    EXPECT_FALSE(core_.IsHandle(controller) && !core_.ProtocolsOn(controller).empty());
}

TEST_F(DxeCoreTest, OpenProtocolRejectsBadArguments) {
    EFI_HANDLE controller = NewHandle(kProtocolA, &a_);
    auto* guid = const_cast<EFI_GUID*>(&kProtocolA);
    void* interface = nullptr;
    // BY_DRIVER without an agent handle, an unknown attribute combination, a missing interface pointer.
    EXPECT_EQ(
        bs()->OpenProtocol(controller, guid, &interface, nullptr, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
        EFI_INVALID_PARAMETER);
    // 0x3 joins BY_HANDLE_PROTOCOL (1) and GET_PROTOCOL (2), each valid alone but not together.
    EXPECT_EQ(bs()->OpenProtocol(controller, guid, &interface, controller, controller, 0x3),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->OpenProtocol(controller, guid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_INVALID_PARAMETER);
    auto* other = const_cast<EFI_GUID*>(&kVendor);
    // The handle is valid but does not carry this protocol, which gives EFI_UNSUPPORTED rather
    // than EFI_INVALID_PARAMETER.
    EXPECT_EQ(
        bs()->OpenProtocol(controller, other, &interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
        EFI_UNSUPPORTED);
    EXPECT_EQ(interface, nullptr);
}

TEST_F(DxeCoreTest, ProtocolNotifyHandsEachNewInterfaceOnce) {
    // The notify function must convert to a plain function pointer, so it captures nothing and
    // reaches the core, the registration and the result list through this context.
    struct Seen {
        DxeCore* core;
        void* registration = nullptr;
        std::vector<void*> interfaces;
    } seen{&core_, nullptr, {}};
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs()->CreateEvent(
                  EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                  [](EFI_EVENT, void* context) EFIAPI {
                      auto* s = static_cast<Seen*>(context);
                      void* interface = nullptr;
                      // One signal may stand for several installs, so the callback keeps asking.
                      // With a registration, each LocateProtocol call hands out the next interface
                      // not yet seen, and the error at the end of the queue stops the loop.
                      while (!EFI_ERROR(s->core->BootServices()->LocateProtocol(
                          const_cast<EFI_GUID*>(&kProtocolA), s->registration, &interface))) {
                          s->interfaces.push_back(interface);
                      }
                  },
                  &seen, &event),
              EFI_SUCCESS);
    // The registration exists only after the event does, so it is written into the context
    // afterwards, but before the first install that could run the callback.
    ASSERT_EQ(bs()->RegisterProtocolNotify(const_cast<EFI_GUID*>(&kProtocolA), event, &seen.registration),
              EFI_SUCCESS);
    NewHandle(kVendor, &marker_); // another protocol: no notification
    NewHandle(kProtocolA, &a_);
    NewHandle(kProtocolA, &b_);
    // At application level each install runs the TPL_CALLBACK notification before the next one
    // starts, so the interfaces arrive in install order.
    EXPECT_EQ(seen.interfaces, (std::vector<void*>{&a_, &b_}));

    // An interface taken away again before the notification runs is not handed out; the handle stays
    // because it carries another protocol.
    seen.interfaces.clear();
    // TPL_NOTIFY is above the event's TPL_CALLBACK, so the notification stays pending until
    // RestoreTPL. Without the raise it would run during the install and see &a_ before the
    // uninstall.
    const EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
    EFI_HANDLE shared = NewHandle(kVendor, &b_);
    ASSERT_EQ(core_.InstallProtocol(&shared, kProtocolA, &a_), EFI_SUCCESS);
    ASSERT_EQ(core_.UninstallProtocol(shared, kProtocolA, &a_), EFI_SUCCESS);
    bs()->RestoreTPL(old);
    EXPECT_TRUE(seen.interfaces.empty());
}

// Asking for the buffer size does not use up the notified handle: LocateHandleBuffer, which asks first,
// gets it, and the next search finds the queue empty.
TEST_F(DxeCoreTest, LocateHandleByRegisterNotifyKeepsTheHandleUntilHandedOut) {
    // An event of type 0 has no notify function, so nothing but the searches below takes handles
    // from the registration's queue.
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
    void* registration = nullptr;
    ASSERT_EQ(bs()->RegisterProtocolNotify(const_cast<EFI_GUID*>(&kProtocolA), event, &registration),
              EFI_SUCCESS);
    EFI_HANDLE first = NewHandle(kProtocolA, &a_);
    EFI_HANDLE second = NewHandle(kProtocolA, &b_);

    UINTN size = 0;
    EXPECT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // Two handles are queued, but the size asked for is that of one: a ByRegisterNotify search
    // hands out a single handle per call.
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    ASSERT_EQ(bs()->LocateHandleBuffer(ByRegisterNotify, nullptr, registration, &count, &handles),
              EFI_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(handles[0], first);
    bs()->FreePool(handles);
    EFI_HANDLE next = nullptr;
    size = sizeof(next);
    // With a large enough buffer this call does consume the handle, so the same call repeated
    // below finds nothing.
    ASSERT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &next), EFI_SUCCESS);
    EXPECT_EQ(next, second);
    EXPECT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &next), EFI_NOT_FOUND);
}

TEST_F(DxeCoreTest, NotificationsRunWhenTheLevelDropsHighestFirst) {
    std::vector<std::pair<int, EFI_TPL>> runs;
    struct Ctx {
        std::vector<std::pair<int, EFI_TPL>>* runs;
        int id;
    };
    Ctx callback{&runs, 1}, notify{&runs, 2};
    // Records the level in force during the callback as well as the id, so the checks cover both
    // the order and the level each notification runs at.
    auto record = [](EFI_EVENT, void* context) EFIAPI {
        auto* c = static_cast<Ctx*>(context);
        c->runs->emplace_back(c->id, DxeCore::Current().CurrentTpl());
    };
    EFI_EVENT low = nullptr, high = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, record, &callback, &low), EFI_SUCCESS);
    ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, record, &notify, &high), EFI_SUCCESS);

    EXPECT_EQ(bs()->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
    // The lower-priority event is signalled first, so the expected order 2, 1 can only come from
    // the levels and not from the order of signalling.
    bs()->SignalEvent(low);
    bs()->SignalEvent(high);
    EXPECT_TRUE(runs.empty()); // nothing runs at or below the current level
    bs()->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(runs, (std::vector<std::pair<int, EFI_TPL>>{{2, TPL_NOTIFY}, {1, TPL_CALLBACK}}));
    EXPECT_EQ(core_.CurrentTpl(), TPL_APPLICATION);

    // At TPL_CALLBACK a TPL_NOTIFY notification runs at once, a TPL_CALLBACK one waits.
    runs.clear();
    bs()->RaiseTPL(TPL_CALLBACK);
    bs()->SignalEvent(high);
    bs()->SignalEvent(low);
    // Only the TPL_NOTIFY callback has run so far; the other follows when RestoreTPL drops below
    // TPL_CALLBACK.
    EXPECT_EQ(runs.size(), 1u);
    bs()->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(runs, (std::vector<std::pair<int, EFI_TPL>>{{2, TPL_NOTIFY}, {1, TPL_CALLBACK}}));
}

TEST_F(DxeCoreTest, SignallingOneMemberSignalsTheWholeGroup) {
    int calls[3] = {};
    auto count = [](EFI_EVENT, void* context) EFIAPI { ++*static_cast<int*>(context); };
    EFI_EVENT first = nullptr, second = nullptr, outsider = nullptr;
    ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count, &calls[0], &kGroup, &first),
              EFI_SUCCESS);
    ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count, &calls[1], &kGroup, &second),
              EFI_SUCCESS);
    // Same notify function and level but no group, so a count here would mean the signal reached
    // beyond the group.
    ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count, &calls[2], &outsider), EFI_SUCCESS);
    EXPECT_EQ(bs()->SignalEvent(second), EFI_SUCCESS);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0);
    // A closed member no longer hears the group.
    EXPECT_EQ(bs()->CloseEvent(first), EFI_SUCCESS);
    EXPECT_EQ(bs()->SignalEvent(second), EFI_SUCCESS);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 2);
    // CloseEvent ends the event's life, so its old handle is refused instead of signalling the
    // group.
    EXPECT_EQ(bs()->SignalEvent(first), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, CreateEventRejectsBadNotifyArguments) {
    EFI_EVENT event = nullptr;
    auto notify = [](EFI_EVENT, void*) EFIAPI {};
    EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event),
              EFI_INVALID_PARAMETER);
    // A notification has to run above TPL_APPLICATION, since it is held back while the current
    // level is at or above its own.
    EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, notify, nullptr, &event),
              EFI_INVALID_PARAMETER);
    // An event notifies either when signalled or when waited on, so the two flags exclude each
    // other.
    EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, notify, nullptr, &event),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, nullptr),
              EFI_INVALID_PARAMETER);
}

// Pool and pages keep the memory type they were allocated with; memory types no allocation may use, and
// frees of what was never allocated, are refused.
TEST_F(DxeCoreTest, AllocationsKeepTheirMemoryType) {
    void* pool = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 24, &pool), EFI_SUCCESS);
    EXPECT_EQ(core_.MemoryTypeOf(pool), EfiRuntimeServicesData);
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, 2, &pages), EFI_SUCCESS);
    EXPECT_EQ(pages % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(core_.MemoryTypeOf(reinterpret_cast<void*>(pages)), EfiACPIReclaimMemory);
    // EfiConventionalMemory describes free memory, so it cannot be the type of an allocation.
    EXPECT_EQ(bs()->AllocatePool(EfiConventionalMemory, 8, &pool), EFI_INVALID_PARAMETER);
    // The refused free leaves the allocation whole, so the call with the right count of 2 still
    // succeeds, and only the one after it finds nothing.
    EXPECT_EQ(bs()->FreePages(pages, 1), EFI_INVALID_PARAMETER); // not the count allocated
    EXPECT_EQ(bs()->FreePages(pages, 2), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePages(pages, 2), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->FreePool(&marker_), EFI_INVALID_PARAMETER);
    // Counts page allocations only; the 24-byte pool block is still held at this point.
    EXPECT_EQ(core_.LivePageAllocations(), 0u);
}

TEST_F(DxeCoreTest, ResetIsRecordedWithItsData) {
    EXPECT_FALSE(core_.LastReset().has_value());
    CHAR16 reason[] = u"why";
    // Unlike on real firmware, ResetSystem returns here, so the test can look at what was
    // recorded. The data size is 8 bytes: three CHAR16 letters and the terminator.
    core_.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, sizeof(reason), reason);
    ASSERT_TRUE(core_.LastReset().has_value());
    EXPECT_EQ(core_.LastReset()->type, EfiResetCold);
    EXPECT_EQ(core_.LastReset()->data.size(), sizeof(reason));
}

// Stands outside the fixture because it needs several cores in turn on one store file, and
// therefore resets the machine itself.
TEST(DxeCoreVariablesTest, NonVolatileVariablesPersistAcrossRuns) {
    simvm::machine().reset();
    const auto path = std::filesystem::path(::testing::TempDir()) / "dxe_core_test_nv_store.bin";
    // A store left over from an earlier run would add variables and upset the count of 1 below.
    std::filesystem::remove(path);
    auto* guid = const_cast<EFI_GUID*>(&kVendor);
    const UINT32 nv =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    {
        // The inner scope destroys this core before the next one opens the same path, so what the
        // second core knows can only come from the file.
        DxeCore core(DxeCoreOptions{path});
        EFI_RUNTIME_SERVICES* rt = core.RuntimeServices();
        UINT32 value = 0x11223344;
        ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"Kept"), guid, nv, 4, &value), EFI_SUCCESS);
        ASSERT_EQ(
            rt->SetVariable(const_cast<CHAR16*>(u"Gone"), guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, &value),
            EFI_SUCCESS);
        UINT8 more = 0x55;
        // Appending adds one byte to the stored four, which makes the length 5 expected after the
        // reload.
        ASSERT_EQ(
            rt->SetVariable(const_cast<CHAR16*>(u"Kept"), guid, nv | EFI_VARIABLE_APPEND_WRITE, 1, &more),
            EFI_SUCCESS);
        // The attributes of an existing variable cannot change.
        EXPECT_EQ(
            rt->SetVariable(const_cast<CHAR16*>(u"Kept"), guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, &value),
            EFI_INVALID_PARAMETER);
        ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"Deleted"), guid, nv, 4, &value), EFI_SUCCESS);
        // Setting a size of 0 deletes the variable, and the deletion has to reach the store too,
        // or the next run would bring it back.
        ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"Deleted"), guid, nv, 0, nullptr), EFI_SUCCESS);
    }
    {
        DxeCore core(DxeCoreOptions{path});
        EFI_RUNTIME_SERVICES* rt = core.RuntimeServices();
        UINT8 data[8] = {};
        UINTN size = sizeof(data);
        UINT32 attributes = 0;
        ASSERT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"Kept"), guid, &attributes, &size, data), EFI_SUCCESS);
        EXPECT_EQ(size, 5u);
        // EFI_VARIABLE_APPEND_WRITE only directs a single write and is not kept among the
        // variable's attributes.
        EXPECT_EQ(attributes, nv);
        // 0x11223344 is stored little-endian as 44 33 22 11, and the appended 55 follows at index
        // 4.
        EXPECT_EQ(data[0], 0x44);
        EXPECT_EQ(data[4], 0x55);
        // GetVariable uses size both for the buffer's capacity and for the length returned, so it
        // still holds 5 and is set back before the next call.
        size = sizeof(data);
        EXPECT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"Gone"), guid, nullptr, &size, data), EFI_NOT_FOUND);
        EXPECT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"Deleted"), guid, nullptr, &size, data),
                  EFI_NOT_FOUND);
        EXPECT_EQ(core.Variables().Count(), 1u);
    }
    // A damaged store is set aside: the next run starts without its variables, says where the file is
    // damaged, and never writes over it.
    {
        const std::string damaged("NVS1\xFF\xFF\xFF\x7F", 8);
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the core reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        DxeCore core(DxeCoreOptions{path});
        EXPECT_EQ(core.Variables().Count(), 0u);
        EXPECT_EQ(core.Variables().LoadError(), "damaged header of variable 1 at byte 8");
        const UINT8 value = 1;
        // The variable is accepted for this run even though the store is set aside; the file, read
        // back below, still holds just its 8 damaged bytes.
        EXPECT_EQ(core.RuntimeServices()->SetVariable(const_cast<CHAR16*>(u"New"), guid, nv, 1,
                                                      const_cast<UINT8*>(&value)),
                  EFI_SUCCESS);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  damaged);
    }
    std::filesystem::remove(path);
}

TEST_F(DxeCoreTest, LoadImageRejectsWhatIsNotAModule) {
    EFI_HANDLE parent = NewHandle(kVendor, &marker_);
    EFI_HANDLE image = nullptr;
    std::vector<std::uint8_t> junk(256, 0x90);
    EXPECT_EQ(bs()->LoadImage(FALSE, parent, nullptr, junk.data(), junk.size(), &image), EFI_LOAD_ERROR);
    EXPECT_EQ(image, nullptr);
    // With neither a buffer nor a device path there is nowhere to load from, which is a different
    // error from a buffer holding no valid module.
    EXPECT_EQ(bs()->LoadImage(FALSE, parent, nullptr, nullptr, 0, &image), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, junk.data(), junk.size(), &image),
              EFI_INVALID_PARAMETER);
    // parent is a live handle but not a loaded image, so StartImage and Exit both refuse it.
    EXPECT_EQ(bs()->StartImage(parent, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->Exit(parent, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
