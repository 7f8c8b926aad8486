// BuildSettingStore: global token numbers over the PEI and the DXE half, HII settings and their variable,
// callbacks (the table holds tokens 1 .. total only), token and token-space enumeration, information, the
// one SKU change and its delta walk, variable locks, and images the service refuses.
#include "build_setting_store_fixture.h"

#include <array>

namespace {

using namespace dxe_setting_test;

constexpr EFI_GUID kOtherSpaceGuid = {
    0x2D4C6E8A, 0x1B3F, 0x4A5D, {0x8E, 0x70, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6}};
constexpr EFI_GUID kUnknownGuid = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

std::string Spaces() {
    return std::string("space S ") + kSpace + "\nspace C " + kControl +
           "\nspace D 2D4C6E8A-1B3F-4A5D-8E70-91A2B3C4D5E6\n";
}
std::string Hii(unsigned offset) {
    return std::string(" hii=Setup:") + kSetupGuid + ":" + std::to_string(offset);
}

// PEI: 1 Mode (HII, offset 0), 2 Timeout; Ex 3 Flag (HII, offset 1).
std::string PeiManifest() {
    return Spaces() + "token S.Mode uint8" + Hii(0) + " default=3\n" +
           "token S.Timeout uint16 default=5\n"
           "token S.Flag uint8 ex=0x1001" +
           Hii(1) + " default=1\nsku 2\n  delta S.Timeout 10\n";
}
// DXE: 4 Lang (HII, offset 2), 5 Rows, 6 Name; Ex 7 Ex2, 8 D.Other, 9 VpdBase, 10 Tail (HII, offset 6,
// read-only).
std::string DxeManifest() {
    return Spaces() + "token S.Lang uint16" + Hii(2) + " default=0x1234\n" +
           "token S.Rows uint32 default=9\n"
           "token S.Name ptr string default=L\"Q35\" max=16\n"
           "token S.Ex2 uint32 ex=0x1002 default=2\n"
           "token D.Other uint8 ex=1 default=4\n"
           "token C.VpdBase uint64 ex=0x30006 default=0\n"
           "token S.Tail uint8 ex=0x1003" +
           Hii(6) + " default=0x77 read-only\nsku 2\n  delta S.Rows 11\nsku 3\n  delta S.Rows 12\n";
}
constexpr UINTN kMode = 1, kTimeout = 2, kPeiFlag = 3, kLang = 4, kRows = 5, kName = 6, kEx2 = 7, kTotal = 10;

struct Call {
    bool with_guid;
    UINTN token;
    std::vector<UINT8> data;
};
std::vector<Call> gCalls;
VOID EFIAPI Record(IN CONST EFI_GUID* Guid, IN UINTN Token, IN OUT VOID* Data, IN UINTN Size) {
    const auto* bytes = static_cast<const UINT8*>(Data);
    gCalls.push_back({Guid != nullptr, Token, std::vector<UINT8>(bytes, bytes + Size)});
}

class BuildSettingStoreTest : public BuildSettingStoreFixture {
protected:
    void SetUp() override {
        BuildSettingStoreFixture::SetUp();
        gCalls.clear();
        pei_ = BuildImage(PeiManifest());
        dxe_ = BuildImage(DxeManifest());
    }
    // Both halves; PEI set Timeout to 42 before DXE.
    StoreSetup Both() {
        StoreSetup setup;
        setup.dxe_section = dxe_.bytes;
        auto database = PeiDatabase(pei_);
        const std::uint32_t at = pei_.tokens[kTimeout - 1].offset;
        database[at] = 42;
        database[at + 1] = 0;
        setup.pei_database = database;
        setup.pei_section = pei_.bytes;
        return setup;
    }
    pcddb::BuiltImage pei_, dxe_;
};

TEST_F(BuildSettingStoreTest, GlobalTokensSpanBothHalvesAndPeiValuesReachDxe) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    ASSERT_NE(pcd_, nullptr);
    ASSERT_NE(pi_pcd_, nullptr);
    EXPECT_EQ(pcd_->Get16(kTimeout), 42); // set during PEI: the PEI half is the HOB's data
    EXPECT_EQ(pcd_->Get32(kRows), 9u);    // the first DXE plain tokens follow the PEI local ones
    EXPECT_EQ(pcd_->Get32Ex(&kSpaceGuid, 0x1002), 2u);
    EXPECT_EQ(pi_pcd_->Get8(&kOtherSpaceGuid, 1), 4);
    EXPECT_EQ(pcd_->Get8Ex(&kSpaceGuid, 0x1001), 1); // a PEI Ex setting through the PEI Ex map

    EXPECT_EQ(pcd_->Set32(kRows, 77), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get32(kRows), 77u);
    EXPECT_EQ(pcd_->Set16(kTimeout, 6), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get16(kTimeout), 6);
    EXPECT_EQ(pcd_->Set16(kRows, 1), EFI_INVALID_PARAMETER); // a fixed size other than the setting's

    UINTN size = 20;
    std::array<UINT8, 20> text{};
    EXPECT_EQ(pcd_->SetPtr(kName, &size, text.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(size, 16u); // the maximum
    size = 4;
    EXPECT_EQ(pcd_->SetPtr(kName, &size, const_cast<char16_t*>(u"AB")), EFI_SUCCESS);
    EXPECT_EQ(pcd_->GetSize(kName), 4u);
    EXPECT_EQ(std::memcmp(pcd_->GetPtr(kName), u"AB", 4), 0);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(BuildSettingStoreTest, WithoutPeiHobTheServiceStartsWithDxeTokensOnly) {
    StoreSetup setup;
    setup.dxe_section = dxe_.bytes;
    ASSERT_EQ(Start(setup), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get16(1), 0x1234); // token 1 is the first DXE token
    EXPECT_EQ(pcd_->Get32(2), 9u);
    UINTN token = 0;
    EXPECT_EQ(pcd_->GetNextToken(nullptr, &token), EFI_SUCCESS);
    EXPECT_EQ(token, 1u);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(BuildSettingStoreTest, HiiSettingsReadTheirDefaultUntilSetAndANewVariableTakesEveryDefault) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get16(kLang), 0x1234);
    EXPECT_EQ(pcd_->Get8(kMode), 3);
    EXPECT_EQ(Variable(u"Setup"), nullptr); // a get creates nothing

    EXPECT_EQ(pcd_->Set16(kLang, 0xBEEF), EFI_SUCCESS);
    const auto* variable = Variable(u"Setup");
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(variable->attributes, 7u);
    // Mode and Flag (the first and the last PEI token), Lang, and Tail (the last DXE token) share it.
    EXPECT_EQ(variable->data, (std::vector<std::uint8_t>{3, 1, 0xEF, 0xBE, 0, 0, 0x77}));
    EXPECT_EQ(pcd_->Get16(kLang), 0xBEEF);

    // An existing variable keeps its attributes and its other bytes.
    EXPECT_EQ(pcd_->Set8(kMode, 9), EFI_SUCCESS);
    EXPECT_EQ(Variable(u"Setup")->data, (std::vector<std::uint8_t>{9, 1, 0xEF, 0xBE, 0, 0, 0x77}));
    EXPECT_EQ(pcd_->Get8Ex(&kSpaceGuid, 0x1003), 0x77);
}

TEST_F(BuildSettingStoreTest, CallbacksAreKeptOncePerFunctionAndOnlyForTokensOfTheTable) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kRows, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kRows, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->CallbackOnSet(&kSpaceGuid, 0x1002, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kRows, nullptr), EFI_INVALID_PARAMETER);

    EXPECT_EQ(pcd_->Set32(kRows, 8), EFI_SUCCESS);
    ASSERT_EQ(gCalls.size(), 1u); // one entry for the function registered twice
    EXPECT_FALSE(gCalls[0].with_guid);
    EXPECT_EQ(gCalls[0].token, kRows);
    EXPECT_EQ(gCalls[0].data, (std::vector<UINT8>{8, 0, 0, 0}));

    EXPECT_EQ(pcd_->Set32Ex(&kSpaceGuid, 0x1002, 5), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Set32(kEx2, 6), EFI_SUCCESS); // by its global number: an Ex token runs no callbacks
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_TRUE(gCalls[1].with_guid);
    EXPECT_EQ(gCalls[1].token, 0x1002u);

    EXPECT_EQ(pcd_->CancelCallback(nullptr, kRows, Record), EFI_SUCCESS);
    EXPECT_EQ(pcd_->CancelCallback(nullptr, kRows, Record), EFI_INVALID_PARAMETER);

    // Outside 1 .. total there is no list: nothing is registered, cancelled or touched.
    for (UINTN token : {UINTN{0}, kTotal + 1, UINTN{0x7FFFFFFF}, ~UINTN{0}}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(pcd_->CallbackOnSet(nullptr, token, Record), EFI_NOT_FOUND);
        EXPECT_EQ(pcd_->CancelCallback(nullptr, token, Record), EFI_NOT_FOUND);
    }
    EXPECT_EQ(pcd_->Set32(kRows, 9), EFI_SUCCESS);
    EXPECT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(BuildSettingStoreTest, PlainTokensRunFromThePeiHalfIntoTheDxeHalf) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    std::vector<UINTN> walk;
    UINTN token = 0;
    while (pcd_->GetNextToken(nullptr, &token) == EFI_SUCCESS) {
        walk.push_back(token);
    }
    // The PEI Ex token 3 is skipped: the last PEI plain token is followed by PEI local count + 1.
    EXPECT_EQ(walk, (std::vector<UINTN>{1, 2, 4, 5, 6}));
    EXPECT_EQ(token, 0u);
    token = kPeiFlag;
    EXPECT_EQ(pcd_->GetNextToken(nullptr, &token), EFI_NOT_FOUND);

    // A token space's PEI Ex tokens, then its DXE ones.
    std::vector<UINTN> ex;
    token = 0;
    while (pcd_->GetNextToken(&kSpaceGuid, &token) == EFI_SUCCESS) {
        ex.push_back(token);
    }
    EXPECT_EQ(ex, (std::vector<UINTN>{0x1001, 0x1002, 0x1003}));

    std::vector<EFI_GUID> spaces;
    const EFI_GUID* space = nullptr;
    while (pcd_->GetNextTokenSpace(&space) == EFI_SUCCESS) {
        spaces.push_back(*space);
    }
    EXPECT_EQ(space, nullptr);
    ASSERT_EQ(spaces.size(), 3u); // S once, though both Ex maps have it
    EXPECT_EQ(std::memcmp(&spaces[0], &kSpaceGuid, 16), 0);
    EXPECT_EQ(std::memcmp(&spaces[1], &kOtherSpaceGuid, 16), 0);
    EXPECT_EQ(std::memcmp(&spaces[2], &gBuildSettingControlTokenSpaceGuid, 16), 0);
}

TEST_F(BuildSettingStoreTest, InformationOfPlainAndExSettings) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    ASSERT_NE(info_, nullptr);
    EFI_PCD_INFO record{};
    EXPECT_EQ(info_->GetInfo(kName, &record), EFI_SUCCESS);
    EXPECT_EQ(record.PcdType, EFI_PCD_TYPE_PTR);
    EXPECT_EQ(record.PcdSize, 8u); // L"Q35"
    ASSERT_NE(record.PcdName, nullptr);
    EXPECT_NE(std::string(record.PcdName).find("Name"), std::string::npos);
    EXPECT_EQ(info_->GetInfo(kEx2, &record), EFI_NOT_FOUND); // not a plain token
    EXPECT_EQ(info_->GetInfoEx(&kOtherSpaceGuid, 1, &record), EFI_SUCCESS);
    EXPECT_EQ(record.PcdType, EFI_PCD_TYPE_8);
    EXPECT_EQ(info_->GetInfoEx(&kSpaceGuid, 0x1001, &record), EFI_SUCCESS); // from the PEI Ex map
    EXPECT_EQ(record.PcdSize, 1u);
    EXPECT_EQ(info_->GetInfoEx(&kUnknownGuid, 1, &record), EFI_NOT_FOUND);
    EXPECT_EQ(info_->GetSku(), 0u);
}

TEST_F(BuildSettingStoreTest, TheSkuMovesOnceAndPatchesBothHalves) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    pcd_->SetSku(2);
    EXPECT_EQ(info_->GetSku(), 2u);
    EXPECT_EQ(pcd_->Get32(kRows), 11u);
    EXPECT_EQ(pcd_->Get16(kTimeout), 10); // the PEI half, from the whole PEI section's delta
    pcd_->SetSku(2);                      // the same SKU: nothing to do
    EXPECT_EQ(assertions_, 0u);
    pcd_->SetSku(3);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_EQ(info_->GetSku(), 2u);
    EXPECT_EQ(pcd_->Get32(kRows), 11u);
}

TEST_F(BuildSettingStoreTest, ASkuChosenInPeiIsTheDxeHalfsSkuAndCannotMove) {
    StoreSetup setup = Both();
    const std::uint64_t sku = 2;
    std::memcpy(setup.pei_database->data() + offsetof(PcdImageHeader, SystemSkuId), &sku, sizeof(sku));
    ASSERT_EQ(Start(setup), EFI_SUCCESS);
    EXPECT_EQ(info_->GetSku(), 2u);
    EXPECT_EQ(pcd_->Get32(kRows), 11u);
    pcd_->SetSku(3);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_EQ(pcd_->Get32(kRows), 11u);
}

// The first delta record of the DXE section, at the image length rounded up to 8.
std::size_t FirstRecord(const pcddb::BuiltImage& image) {
    return (image.length + 7u) & ~std::size_t{7};
}

TEST_F(BuildSettingStoreTest, DeltaRecordsThatCannotBeWalkedEndTheWalkAndOffsetsPastTheHalfAreSkipped) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&, const pcddb::BuiltImage&)> edit;
        std::uint64_t sku_after;
    };
    const Case cases[] = {
        {"record shorter than its head",
         [](std::vector<std::uint8_t>& bytes, const pcddb::BuiltImage& image) {
             const std::uint32_t length = 12;
             std::memcpy(bytes.data() + FirstRecord(image) + 16, &length, 4);
         },
         0},
        {"record running past the section",
         [](std::vector<std::uint8_t>& bytes, const pcddb::BuiltImage& image) {
             const std::uint32_t length = 0x10000;
             std::memcpy(bytes.data() + FirstRecord(image) + 16, &length, 4);
         },
         0},
        {"delta offsets past the image and its tail",
         [](std::vector<std::uint8_t>& bytes, const pcddb::BuiltImage& image) {
             std::uint32_t length = 0;
             const std::size_t at = FirstRecord(image);
             std::memcpy(&length, bytes.data() + at + 16, 4);
             for (std::size_t entry = at + 20; entry + 4 <= at + length; entry += 4) {
                 const std::uint32_t past = 0xFFFFF0u | (0xEEu << 24);
                 std::memcpy(bytes.data() + entry, &past, 4);
             }
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        StoreSetup setup;
        setup.dxe_section = dxe_.bytes;
        c.edit(setup.dxe_section, dxe_);
        ASSERT_EQ(Start(setup), EFI_SUCCESS);
        pcd_->SetSku(2);
        EXPECT_EQ(info_->GetSku(), c.sku_after);
        EXPECT_EQ(pcd_->Get32(2), 9u); // Rows (token 2 without PEI tokens) is untouched
    }
}

TEST_F(BuildSettingStoreTest, ReadOnlyHiiSettingsHaveTheirVariablesLocked) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "lock protocol first" : "lock protocol later");
        TearDown();
        SetUp();
        StoreSetup setup = Both();
        setup.lock_before = before;
        ASSERT_EQ(Start(setup), EFI_SUCCESS);
        if (!before) {
            lock_ = std::make_unique<simvm::devices::VariableLockStandIn>(*core_);
        }
        ASSERT_EQ(lock_->Requests().size(), 1u); // Tail is the one read-only HII setting
        EXPECT_EQ(lock_->Requests()[0].name, u"Setup");
        EXPECT_EQ(std::memcmp(&lock_->Requests()[0].guid, &kSetupVendor, 16), 0);
        EXPECT_EQ(pcd_->Set16(kLang, 1), EFI_WRITE_PROTECTED);
        EXPECT_EQ(Variable(u"Setup"), nullptr);
    }
}

TEST_F(BuildSettingStoreTest, UnknownGuidsAndImagesTheServiceCannotReadAreRefused) {
    ASSERT_EQ(Start(Both()), EFI_SUCCESS);
    EXPECT_EQ(pcd_->Get8Ex(&kUnknownGuid, 1), 0);
    EXPECT_GT(assertions_, 0u);
    EXPECT_EQ(pcd_->Set8Ex(&kUnknownGuid, 1, 1), EFI_NOT_FOUND);

    for (const char* damage : {"signature", "token table past the image", "variable name at an odd address",
                               "GUID table not aligned for GUIDs"}) {
        SCOPED_TRACE(damage);
        TearDown();
        SetUp();
        StoreSetup setup;
        setup.dxe_section = dxe_.bytes;
        if (std::string(damage) == "signature") {
            setup.dxe_section[0] ^= 0xFF;
        } else if (std::string(damage) == "GUID table not aligned for GUIDs") {
            std::uint32_t offset = 0;
            std::memcpy(&offset, setup.dxe_section.data() + offsetof(PcdImageHeader, GuidTableOffset), 4);
            offset += 2;
            std::memcpy(setup.dxe_section.data() + offsetof(PcdImageHeader, GuidTableOffset), &offset, 4);
        } else if (std::string(damage) == "variable name at an odd address") {
            // Lang's HII record: its name's string-table index moved by one byte.
            const std::uint32_t record = dxe_.tokens[0].offset;
            std::uint32_t index = 0;
            std::memcpy(&index, setup.dxe_section.data() + record, 4);
            ++index;
            std::memcpy(setup.dxe_section.data() + record, &index, 4);
        } else {
            const std::uint32_t far = 0xFFFFFF00u;
            std::memcpy(setup.dxe_section.data() + offsetof(PcdImageHeader, LocalTokenNumberTableOffset),
                        &far, 4);
        }
        EXPECT_EQ(Start(setup), EFI_UNSUPPORTED);
        EXPECT_EQ(pcd_, nullptr);
    }
}

} // namespace
