// EarlySettingStore: gets and sets by token and by GUID, storage kinds, callbacks and their order, sizes,
// token enumeration and information, SKUs, the end-of-PEI hand-off, the run from memory, and images whose
// tables or delta records do not fit.
#include "setting_store_fixture.h"

#include "Guid/NvFlashInfo.h"
#include "Ppi/PeiPhaseEvents.h"
#include "Ppi/ReadOnlyVariable2.h"

#include "PhaseOneKernel.h"

namespace {

using namespace setting_test;

// Builds a settings image from a manifest, enters the module with it and checks what its PPIs,
// HOBs and console output then show. The cases start from this one manifest, which covers the
// storage kinds; fault cases change bytes of the built image, or of the live database, before the
// step they examine. Callbacks are plain functions, so they report through globals that
// StartDefault and SetUp prepare. Cases that loop call SetUp again in every round and unload the
// modules at its end, so that rounds do not share state.
const std::string kManifest = std::string("space S ") + kSpace + "\nspace C " + kControl +
                              R"(
token S.Timeout uint16 default=5
token S.Rows uint32 default=0
token S.Name ptr string default=L"Q35" max=16
token S.Blob ptr default=hex:01020304 max=8
token S.Vpd uint32 vpd=0x10
token S.Hii uint16 hii=Setup:8BE4DF61-93CA-11D2-AA0D-00E098032B8C:2 default=7
token S.Flag bool ex=0x1001 default=1
token C.DefaultStore uint16 ex=0x30004
token C.StoreBuffer ptr ex=0x30005
token C.VpdBase uint64 ex=0x30006 default=0x900000
sku 2
  delta S.Timeout 10
sku 3
  delta S.Rows 9
default-stores C.StoreBuffer
  variable Setup 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=0102030405
  info 0 0
  block 0:1 0x60=0xAA
)";
// Token numbers of kManifest: plain settings first, Ex settings after.
constexpr UINTN kTimeout = 1, kRows = 2, kName = 3, kBlob = 4, kVpd = 5, kHii = 6, kFlag = 7;

// What one callback run saw. database_value is S.Timeout as read during the call, which tells
// whether the new value had been stored yet.
struct Call {
    bool with_guid;
    UINTN token;
    std::vector<UINT8> data;
    UINT16 database_value;
};
std::vector<Call> gCalls;
// Record is a free function and has no fixture to ask, so StartDefault puts the PPI here; a test
// that registers Record must start that way.
FullPcdPpi* gPcd = nullptr;

VOID EFIAPI Record(IN CONST EFI_GUID* Guid, IN UINTN Token, IN OUT VOID* Data, IN UINTN Size) {
    const auto* bytes = static_cast<const UINT8*>(Data);
    // The bytes are copied during the call, so a later change of the caller's buffer does not
    // alter the record. Get16 runs inside the set in progress, which is how the old value is
    // caught.
    gCalls.push_back(
        {Guid != nullptr, Token, std::vector<UINT8>(bytes, bytes + Size), gPcd->Get16(kTimeout)});
}
VOID EFIAPI Other(IN CONST EFI_GUID*, IN UINTN, IN OUT VOID*, IN UINTN) {}

class SettingsTest : public SettingStoreFixture {
protected:
    void SetUp() override {
        SettingStoreFixture::SetUp();
        gCalls.clear();
    }
    void StartDefault(const char* module = MODULE_EarlySettingStore) {
        // A failed ASSERT here leaves only this helper, not the test that called it; gPcd is then
        // not updated.
        ASSERT_EQ(Start(Image(kManifest), module), EFI_SUCCESS);
        ASSERT_NE(pcd_, nullptr);
        gPcd = pcd_;
    }
};

TEST_F(SettingsTest, GetsAndSetsOfEveryKindInBothBuilds) {
    for (const char* module : {MODULE_EarlySettingStore, MODULE_EarlySettingStoreSev}) {
        SCOPED_TRACE(module);
        SetUp();
        StartDefault(module);
        EXPECT_EQ(pcd_->Get16(kTimeout), 5);
        EXPECT_EQ(pcd_->Get32(kRows), 0u); // in the zero-filled tail
        EXPECT_EQ(pcd_->Set32(kRows, 77), EFI_SUCCESS);
        EXPECT_EQ(pcd_->Get32(kRows), 77u);
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(pcd_->GetPtr(kName))), u"Q35");
        // Three characters and the terminator, two bytes each.
        EXPECT_EQ(pcd_->GetSize(kName), 8u);
        EXPECT_EQ(pcd_->GetSize(kBlob), 4u);
        EXPECT_TRUE(pcd_->GetBoolEx(&kSpaceGuid, 0x1001));
        EXPECT_TRUE(pcd_->GetBool(kFlag));
        // Set through the Ex number and read back by the local one: both lead to token 7.
        EXPECT_EQ(pcd_->SetBoolEx(&kSpaceGuid, 0x1001, FALSE), EFI_SUCCESS);
        EXPECT_FALSE(pcd_->GetBool(kFlag));
        // VPD: base (the control setting 0x30006) + the record's offset.
        EXPECT_EQ(pcd_->GetPtr(kVpd), Pointer(0x900010));
        EXPECT_EQ(pcd_->Set16(kTimeout, 1), EFI_SUCCESS);
        EXPECT_EQ(pcd_->Set32(kTimeout, 1), EFI_INVALID_PARAMETER); // a size the setting does not have
        EXPECT_EQ(pcd_->Get16Ex(&kSpaceGuid, 0x5555), 0);           // no such Ex setting
        // The known GUID passes the GUID look-up quietly; the unmatched number then becomes token
        // 0, which TokenNumberValid reports once. The refused Set32 above adds nothing.
        EXPECT_EQ(assertions_, 1u);                                 // token 0 is out of range
        UnloadModules();
    }
}

TEST_F(SettingsTest, PointerSetsAndTheirMaximum) {
    StartDefault();
    UINT8 data[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    UINTN size = 9;
    // Nine bytes against a maximum of 8: refused, with the maximum handed back in size and the
    // current size left at 4.
    EXPECT_EQ(pcd_->SetPtr(kBlob, &size, data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(pcd_->GetSize(kBlob), 4u);
    size = 6;
    EXPECT_EQ(pcd_->SetPtr(kBlob, &size, data), EFI_SUCCESS);
    EXPECT_EQ(pcd_->GetSize(kBlob), 6u);
    EXPECT_EQ(std::memcmp(pcd_->GetPtr(kBlob), data, 6), 0);
    CHAR16 name[] = u"Long";
    // Five characters with the terminator make 10 bytes, more than the 8 of the default, so the
    // stored size has to grow.
    size = sizeof(name);
    EXPECT_EQ(pcd_->SetPtr(kName, &size, name), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(pcd_->GetPtr(kName))), u"Long");
}

TEST_F(SettingsTest, CallbacksRunBeforeTheStoreAndForRefusedSets) {
    StartDefault();
    ASSERT_EQ(pcd_->CallbackOnSet(nullptr, kTimeout, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Set16(kTimeout, 42), EFI_SUCCESS);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_FALSE(gCalls[0].with_guid);
    EXPECT_EQ(gCalls[0].token, kTimeout);
    EXPECT_EQ(gCalls[0].data, (std::vector<UINT8>{42, 0}));
    EXPECT_EQ(gCalls[0].database_value, 5); // the old value: the callback ran before the store
    EXPECT_EQ(pcd_->Get16(kTimeout), 42);
    // A set refused by the size check runs no callback.
    EXPECT_EQ(pcd_->Set32(kTimeout, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gCalls.size(), 1u);
    // HII and VPD settings cannot be set in PEI; their callbacks have run all the same. (Registering them
    // is itself an assertion, so the slot is filled as the service leaves it.)
    gCalls.clear();
    const unsigned before = assertions_;
    ASSERT_EQ(pcd_->CallbackOnSet(nullptr, kHii, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Set16(kHii, 3), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gCalls.size(), 1u);
    // One assertion comes from registering on an HII setting and one more from SetWorker refusing
    // the storage kind.
    EXPECT_GE(assertions_, before + 2);
}

TEST_F(SettingsTest, ExSettingCallbacksOnlyThroughTheGuid) {
    StartDefault();
    ASSERT_EQ(pcd_->CallbackOnSet(&kSpaceGuid, 0x1001, Record), EFI_SUCCESS);
    // S.Flag is token 7 and the manifest has six plain settings, so SetWorker finds it above the
    // plain count and runs nothing.
    EXPECT_EQ(pcd_->SetBool(kFlag, FALSE), EFI_SUCCESS); // by plain number: no callback
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(pcd_->SetBoolEx(&kSpaceGuid, 0x1001, TRUE), EFI_SUCCESS);
    // One call and not two: ExSetWorker runs the callback, and SetWorker then leaves it out
    // because token 7 is above the plain count.
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_TRUE(gCalls[0].with_guid);
    EXPECT_EQ(gCalls[0].token, 0x1001u);
    EXPECT_EQ(pcd_->SetBoolEx(&kSpaceGuid, 0x4444, TRUE), EFI_NOT_FOUND);
}

TEST_F(SettingsTest, EightCallbackSlots) {
    StartDefault();
    EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kTimeout, nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ(pcd_->CallbackOnSet(nullptr, kTimeout, Record), EFI_SUCCESS);
    ASSERT_EQ(pcd_->CallbackOnSet(nullptr, kTimeout, Record), EFI_SUCCESS); // twice: two slots
    // Two of Record and six of Other fill the eight slots.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(pcd_->CallbackOnSet(nullptr, kTimeout, Other), EFI_SUCCESS);
    }
    EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kTimeout, Other), EFI_OUT_OF_RESOURCES); // the ninth
    EXPECT_EQ(pcd_->Set16(kTimeout, 1), EFI_SUCCESS);
    EXPECT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(pcd_->CancelCallback(nullptr, kTimeout, Record), EFI_SUCCESS); // clears only the first
    gCalls.clear();
    EXPECT_EQ(pcd_->Set16(kTimeout, 2), EFI_SUCCESS);
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(pcd_->CancelCallback(nullptr, kTimeout, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->CancelCallback(nullptr, kTimeout, Record), EFI_INVALID_PARAMETER);
    EXPECT_EQ(pcd_->CallbackOnSet(&kSpaceGuid, 0x7777, Record), EFI_NOT_FOUND);
}

TEST_F(SettingsTest, HiiSettingFromTheVariableOrItsDefault) {
    StartDefault();
    // No variable PPI data: the reader on an empty NV region gives nothing; the default stays.
    FlashPlace("flash nv\n  nv-volume\n  store auth\n"
               "  variable Setup 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=0102\n",
               0x20000000);
    FlashInfoHobAdd(0x20000000);
    // HiiGet locates the variable PPI at each get, so the reader has to run before Get16; the
    // flash contents and their HOB are set up ahead of it.
    ASSERT_EQ(RunModule(MODULE_EarlyVariableReader, "EarlyVariableReader", "EarlyVariableReaderEntry"),
              EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get16(kHii), 7); // the variable is shorter than offset 2 + 2 bytes
    // Starts over for a variable of four bytes, which is just enough for two bytes at offset 2.
    SetUp();
    StartDefault();
    FlashPlace("flash nv\n  nv-volume\n  store auth\n"
               "  variable Setup 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=0102AABB\n",
               0x20000000);
    FlashInfoHobAdd(0x20000000);
    ASSERT_EQ(RunModule(MODULE_EarlyVariableReader, "EarlyVariableReader", "EarlyVariableReaderEntry"),
              EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get16(kHii), 0xBBAA);
}

TEST_F(SettingsTest, TokenEnumerationAndInformation) {
    StartDefault();
    std::vector<UINTN> tokens;
    UINTN token = 0;
    EFI_STATUS status = EFI_SUCCESS;
    while ((status = pcd_->GetNextToken(nullptr, &token)) == EFI_SUCCESS) {
        tokens.push_back(token);
    }
    // Without a GUID only plain settings are listed, so the Ex ones, 7 to 10, are absent. The end
    // puts the token back to 0, from where a new walk would start.
    EXPECT_EQ(tokens, (std::vector<UINTN>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(status, EFI_NOT_FOUND);
    const EFI_GUID control = gBuildSettingControlTokenSpaceGuid;
    token = 0;
    std::vector<UINTN> ex;
    while (pcd_->GetNextToken(&control, &token) == EFI_SUCCESS) {
        ex.push_back(token);
    }
    // Inside a token space the walk gives Ex numbers, not the local 8 to 10.
    EXPECT_EQ(ex, (std::vector<UINTN>{0x30004, 0x30005, 0x30006}));
    const EFI_GUID* space = nullptr;
    ASSERT_EQ(pcd_->GetNextTokenSpace(&space), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(space, &kSpaceGuid, 16), 0);
    ASSERT_EQ(pcd_->GetNextTokenSpace(&space), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(space, &control, 16), 0);
    EXPECT_EQ(pcd_->GetNextTokenSpace(&space), EFI_NOT_FOUND);
    EXPECT_EQ(space, nullptr);

    auto* info = static_cast<PcdInfoPpi*>(Ppi(gPcdInfoPpiGuid));
    ASSERT_NE(info, nullptr);
    EFI_PCD_INFO record{};
    ASSERT_EQ(info->GetInfo(kTimeout, &record), EFI_SUCCESS);
    EXPECT_EQ(record.PcdType, EFI_PCD_TYPE_16);
    EXPECT_EQ(record.PcdSize, 2u);
    EXPECT_STREQ(record.PcdName, "S.Timeout");
    ASSERT_EQ(info->GetInfoEx(&kSpaceGuid, 0x1001, &record), EFI_SUCCESS);
    EXPECT_EQ(record.PcdType, EFI_PCD_TYPE_BOOL);
    EXPECT_STREQ(record.PcdName, "S.Flag");
    // Number 0 in a token space asks about the space itself, so the name is the space's.
    ASSERT_EQ(info->GetInfoEx(&control, 0, &record), EFI_SUCCESS);
    EXPECT_STREQ(record.PcdName, "C");
    EXPECT_EQ(info->GetInfo(kFlag, &record), EFI_NOT_FOUND); // an Ex setting by plain number
    EXPECT_EQ(info->GetSku(), 0u);
}

TEST_F(SettingsTest, WithoutANameTableNoNames) {
    // The name table is left out of the image; type queries still have to work without it, and
    // only the name is NULL.
    ASSERT_EQ(Start(Image("names off\n" + kManifest)), EFI_SUCCESS);
    auto* info = static_cast<EFI_GET_PCD_INFO_PPI*>(Ppi(gEfiGetPcdInfoPpiGuid));
    ASSERT_NE(info, nullptr);
    EFI_PCD_INFO record{};
    ASSERT_EQ(info->GetInfo(&kSpaceGuid, 0x1001, &record), EFI_SUCCESS);
    EXPECT_EQ(record.PcdName, nullptr);
    EXPECT_EQ(record.PcdType, EFI_PCD_TYPE_BOOL);
}

TEST_F(SettingsTest, SkuOnceAndOnlyFromAUsableRecord) {
    StartDefault();
    pcd_->SetSku(2);
    EXPECT_EQ(pcd_->Get16(kTimeout), 10);
    EXPECT_EQ(Database()->SystemSkuId, 2u);
    EXPECT_NE(Console().find("PcdPei - Set current SKU Id to 0x2.\n"), std::string::npos);
    pcd_->SetSku(2);
    EXPECT_NE(Console().find("PcdPei - SkuId is same to current system Sku.\n"), std::string::npos);
    const unsigned before = assertions_;
    pcd_->SetSku(3); // a second SKU: refused
    EXPECT_NE(Console().find("PcdPei - The SKU Id could be changed only once."), std::string::npos);
    EXPECT_NE(
        Console().find("PcdPei - The SKU Id was set to 0x2 already, it could not be set to 0x3 any more."),
        std::string::npos);
    EXPECT_EQ(assertions_, before + 1);
    // SKU 3 would have made this 9, so its delta was not applied.
    EXPECT_EQ(pcd_->Get32(kRows), 0u);
    EXPECT_EQ(Database()->SystemSkuId, 2u);
}

TEST_F(SettingsTest, SkuRecordWithASecondFieldIsSkipped) {
    // The first record (SKU 2) marked as not to be used.
    ASSERT_EQ(Start(Image(kManifest,
                          [](std::vector<std::uint8_t>& b) {
                              std::uint32_t length = 0;
                              // The field at offset 20 is the image length, and the delta records
                              // start at the next multiple of 8: a length of 1001 puts the first
                              // record at 1008. Byte 8 of the record is the one that marks it.
                              std::memcpy(&length, b.data() + 20, 4);
                              b[((length + 7) & ~7u) + 8] = 1;
                          })),
              EFI_SUCCESS);
    pcd_->SetSku(2);
    EXPECT_EQ(pcd_->Get16(kTimeout), 5);
    EXPECT_EQ(Database()->SystemSkuId, 0u);
    EXPECT_NE(Console().find("PcdPei - Invalid input SkuId, the default SKU Id will be still used.\n"),
              std::string::npos);
    pcd_->SetSku(9); // not in the table
    EXPECT_EQ(Database()->SystemSkuId, 0u);
}

TEST_F(SettingsTest, EndOfPeiLeavesTheWholeSectionUnlessSkuOrS3) {
    const std::vector<std::uint8_t> image = Image(kManifest);
    // Static because the PEI core keeps the descriptor's address once it is installed.
    static EFI_PEI_PPI_DESCRIPTOR end = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};
    // Road 0 does nothing special, road 1 picks a SKU, road 2 is a resume from S3.
    for (int road = 0; road < 3; ++road) {
        SCOPED_TRACE(road);
        SetUp();
        if (road == 2) {
            ASSERT_EQ(Table().SetBootMode(Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
        }
        ASSERT_EQ(Start(image), EFI_SUCCESS);
        if (road == 1) {
            pcd_->SetSku(3);
        }
        ASSERT_EQ(Table().InstallPpi(Services(), &end), EFI_SUCCESS);
        const auto databases = GuidHobData(gBuildSettingDatabaseHobGuid);
        if (road == 0) {
            // The live database stays first, which is the one DatabaseGet finds; the whole section
            // follows as a second HOB.
            ASSERT_EQ(databases.size(), 2u);
            // The HOB data is preceded by 24 bytes, the 8-byte generic header and the 16-byte
            // GUID. HOB lengths are multiples of 8: an image of 1001 bytes gives 1032.
            EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(databases[1] - 24)->HobLength,
                      (24 + image.size() + 7) & ~std::size_t{7});
            EXPECT_EQ(std::memcmp(databases[1], image.data(), image.size()), 0);
        } else {
            EXPECT_EQ(databases.size(), 1u);
        }
        UnloadModules();
    }
}

TEST_F(SettingsTest, RunFromMemoryReinstallsTheFourPpis) {
    StartDefault();
    void* before[4] = {Ppi(gFullPcdPpiGuid), Ppi(gPcdInfoPpiGuid), Ppi(gEfiPeiPcdPpiGuid),
                       Ppi(gEfiGetPcdInfoPpiGuid)};
    // The core says the module already runs from memory.
    instance_.CurrentPeimFile = file_;
    instance_.CurrentFvIndex = 0;
    instance_.CurrentPeimIndex = 0;
    // Entry 0 goes with CurrentPeimIndex 0 and says that the module has registered for shadowing,
    // which is the state of its second entry.
    UINT8 states[4] = {PEIM_STATE_REGISTER_FOR_SHADOW};
    // The array above is local, so the core's own pointer is kept and put back at the end.
    UINT8* const kept = instance_.Fv[0].PeimState;
    instance_.Fv[0].PeimState = states;
    const auto hobs = Hobs().size();
    // Runs another copy of the module, so its PPI structures lie at other addresses than the first
    // ones; equal pointers below would mean that a PPI was not reinstalled.
    ASSERT_EQ(RunModuleCopy(MODULE_EarlySettingStore, "EarlySettingStore", "EarlySettingStoreEntry", file_),
              EFI_SUCCESS);
    void* after[4] = {Ppi(gFullPcdPpiGuid), Ppi(gPcdInfoPpiGuid), Ppi(gEfiPeiPcdPpiGuid),
                      Ppi(gEfiGetPcdInfoPpiGuid)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(after[i], nullptr);
        EXPECT_NE(after[i], before[i]) << i;
    }
    EXPECT_EQ(Hobs().size(), hobs); // the HOBs stay as they are
    EXPECT_EQ(static_cast<FullPcdPpi*>(after[0])->Get16(kTimeout), 5);
    instance_.Fv[0].PeimState = kept;
}

TEST_F(SettingsTest, DefaultStoreCallbackRunsOnce) {
    StartDefault();
    const EFI_GUID control = gBuildSettingControlTokenSpaceGuid;
    const EFI_GUID store = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
    // Setting the default-store identifier runs the module's callback, which copies the store out
    // of C.StoreBuffer into a HOB.
    ASSERT_EQ(pcd_->Set16Ex(&control, 0x30004, 1), EFI_SUCCESS);
    auto stores = GuidHobData(store);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0][0x60], 0xAA); // patched by the block of SKU 0, store 1
    std::uint32_t size = 0;
    std::memcpy(&size, stores[0] + 16, 4);
    // The store has its size at offset 16, and the HOB holds that many bytes after its 24-byte
    // header, rounded up to 8.
    EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(stores[0] - 24)->HobLength, (24 + size + 7) & ~7u);
    ASSERT_EQ(pcd_->Set16Ex(&control, 0x30004, 0), EFI_SUCCESS);
    EXPECT_EQ(GuidHobData(store).size(), 1u); // the callback cancelled itself
}

// The default-store buffer is flash contents like the rest of the image: a store larger than the buffer is
// not copied, a delta past the store changes nothing, and a further block of length 0 ends the walk.
TEST_F(SettingsTest, DefaultStoreBufferFaultsAreBounded) {
    const EFI_GUID control = gBuildSettingControlTokenSpaceGuid;
    const EFI_GUID store = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
    auto u32 = [](const UINT8* at) {
        std::uint32_t value = 0;
        std::memcpy(&value, at, 4);
        return value;
    };
    // One kind of damage. The copied field says whether a store HOB is still expected; damage gets
    // the buffer and the offsets of the store, the block and its delta.
    struct Fault {
        const char* name;
        bool copied;
        void (*damage)(UINT8* buffer, std::uint32_t store, std::uint32_t block, std::uint32_t delta);
    };
    const Fault faults[] = {
        {"store larger than the buffer", false,
         [](UINT8* b, std::uint32_t at, std::uint32_t, std::uint32_t) {
             // The string's own terminator is the fourth byte, so the size at offset 16 becomes
             // 0x0000FFFF.
             std::memcpy(b + at + 16, "\xFF\xFF\0", 4);
         }},
        {"delta past the store", true,
         [](UINT8* b, std::uint32_t, std::uint32_t, std::uint32_t at) {
             // The low three bytes are the offset, now 0xFFFFFF, and the high byte the value,
             // still 0xAA.
             std::memcpy(b + at, "\xFF\xFF\xFF\xAA", 4);
         }},
        {"block of length 0", true,
         [](UINT8* b, std::uint32_t, std::uint32_t at, std::uint32_t) { std::memset(b + at, 0, 4); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        SetUp();
        StartDefault();
        // This address is inside the live database, so the damage below changes what the callback
        // will read.
        auto* buffer = static_cast<UINT8*>(pcd_->GetPtrEx(&control, 0x30005));
        ASSERT_NE(buffer, nullptr);
        const std::uint32_t at_store = 20 + u32(buffer + 20);
        // The block starts at 16 plus the length stored there, rounded up to 8: a length of 0x71
        // becomes 0x78 and puts it at 0x88.
        const std::uint32_t at_block = 16 + ((u32(buffer + 16) + 7) & ~7u);
        // This offset counts from its own field: 8 stored at block + 4 means block + 12.
        const std::uint32_t at_delta = at_block + 4 + u32(buffer + at_block + 4);
        ASSERT_EQ(u32(buffer + at_delta), 0xAA000060u); // the block's one delta: 0x60 = 0xAA
        fault.damage(buffer, at_store, at_block, at_delta);
        ASSERT_EQ(pcd_->Set16Ex(&control, 0x30004, 1), EFI_SUCCESS);
        const auto stores = GuidHobData(store);
        ASSERT_EQ(stores.size(), fault.copied ? 1u : 0u);
        if (fault.copied) {
            EXPECT_NE(stores[0][0x60], 0xAA);     // the delta was not applied
            EXPECT_NE(stores[0][0xFFFFFF], 0xAA); // nor written past the store
        }
        ASSERT_EQ(pcd_->Set16Ex(&control, 0x30004, 0), EFI_SUCCESS);
        EXPECT_EQ(GuidHobData(store).size(), stores.size()); // the callback cancelled itself all the same
        UnloadModules();
    }
}

TEST_F(SettingsTest, WrongSignatureOrVersionIsRefused) {
    // Offsets of the signature and the version; flipping one bit changes either, whatever its
    // value.
    for (std::size_t at : {std::size_t{0}, std::size_t{16}}) {
        SetUp();
        EXPECT_NE(Start(Image(kManifest, [at](std::vector<std::uint8_t>& b) { b[at] ^= 0x40; })),
                  EFI_SUCCESS);
        EXPECT_GE(assertions_, 1u);
        EXPECT_EQ(pcd_, nullptr);
        EXPECT_EQ(Database(), nullptr);
        UnloadModules();
    }
}

// Tables, counts and record offsets from the section are checked once at entry: an image whose tables or
// tokens point outside it is refused as a wrong signature is.
TEST_F(SettingsTest, TablesOutsideTheImageAreRefused) {
    // Each pair is a field's offset in the header and the value to put there. Values this high
    // also show up a check that adds in 32 bits: 0xFFFFFFF0 plus 16 wraps to 0.
    const std::pair<std::size_t, std::uint32_t> edits[] = {
        {40, 0xFFFFFF00}, // local token table
        {44, 0x7FFFFFF0}, // Ex map
        {56, 0xFFFFFFF0}, // size table
        {64, 0xFFFFFF00}, // name table
        {20, 0x10000000}, // image length past the section
    };
    for (const auto& [at, value] : edits) {
        SCOPED_TRACE(at);
        SetUp();
        EXPECT_NE(Start(Image(kManifest,
                              [&](std::vector<std::uint8_t>& b) { std::memcpy(b.data() + at, &value, 4); })),
                  EFI_SUCCESS);
        EXPECT_EQ(Database(), nullptr);
        UnloadModules();
    }
    // A token whose record lies far past the database.
    SetUp();
    EXPECT_NE(Start(Image(kManifest,
                          [](std::vector<std::uint8_t>& b) {
                              std::uint32_t table = 0;
                              // Offset 40 holds the place of the local token table, whose first
                              // word is replaced; one bad token is enough for the whole image to
                              // be refused.
                              std::memcpy(&table, b.data() + 40, 4);
                              const std::uint32_t word = 0x020EFFF0;
                              std::memcpy(b.data() + table, &word, 4);
                          })),
              EFI_SUCCESS);
    EXPECT_EQ(Database(), nullptr);
}

TEST_F(SettingsTest, DeltaRecordsThatDoNotFitAreSkipped) {
    // Record lengths 0 and past the section, and a delta past the live database.
    struct Case {
        std::uint32_t length;
        // Also sends the delta past the database; its case keeps a length of 28, which covers the
        // delta at bytes 20 to 23.
        bool patch_offset;
    };
    for (const Case c : {Case{0, false}, Case{0x100000, false}, Case{28, true}}) {
        SCOPED_TRACE(c.length);
        SetUp();
        ASSERT_EQ(Start(Image(kManifest,
                              [&](std::vector<std::uint8_t>& b) {
                                  std::uint32_t length = 0;
                                  std::memcpy(&length, b.data() + 20, 4);
                                  const std::size_t record = (length + 7) & ~7u;
                                  std::memcpy(b.data() + record + 16, &c.length, 4);
                                  if (c.patch_offset) {
                                      const std::uint32_t delta = 0x0AFFFFF0;
                                      std::memcpy(b.data() + record + 20, &delta, 4);
                                  }
                              })),
                  EFI_SUCCESS);
        pcd_->SetSku(2);
        EXPECT_EQ(pcd_->Get16(kTimeout), 5 + (c.patch_offset ? 0 : 0));
        // Unusable records are passed over quietly at SetSku, while a bad table is refused at
        // entry.
        EXPECT_EQ(assertions_, 0u);
        UnloadModules();
    }
}

} // namespace
