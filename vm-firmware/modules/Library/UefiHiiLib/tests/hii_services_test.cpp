// The HII helpers over the simulated machine's HII stand-ins (database, strings, configuration routing,
// browser data): package lists, strings in several languages, the splice between labels, configuration
// headers through routing, browser data, and the check and default engine over IFR the builders produced.
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "hii/tests/hii_test_support.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using simvm::hii::testing::BufferStoreDriver;
using simvm::hii::testing::StringPackage;

const EFI_GUID kListGuid = {0x3C1D0E2F, 0x4A5B, 0x6C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
const EFI_GUID kFormSetGuid = {0x1E2D3C4B, 0x5A69, 0x7887, {0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x0F}};
const EFI_GUID kClassGuid = {0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
const EFI_GUID kStoreGuid = {0x642237C7, 0x35D4, 0x472D, {0x83, 0x65, 0x12, 0xE0, 0xCC, 0xF2, 0x7A, 0x22}};
const std::vector<UINT8> kDriverPath = {0x01, 0x01, 6, 0, 0, 3, 0x7F, 0xFF, 4, 0};
constexpr UINT16 kStartLabel = 0x1000;
constexpr UINT16 kEndLabel = 0xFFFF;
constexpr EFI_VARSTORE_ID kStoreId = 0x1000; // the check-box builder's store

std::u16string Take(EFI_STRING text) {
    std::u16string out = text == nullptr ? u"<null>" : std::u16string(text);
    if (text != nullptr) {
        PoolFree(text);
    }
    return out;
}

std::vector<UINT8> Bytes(VOID* handle) {
    auto* buffer = static_cast<OpCodeBuffer*>(handle);
    return {buffer->Buffer, buffer->Buffer + buffer->Position};
}

// A package argument of HiiPackageListAdd: a 32-bit length counting itself, then the package.
std::vector<UINT8> WithLength(const std::vector<UINT8>& package) {
    std::vector<UINT8> out(4);
    const UINT32 length = static_cast<UINT32>(4 + package.size());
    std::memcpy(out.data(), &length, 4);
    out.insert(out.end(), package.begin(), package.end());
    return out;
}

// IFR the builders do not cover: the form set, form and numeric opcodes.
std::vector<UINT8> FormSetOp(const EFI_GUID& guid, EFI_STRING_ID title, EFI_STRING_ID help,
                             const EFI_GUID& klass) {
    std::vector<UINT8> op(23 + 16, 0);
    op[0] = EFI_IFR_FORM_SET_OP;
    op[1] = 0x80 | static_cast<UINT8>(op.size());
    std::memcpy(op.data() + 2, &guid, 16);
    std::memcpy(op.data() + 18, &title, 2);
    std::memcpy(op.data() + 20, &help, 2);
    op[22] = 1;
    std::memcpy(op.data() + 23, &klass, 16);
    return op;
}
std::vector<UINT8> FormOp(EFI_FORM_ID id) {
    return {EFI_IFR_FORM_OP, 0x86, static_cast<UINT8>(id), static_cast<UINT8>(id >> 8), 1, 0};
}
// A 1-byte numeric with range min..max, in scope, followed by a default opcode and its END.
std::vector<UINT8> NumericOp(UINT16 offset, UINT8 min, UINT8 max, UINT8 standard_default,
                             UINT8 display = EFI_IFR_DISPLAY_UINT_DEC) {
    std::vector<UINT8> op(17, 0);
    op[0] = EFI_IFR_NUMERIC_OP;
    op[1] = 0x80 | 17;
    std::memcpy(op.data() + 8, &kStoreId, 2);
    std::memcpy(op.data() + 10, &offset, 2);
    op[13] = display;
    op[14] = min;
    op[15] = max;
    op.insert(op.end(),
              {EFI_IFR_DEFAULT_OP, 6, 0, 0, EFI_IFR_TYPE_NUM_SIZE_8, standard_default, EFI_IFR_END_OP, 2});
    return op;
}
void Append(VOID* handle, const std::vector<UINT8>& raw) {
    if (raw.empty()) {
        return;
    }
    std::memcpy(HiiOpCodeBufferGrow(handle, raw.size()), raw.data(), raw.size());
}
void AddLabel(VOID* handle, UINT16 number) {
    UINT8* label = HiiLabelOpCodeAdd(handle);
    label[18] = HII_LABEL_EXTEND_OPCODE;
    std::memcpy(label + 19, &number, 2);
}

class HiiServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        gST = core_.SystemTable();
        gBS = core_.BootServices();
        gRT = core_.RuntimeServices();
        EFI_HANDLE utilities = nullptr;
        ASSERT_EQ(core_.InstallProtocol(&utilities, gEfiDevicePathUtilitiesProtocolGuid,
                                        simvm::devpath::DevicePathUtilities()),
                  EFI_SUCCESS);
        ASSERT_EQ(DevicePathLibConstructor(nullptr, gST), EFI_SUCCESS);
        // The browser helper keeps the protocol it found for the module's life; only the browser test brings
        // one.
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(core_, simvm::hii::HiiStandInOptions{false});
        ASSERT_EQ(HiiServicesLibConstructor(nullptr, gST), EFI_SUCCESS);
        driver_ = std::make_unique<BufferStoreDriver>(core_, hii_->Routing().Protocol(), kStoreGuid, u"Cfg",
                                                      kDriverPath, 4);
    }
    void TearDown() override {
        driver_.reset();
        hii_.reset();
    }
    // Registers a form set of one form (id 1) whose content is `body`, with strings in `languages`.
    // A forms package (with its length word) of a form set of one form (id 1) whose content is `body`.
    static std::vector<UINT8> FormsPackageOf(VOID* body, UINT16 store_size = 4,
                                             const std::vector<UINT8>& more_stores = {}) {
        VOID* ifr = HiiOpCodeBufferAllocate();
        Append(ifr, FormSetOp(kFormSetGuid, 1, 2, kClassGuid));
        Append(ifr, simvm::hii::testing::VarStoreOp(kStoreGuid, kStoreId, store_size, "Cfg"));
        Append(ifr, more_stores);
        Append(ifr, FormOp(1));
        HiiRawOpCodeAppend(ifr, body);
        HiiEndOpCodeAdd(ifr); // form
        HiiEndOpCodeAdd(ifr); // form set
        auto forms = WithLength(simvm::hii::testing::FormsPackage(Bytes(ifr)));
        HiiOpCodeBufferFree(ifr);
        return forms;
    }
    EFI_HII_HANDLE RegisterFormSet(VOID* body, const std::vector<std::vector<UINT8>>& string_packages,
                                   UINT16 store_size = 4, const std::vector<UINT8>& more_stores = {},
                                   EFI_HANDLE owner = nullptr) {
        owner = owner != nullptr ? owner : driver_->handle;
        auto forms = FormsPackageOf(body, store_size, more_stores);
        std::vector<std::vector<UINT8>> strings;
        for (const auto& package : string_packages) {
            strings.push_back(WithLength(package));
        }
        EFI_HII_HANDLE handle = nullptr;
        switch (strings.size()) {
        case 0:
            handle = HiiPackageListAdd(&kListGuid, owner, forms.data(), nullptr);
            break;
        case 1:
            handle = HiiPackageListAdd(&kListGuid, owner, forms.data(), strings[0].data(), nullptr);
            break;
        default:
            handle = HiiPackageListAdd(&kListGuid, owner, forms.data(), strings[0].data(), strings[1].data(),
                                       strings.size() > 2 ? strings[2].data() : nullptr, nullptr);
            break;
        }
        EXPECT_NE(handle, nullptr);
        return handle;
    }
    std::vector<UINT8> FormsOf(EFI_HII_HANDLE handle) { return hii_->Database().FormsPackages(handle).at(0); }
    void SetPlatformLang(const char* language) {
        ASSERT_EQ(core_.Variables().Set(u"PlatformLang", &gEfiGlobalVariableGuid, 0x7,
                                        std::strlen(language) + 1, language),
                  EFI_SUCCESS);
    }

    simvm::dxe::DxeCore core_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    std::unique_ptr<BufferStoreDriver> driver_;
};

TEST_F(HiiServicesTest, PackageListsAreAddedFoundAndRemoved) {
    VOID* body = HiiOpCodeBufferAllocate();
    HiiSubtitleOpCodeAdd(body, 3, 0);
    EFI_HII_HANDLE handle = RegisterFormSet(body, {StringPackage("en-US", {u"Title", u"Help"})});
    HiiOpCodeBufferFree(body);

    EFI_HII_HANDLE* handles = HiiHandleListGet();
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(handles[0], handle);
    EXPECT_EQ(handles[1], nullptr);
    PoolFree(handles);
    EFI_HANDLE owner = nullptr;
    EXPECT_EQ(gHiiDatabase->GetPackageListHandle(gHiiDatabase, handle, &owner), EFI_SUCCESS);
    EXPECT_EQ(owner, driver_->handle);

    EFI_GUID form_set = {};
    EFI_STRING_ID title = 0;
    EFI_STRING_ID help = 0;
    EXPECT_TRUE(HiiFormSetLookup(handle, &kClassGuid, &form_set, &title, &help));
    EXPECT_EQ(std::memcmp(&form_set, &kFormSetGuid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(title, 1);
    EXPECT_EQ(help, 2);
    EXPECT_FALSE(HiiFormSetLookup(handle, &kStoreGuid, &form_set, &title, &help));

    HiiPackageListRemove(handle);
    EXPECT_EQ(HiiHandleListGet(), nullptr);
    EXPECT_EQ(HiiPackageListAdd(&kListGuid, nullptr, nullptr), nullptr); // no packages at all
}

TEST_F(HiiServicesTest, TheServicesAreFoundAndFontAndImageMayBeMissing) {
    EXPECT_EQ(gHiiDatabase, hii_->Database().DatabaseProtocol());
    EXPECT_EQ(gHiiString, hii_->Database().StringProtocol());
    EXPECT_EQ(gHiiConfigRouting, hii_->Routing().Protocol());
    EXPECT_EQ(gHiiFont, nullptr);
    EXPECT_EQ(gHiiImage, nullptr);
    // Present, they are found as well.
    UINT64 font = 0;
    UINT64 image = 0;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core_.InstallProtocol(&handle, gEfiHiiFontProtocolGuid, &font), EFI_SUCCESS);
    ASSERT_EQ(core_.InstallProtocol(&handle, gEfiHiiImageProtocolGuid, &image), EFI_SUCCESS);
    ASSERT_EQ(HiiServicesLibConstructor(nullptr, gST), EFI_SUCCESS);
    EXPECT_EQ(static_cast<void*>(gHiiFont), &font);
    EXPECT_EQ(static_cast<void*>(gHiiImage), &image);
    EXPECT_EQ(core_.UninstallProtocol(handle, gEfiHiiFontProtocolGuid, &font), EFI_SUCCESS);
    EXPECT_EQ(core_.UninstallProtocol(handle, gEfiHiiImageProtocolGuid, &image), EFI_SUCCESS);
    ASSERT_EQ(HiiServicesLibConstructor(nullptr, gST), EFI_SUCCESS);
    EXPECT_EQ(gHiiFont, nullptr);
}

TEST_F(HiiServicesTest, TheLastMatchingFormSetIsFound) {
    // Two forms packages, each with a form set of the class; a third form set of another class comes last.
    const EFI_GUID second_set = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    auto forms = [](const std::vector<UINT8>& form_set) {
        std::vector<UINT8> ifr = form_set;
        ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2});
        return WithLength(simvm::hii::testing::FormsPackage(ifr));
    };
    auto first = forms(FormSetOp(kFormSetGuid, 1, 2, kClassGuid));
    auto second = forms(FormSetOp(second_set, 3, 4, kClassGuid));
    auto other = forms(FormSetOp(kStoreGuid, 5, 6, kStoreGuid));
    EFI_HII_HANDLE handle =
        HiiPackageListAdd(&kListGuid, driver_->handle, first.data(), second.data(), other.data(), nullptr);
    ASSERT_NE(handle, nullptr);
    UINT8* opcodes = nullptr;
    UINTN size = 0;
    ASSERT_EQ(HiiFormSetOpCodesGet(handle, &opcodes, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 3u * 39);
    PoolFree(opcodes);
    EFI_GUID form_set = {};
    EFI_STRING_ID title = 0;
    EFI_STRING_ID help = 0;
    ASSERT_TRUE(HiiFormSetLookup(handle, &kClassGuid, &form_set, &title, &help));
    EXPECT_EQ(std::memcmp(&form_set, &second_set, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(title, 3);
    EXPECT_EQ(help, 4);
}

TEST_F(HiiServicesTest, ClassGuidsAreReadOnlyWithinTheFormSetOpcode) {
    // The form set says it has two class GUIDs but its length holds one; the 16 bytes after it are a GUID
    // opcode, and they are what a second class slot read past the opcode would find.
    std::vector<UINT8> guid_op(18, 0);
    guid_op[0] = EFI_IFR_GUID_OP;
    guid_op[1] = 0x80 | 18;
    for (UINTN i = 2; i < guid_op.size(); ++i) {
        guid_op[i] = static_cast<UINT8>(0xA0 + i);
    }
    EFI_GUID past_the_opcode;
    std::memcpy(&past_the_opcode, guid_op.data(), sizeof past_the_opcode);
    std::vector<UINT8> ifr = FormSetOp(kFormSetGuid, 1, 2, kClassGuid);
    ifr[22] = 2;
    ifr.insert(ifr.end(), guid_op.begin(), guid_op.end());
    ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2});
    const auto forms = WithLength(simvm::hii::testing::FormsPackage(ifr));
    EFI_HII_HANDLE handle = HiiPackageListAdd(&kListGuid, driver_->handle, forms.data(), nullptr);
    ASSERT_NE(handle, nullptr);
    EFI_GUID form_set = {};
    EFI_STRING_ID title = 0;
    EFI_STRING_ID help = 0;
    EXPECT_TRUE(HiiFormSetLookup(handle, &kClassGuid, &form_set, &title, &help));
    EXPECT_FALSE(HiiFormSetLookup(handle, &past_the_opcode, &form_set, &title, &help));
}

TEST_F(HiiServicesTest, StringsAreStoredInEveryLanguageButThePlatformOnes) {
    VOID* body = HiiOpCodeBufferAllocate();
    EFI_HII_HANDLE handle =
        RegisterFormSet(body, {StringPackage("en-US", {u"Title"}), StringPackage("x-UEFI-ns", {u"ns-title"}),
                               StringPackage("fr-FR", {u"Titre"})});
    HiiOpCodeBufferFree(body);
    auto& db = hii_->Database();

    std::u16string hello = u"Hello";
    const EFI_STRING_ID id = HiiStringStore(handle, 0, hello.data());
    ASSERT_EQ(id, 2);
    EXPECT_EQ(db.String(handle, "en-US", id), std::optional<std::u16string>(u"Hello"));
    EXPECT_EQ(db.String(handle, "fr-FR", id), std::optional<std::u16string>(u"Hello"));
    EXPECT_EQ(db.String(handle, "x-UEFI-ns", id),
              std::optional<std::u16string>(u"")); // never written by the helper

    std::u16string bye = u"Bye";
    EXPECT_EQ(HiiStringStore(handle, 1, bye.data()), 1);
    EXPECT_EQ(db.String(handle, "fr-FR", 1), std::optional<std::u16string>(u"Bye"));
    EXPECT_EQ(db.String(handle, "x-UEFI-ns", 1), std::optional<std::u16string>(u"ns-title"));
    EXPECT_EQ(HiiStringStore(handle, 7, bye.data()), 0); // no such string: the failure is reported
}

TEST_F(HiiServicesTest, StringsAreFetchedInTheBestLanguage) {
    VOID* body = HiiOpCodeBufferAllocate();
    EFI_HII_HANDLE handle =
        RegisterFormSet(body, {StringPackage("en-US", {u"Title"}), StringPackage("fr-FR", {u"Titre"})});
    HiiOpCodeBufferFree(body);
    CHAR8* languages = HiiSupportedLanguages(handle);
    ASSERT_NE(languages, nullptr);
    EXPECT_STREQ(languages, "en-US;fr-FR");
    PoolFree(languages);

    // No PlatformLang: the first supported language.
    EXPECT_EQ(Take(HiiStringFetch(handle, 1)), u"Title");
    struct Case {
        const char* platform_lang;
        std::u16string expected;
    };
    const Case cases[] = {
        {"fr-FR", u"Titre"},
        {"fr", u"Titre"},    // a shorter tag matches the supported tag it begins
        {"de-DE", u"Title"}, // unsupported: falls back to the supported list itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform_lang);
        SetPlatformLang(c.platform_lang);
        EXPECT_EQ(Take(HiiStringFetch(handle, 1)), c.expected);
    }
    EXPECT_EQ(HiiStringFetch(handle, 9), nullptr);

    // The variable is outside input: a value stored without its terminator is read only as far as it goes.
    ASSERT_EQ(core_.Variables().Set(u"PlatformLang", &gEfiGlobalVariableGuid, 0x7, 5, "fr-FR"), EFI_SUCCESS);
    EXPECT_EQ(Take(HiiStringFetch(handle, 1)), u"Titre");
}

class HiiFormUpdateTest : public HiiServicesTest {
protected:
    // Form 1: start label, two old subtitles, end label.
    EFI_HII_HANDLE RegisterLabelledForm() {
        VOID* body = HiiOpCodeBufferAllocate();
        AddLabel(body, kStartLabel);
        HiiSubtitleOpCodeAdd(body, 10, 0);
        HiiSubtitleOpCodeAdd(body, 11, 0);
        AddLabel(body, kEndLabel);
        EFI_HII_HANDLE handle = RegisterFormSet(body, {StringPackage("en-US", {u"Title", u"Help"})});
        HiiOpCodeBufferFree(body);
        return handle;
    }
    // The opcodes of form 1's body in the registered form set, as (opcode, first field) pairs.
    std::vector<std::pair<UINT8, UINT16>> FormBody(EFI_HII_HANDLE handle) {
        return FormBody(FormsOf(handle));
    }
    static std::vector<std::pair<UINT8, UINT16>> FormBody(const std::vector<UINT8>& forms) {
        std::vector<std::pair<UINT8, UINT16>> ops;
        std::size_t at = 4 + 39 + 26 + 6; // package header, form set, store, form
        while (at + 2 <= forms.size() && forms[at] != EFI_IFR_END_OP) {
            UINT16 field = 0;
            std::memcpy(&field, forms.data() + at + (forms[at] == EFI_IFR_GUID_OP ? 19 : 2), 2);
            ops.emplace_back(forms[at], field);
            at += forms[at + 1] & 0x7F;
        }
        return ops;
    }
    struct Handles {
        VOID* start;
        VOID* end;
        Handles() : start(HiiOpCodeBufferAllocate()), end(HiiOpCodeBufferAllocate()) {
            AddLabel(start, kStartLabel);
            AddLabel(end, kEndLabel);
        }
        ~Handles() {
            HiiOpCodeBufferFree(start);
            HiiOpCodeBufferFree(end);
        }
    };
};

TEST_F(HiiFormUpdateTest, OpcodesBetweenTheLabelsAreReplaced) {
    EFI_HII_HANDLE handle = RegisterLabelledForm();
    std::u16string changed = u"Changed title";
    ASSERT_EQ(HiiStringStore(handle, 1, changed.data()), 1);
    Handles labels;
    HiiSubtitleOpCodeAdd(labels.start, 20, 0);
    ASSERT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, labels.end), EFI_SUCCESS);
    const std::vector<std::pair<UINT8, UINT16>> replaced = {
        {EFI_IFR_GUID_OP, kStartLabel}, {EFI_IFR_SUBTITLE_OP, 20}, {EFI_IFR_GUID_OP, kEndLabel}};
    EXPECT_EQ(FormBody(handle), replaced);
    // The strings of the list survive the update of its forms.
    EXPECT_EQ(Take(HiiStringFetch(handle, 1)), changed);
    // Each visit rebuilds the content: a second update replaces the first.
    ASSERT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, labels.end), EFI_SUCCESS);
    EXPECT_EQ(FormBody(handle), replaced);
}

TEST_F(HiiFormUpdateTest, WithoutAnEndLabelTheOpcodesAreInserted) {
    EFI_HII_HANDLE handle = RegisterLabelledForm();
    Handles labels;
    HiiSubtitleOpCodeAdd(labels.start, 20, 0);
    ASSERT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, nullptr), EFI_SUCCESS);
    const std::vector<std::pair<UINT8, UINT16>> inserted = {{EFI_IFR_GUID_OP, kStartLabel},
                                                            {EFI_IFR_SUBTITLE_OP, 20},
                                                            {EFI_IFR_SUBTITLE_OP, 10},
                                                            {EFI_IFR_SUBTITLE_OP, 11},
                                                            {EFI_IFR_GUID_OP, kEndLabel}};
    EXPECT_EQ(FormBody(handle), inserted);
}

TEST_F(HiiFormUpdateTest, EveryFormsPackageOfTheListIsUpdated) {
    // Two forms packages of the same form set, each with form 1 and its labels, and a strings package.
    VOID* body = HiiOpCodeBufferAllocate();
    AddLabel(body, kStartLabel);
    HiiSubtitleOpCodeAdd(body, 10, 0);
    AddLabel(body, kEndLabel);
    auto first = FormsPackageOf(body);
    auto second = FormsPackageOf(body);
    HiiOpCodeBufferFree(body);
    auto strings = WithLength(StringPackage("en-US", {u"Title", u"Help"}));
    EFI_HII_HANDLE handle =
        HiiPackageListAdd(&kListGuid, driver_->handle, first.data(), strings.data(), second.data(), nullptr);
    ASSERT_NE(handle, nullptr);
    Handles labels;
    for (UINT16 prompt = 20; prompt < 30; ++prompt) { // two such splices need twice the room of one
        HiiSubtitleOpCodeAdd(labels.start, prompt, 0);
    }
    ASSERT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, nullptr), EFI_SUCCESS);
    const auto packages = hii_->Database().FormsPackages(handle);
    ASSERT_EQ(packages.size(), 2u);
    for (const auto& package : packages) {
        const auto ops = FormBody(package);
        ASSERT_EQ(ops.size(), 13u);
        EXPECT_EQ(ops[1], (std::pair<UINT8, UINT16>{EFI_IFR_SUBTITLE_OP, 20}));
        EXPECT_EQ(ops[11], (std::pair<UINT8, UINT16>{EFI_IFR_SUBTITLE_OP, 10}));
    }
    EXPECT_EQ(Take(HiiStringFetch(handle, 1)), u"Title");
    // With the end label the old opcodes between the labels go, in both packages.
    ASSERT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, labels.end), EFI_SUCCESS);
    for (const auto& package : hii_->Database().FormsPackages(handle)) {
        EXPECT_EQ(FormBody(package).size(), 12u);
    }
}

TEST_F(HiiFormUpdateTest, AMissingLabelOrFormLeavesTheFormAsItWas) {
    EFI_HII_HANDLE handle = RegisterLabelledForm();
    const auto before = FormsOf(handle);
    Handles labels;
    HiiSubtitleOpCodeAdd(labels.start, 20, 0);
    VOID* other_end = HiiOpCodeBufferAllocate();
    AddLabel(other_end, 0x2222);
    EXPECT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, other_end), EFI_NOT_FOUND);
    EXPECT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 2, labels.start, labels.end), EFI_NOT_FOUND);
    EXPECT_EQ(HiiFormUpdate(handle, &kStoreGuid, 1, labels.start, labels.end), EFI_NOT_FOUND);
    EXPECT_EQ(FormsOf(handle), before);
    HiiOpCodeBufferFree(other_end);
}

TEST_F(HiiFormUpdateTest, AnOpcodeOfLengthZeroEndsTheWalk) {
    // Registered by another module: an opcode of length 0 before the labels would never advance the walk.
    VOID* body = HiiOpCodeBufferAllocate();
    Append(body, {EFI_IFR_SUBTITLE_OP, 0});
    AddLabel(body, kStartLabel);
    AddLabel(body, kEndLabel);
    EFI_HII_HANDLE handle = RegisterFormSet(body, {});
    HiiOpCodeBufferFree(body);
    const auto before = FormsOf(handle);
    Handles labels;
    EXPECT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, labels.end), EFI_NOT_FOUND);
    EXPECT_EQ(HiiFormUpdate(handle, &kFormSetGuid, 1, labels.start, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(FormsOf(handle), before);
    // The form set opcode comes before the bad one and is still found.
    EFI_GUID form_set = {};
    EFI_STRING_ID title = 0;
    EFI_STRING_ID help = 0;
    EXPECT_TRUE(HiiFormSetLookup(handle, &kClassGuid, &form_set, &title, &help));
}

TEST_F(HiiServicesTest, HeadersAreBuiltFromTheDriverPathAndMatchedThroughRouting) {
    EFI_STRING header = HiiConfigHeaderBuild(&kStoreGuid, u"Cfg", driver_->handle);
    ASSERT_NE(header, nullptr);
    const std::u16string text = Take(header);
    EXPECT_EQ(text, driver_->Header());
    EXPECT_TRUE(text.ends_with(u"&PATH=0101060000037fff0400"));
    EXPECT_EQ(HiiConfigHeaderBuild(&kStoreGuid, u"Cfg", reinterpret_cast<EFI_HANDLE>(&core_)), nullptr);

    // The header routing hands back for the driver's store matches the module's own store only.
    driver_->store = {1, 2, 3, 4};
    std::u16string request = text;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    ASSERT_EQ(gHiiConfigRouting->ExtractConfig(gHiiConfigRouting, request.data(), &progress, &results),
              EFI_SUCCESS);
    std::u16string answer = Take(results);
    EXPECT_TRUE(HiiConfigHeaderMatch(answer.data(), &kStoreGuid, u"Cfg"));
    EXPECT_FALSE(HiiConfigHeaderMatch(answer.data(), &kStoreGuid, u"Cfh"));
    EXPECT_FALSE(HiiConfigHeaderMatch(answer.data(), &kListGuid, u"Cfg"));
}

TEST_F(HiiServicesTest, FormsWithoutStorageAnswerNotFoundThroughRouting) {
    // A driver whose config access is the pair of not-found answers.
    EFI_HII_CONFIG_ACCESS_PROTOCOL access = {ExtractConfigNotFound, RouteConfigNotFound, nullptr};
    const std::vector<UINT8> path = {0x01, 0x01, 6, 0, 0, 9, 0x7F, 0xFF, 4, 0};
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core_.InstallProtocol(&handle, gEfiDevicePathProtocolGuid, const_cast<UINT8*>(path.data())),
              EFI_SUCCESS);
    ASSERT_EQ(core_.InstallProtocol(&handle, gEfiHiiConfigAccessProtocolGuid, &access), EFI_SUCCESS);
    std::u16string request = simvm::hii::BuildConfigHeader(kStoreGuid, u"None", path.data(), path.size());
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EXPECT_EQ(gHiiConfigRouting->ExtractConfig(gHiiConfigRouting, request.data(), &progress, &results),
              EFI_NOT_FOUND);
    EXPECT_EQ(progress, request.data());
    std::u16string configuration = request + u"&OFFSET=0&WIDTH=1&VALUE=00";
    EXPECT_EQ(gHiiConfigRouting->RouteConfig(gHiiConfigRouting, configuration.data(), &progress),
              EFI_NOT_FOUND);

    EXPECT_EQ(ExtractConfigNotFound(&access, request.data(), nullptr, &results), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ExtractConfigNotFound(&access, request.data(), &progress, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RouteConfigNotFound(&access, nullptr, &progress), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RouteConfigNotFound(&access, configuration.data(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(core_.UninstallProtocol(handle, gEfiHiiConfigAccessProtocolGuid, &access), EFI_SUCCESS);
    EXPECT_EQ(core_.UninstallProtocol(handle, gEfiDevicePathProtocolGuid, const_cast<UINT8*>(path.data())),
              EFI_SUCCESS);
}

TEST_F(HiiServicesTest, BrowserDataIsReadAndWritten) {
    // No browser yet: nothing to read.
    EXPECT_EQ(HiiBrowserDataGet(&kStoreGuid, u"Cfg", nullptr), nullptr);

    simvm::hii::FormBrowserData browser(hii_->Routing());
    EFI_HANDLE browser_handle = nullptr;
    ASSERT_EQ(core_.InstallProtocol(&browser_handle, gEfiFormBrowser2ProtocolGuid, browser.Protocol()),
              EFI_SUCCESS);
    EXPECT_EQ(HiiBrowserDataGet(&kStoreGuid, u"Cfg", nullptr), nullptr); // the browser holds no such store
    browser.OpenStore(kStoreGuid, u"Cfg", {});
    EXPECT_EQ(Take(HiiBrowserDataGet(&kStoreGuid, u"Cfg", nullptr)),
              u""); // nothing uncommitted: an empty text

    browser.OpenStore(kStoreGuid, u"Cfg", {0x10, 0x20, 0x30});
    EXPECT_EQ(Take(HiiBrowserDataGet(&kStoreGuid, u"Cfg", nullptr)), u"OFFSET=0000&WIDTH=0003&VALUE=302010");
    std::u16string change = u"OFFSET=0&WIDTH=2&VALUE=beef";
    EXPECT_EQ(HiiBrowserDataGet(&kStoreGuid, u"Cfg", change.data()), change.data());
    EXPECT_EQ(browser.StoreBytes(kStoreGuid, u"Cfg"), (std::vector<std::uint8_t>{0xEF, 0xBE, 0x30}));
    std::u16string bad = u"OFFSET=2&WIDTH=2&VALUE=0";
    EXPECT_EQ(HiiBrowserDataGet(&kStoreGuid, u"Cfg", bad.data()), nullptr);
}

class HiiCheckEngineRoutingTest : public HiiServicesTest {
protected:
    // The store: one-of at 0 (options 1, 2 default, 3), check box at 1 (default on), numeric at 2 (1..10,
    // default 3); byte 3 unused.
    EFI_HII_HANDLE RegisterStoreForm(const std::vector<UINT8>& trailer = {}, EFI_HANDLE owner = nullptr) {
        VOID* options = HiiOpCodeBufferAllocate();
        HiiOneOfOptionOpCodeAdd(options, 30, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1);
        HiiOneOfOptionOpCodeAdd(options, 31, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 2);
        HiiOneOfOptionOpCodeAdd(options, 32, 0, EFI_IFR_TYPE_NUM_SIZE_8, 3);
        VOID* body = HiiOpCodeBufferAllocate();
        HiiOneOfOpCodeAdd(body, 1, kStoreId, 0, 20, 21, 0, EFI_IFR_NUMERIC_SIZE_1, options);
        HiiCheckBoxOpCodeAdd(body, 2, 1, 22, 23, 0, 0x01);
        Append(body, NumericOp(2, 1, 10, 3));
        Append(body, trailer);
        EFI_HII_HANDLE handle = RegisterFormSet(body, {}, 4, {}, owner);
        HiiOpCodeBufferFree(body);
        HiiOpCodeBufferFree(options);
        return handle;
    }
    BOOLEAN Act(UINT8 action, UINT16 default_id = 0) {
        std::u16string request = driver_->Header();
        return HiiConfigValueAction(request.data(), default_id, action);
    }
};

TEST_F(HiiCheckEngineRoutingTest, SettingsAreCheckedAgainstTheBuiltForm) {
    RegisterStoreForm();
    struct Case {
        const char* name;
        std::vector<UINT8> store;
        bool valid;
    };
    const Case cases[] = {
        {"all valid", {2, 1, 10, 0xFF}, true},
        {"one-of value that is no option", {4, 1, 5, 0}, false},
        {"check box neither 0 nor 1", {1, 2, 5, 0}, false},
        {"numeric above its maximum", {3, 0, 11, 0}, false},
        {"numeric below its minimum", {3, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver_->store = c.store;
        EXPECT_EQ(Act(HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
        // Without a request every exported store is checked.
        EXPECT_EQ(HiiConfigValueAction(nullptr, 0, HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
    }
    EXPECT_GT(driver_->extracts, 0);
    EXPECT_EQ(driver_->routes, 0); // checking never changes a setting
}

// A check box's flags hold its defaults (0x01 default, 0x02 manufacturing default), not a width: its value
// is the one byte at its offset, so a default-on check box stored as 01 followed by 05 passes.
TEST_F(HiiCheckEngineRoutingTest, ACheckBoxIsReadAsOneByteWhateverItsFlags) {
    struct Case {
        UINT8 flags;
        UINT16 offset;
        std::vector<UINT8> store;
        bool valid;
    };
    const Case cases[] = {
        {0x01, 1, {0x00, 0x01, 0x05, 0x00}, true}, {0x03, 1, {0x00, 0x01, 0x05, 0x00}, true},
        {0x03, 3, {0x00, 0x00, 0x00, 0x01}, true}, // the store's last byte
        {0x00, 0, {0x01, 0xFF, 0xFF, 0xFF}, true}, {0x01, 1, {0x00, 0x05, 0x01, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << static_cast<int>(c.flags) << " at " << c.offset);
        VOID* body = HiiOpCodeBufferAllocate();
        HiiCheckBoxOpCodeAdd(body, 2, c.offset, 22, 23, 0, c.flags);
        EFI_HII_HANDLE handle = RegisterFormSet(body, {});
        HiiOpCodeBufferFree(body);
        driver_->store = c.store;
        EXPECT_EQ(Act(HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
        HiiPackageListRemove(handle);
    }
}

TEST_F(HiiCheckEngineRoutingTest, DefaultsBecomeCurrent) {
    RegisterStoreForm();
    driver_->store = {9, 9, 99, 0x55};
    EXPECT_FALSE(Act(HII_VALUE_ACTION_CHECK));
    ASSERT_TRUE(Act(HII_VALUE_ACTION_SET_DEFAULTS, 0));
    EXPECT_EQ(driver_->store, (std::vector<UINT8>{2, 1, 3, 0x55}));
    EXPECT_TRUE(Act(HII_VALUE_ACTION_CHECK));
    // No manufacturing defaults in this form: the section is skipped and nothing is set.
    driver_->store = {9, 9, 99, 0x55};
    const int routes = driver_->routes;
    EXPECT_TRUE(Act(HII_VALUE_ACTION_SET_DEFAULTS, 1));
    EXPECT_EQ(driver_->routes, routes);
    EXPECT_EQ(driver_->store, (std::vector<UINT8>{9, 9, 99, 0x55}));
}

TEST_F(HiiCheckEngineRoutingTest, SignedNumericsCompareSigned) {
    // A signed 1-byte numeric at offset 3 with range -5..5.
    VOID* body = HiiOpCodeBufferAllocate();
    Append(body, NumericOp(3, 0xFB, 0x05, 0, EFI_IFR_DISPLAY_INT_DEC));
    RegisterFormSet(body, {});
    HiiOpCodeBufferFree(body);
    struct Case {
        UINT8 value;
        bool valid;
    };
    const Case cases[] = {{0xFE, true},  {0xFB, true},  {0x05, true},
                          {0x06, false}, {0xFA, false}, {0x80, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        driver_->store = {0, 0, 0, c.value};
        EXPECT_EQ(Act(HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
    }
}

TEST_F(HiiCheckEngineRoutingTest, EveryExportedStoreIsChecked) {
    // Two drivers with the same store at different paths: the export holds one section for each, the first
    // followed by its default sections, which the engine steps over to reach the second.
    BufferStoreDriver second(core_, hii_->Routing().Protocol(), kStoreGuid, u"Cfg",
                             {0x01, 0x01, 6, 0, 0, 4, 0x7F, 0xFF, 4, 0}, 4);
    RegisterStoreForm();
    RegisterStoreForm({}, second.handle);
    driver_->store = {2, 1, 5, 0};
    second.store = {2, 1, 5, 0};
    EXPECT_TRUE(HiiConfigValueAction(nullptr, 0, HII_VALUE_ACTION_CHECK));
    EXPECT_EQ(second.extracts, 1);
    second.store = {2, 1, 11, 0};
    EXPECT_FALSE(HiiConfigValueAction(nullptr, 0, HII_VALUE_ACTION_CHECK));
    ASSERT_TRUE(HiiConfigValueAction(nullptr, 0, HII_VALUE_ACTION_SET_DEFAULTS));
    EXPECT_EQ(second.store, (std::vector<UINT8>{2, 1, 3, 0}));
    EXPECT_EQ(driver_->store, (std::vector<UINT8>{2, 1, 3, 0}));
}

TEST_F(HiiCheckEngineRoutingTest, AnOpcodeOfLengthZeroFailsTheCheck) {
    // After the questions: neither the routing's defaults walk nor the check loops on it.
    RegisterStoreForm({EFI_IFR_SUBTITLE_OP, 0});
    driver_->store = {2, 1, 5, 0};
    EXPECT_FALSE(Act(HII_VALUE_ACTION_CHECK));
    // Routing takes no defaults from a malformed form, so there is nothing to set and the store stays.
    EXPECT_TRUE(Act(HII_VALUE_ACTION_SET_DEFAULTS, 0));
    EXPECT_EQ(driver_->routes, 0);
}

TEST_F(HiiCheckEngineRoutingTest, MalformedSettingsFromTheDriverFailSafely) {
    RegisterStoreForm();
    driver_->store = {2, 1, 5, 0};
    ASSERT_TRUE(Act(HII_VALUE_ACTION_CHECK));

    // Offsets and widths from the driver's answer that would wrap when added, or end past any 16-bit store (a
    // 0x10000-byte block would be recorded with width 0 and let every question pass untested).
    driver_->use_forced_body = true;
    for (const char16_t* body :
         {u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=00", u"&OFFSET=2&WIDTH=fffffffffffffffe&VALUE=00",
          u"&OFFSET=ffff&WIDTH=2&VALUE=0000", u"&OFFSET=0&WIDTH=10000&VALUE=00"}) {
        SCOPED_TRACE(std::string(body, body + std::char_traits<char16_t>::length(body)));
        driver_->forced_body = body;
        EXPECT_FALSE(Act(HII_VALUE_ACTION_CHECK));
    }

    // A GUID of 32 bytes where the header has room for 16.
    const std::u16string header = driver_->Header();
    driver_->forced_header = header.substr(0, 37) + std::u16string(32, u'a') + header.substr(37);
    driver_->forced_body = u"&OFFSET=0&WIDTH=1&VALUE=02";
    EXPECT_FALSE(Act(HII_VALUE_ACTION_CHECK));
}

TEST_F(HiiCheckEngineRoutingTest, ABitFieldReachingIntoAFifthByteIsRead) {
    driver_ = std::make_unique<BufferStoreDriver>(core_, hii_->Routing().Protocol(), kStoreGuid, u"Cfg",
                                                  kDriverPath, 8);
    // Bit-field marker in scope, then a 32-bit unsigned numeric at bit 4 (bits 4 to 35) with range
    // 0x10000000..0x20000000.
    std::vector<UINT8> ifr = {EFI_IFR_GUID_OP, 0x80 | 18};
    ifr.resize(18, 0);
    std::memcpy(ifr.data() + 2, &gHiiBitFieldVarStoreGuid, 16);
    std::vector<UINT8> numeric(22, 0);
    numeric[0] = EFI_IFR_NUMERIC_OP;
    numeric[1] = 22;
    std::memcpy(numeric.data() + 8, &kStoreId, 2);
    numeric[10] = 4;
    numeric[13] = 0x40 | 32;
    const UINT32 min = 0x10000000;
    const UINT32 max = 0x20000000;
    std::memcpy(numeric.data() + 14, &min, 4);
    std::memcpy(numeric.data() + 18, &max, 4);
    ifr.insert(ifr.end(), numeric.begin(), numeric.end());
    ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2});
    VOID* body = HiiOpCodeBufferAllocate();
    Append(body, ifr);
    RegisterFormSet(body, {}, 8);
    HiiOpCodeBufferFree(body);

    auto store_with = [](UINT64 field) {
        const UINT64 raw = field << 4 | 0x5;
        std::vector<UINT8> bytes(8, 0);
        std::memcpy(bytes.data(), &raw, 8);
        return bytes;
    };
    driver_->store = store_with(0x12345678);
    EXPECT_TRUE(Act(HII_VALUE_ACTION_CHECK));
    driver_->store = store_with(0x30000000);
    EXPECT_FALSE(Act(HII_VALUE_ACTION_CHECK));
}

TEST_F(HiiCheckEngineRoutingTest, NameValueQuestionsAreLookedUpByTheirName) {
    // A name/value store (0x25) whose numeric question is named by string 3, "Speed", range 1..10.
    const EFI_GUID name_value_guid = {0x7E57AB1E, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};
    driver_ = std::make_unique<BufferStoreDriver>(core_, hii_->Routing().Protocol(), name_value_guid,
                                                  u"Speeds", kDriverPath, 4);
    std::vector<UINT8> store = {EFI_IFR_VARSTORE_NAME_VALUE_OP, 20, 0x00, 0x20};
    store.resize(20, 0);
    std::memcpy(store.data() + 4, &name_value_guid, 16);
    std::vector<UINT8> numeric = NumericOp(0, 1, 10, 3);
    numeric[8] = 0x00;
    numeric[9] = 0x20; // the name/value store's id
    numeric[10] = 3;   // the question's name string
    VOID* body = HiiOpCodeBufferAllocate();
    Append(body, numeric);
    RegisterFormSet(body, {StringPackage("en-US", {u"Title", u"Help", u"Speed"})}, 4, store);
    HiiOpCodeBufferFree(body);

    driver_->use_forced_body = true;
    struct Case {
        const char16_t* body;
        bool valid;
    };
    const Case cases[] = {
        {u"&Speed=5", true},
        {u"&Speed=b", false},
        {u"&Speed=0", false},
        {u"&Other=ff", true}, // the question is not in the configuration: passed untested
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body, c.body + std::char_traits<char16_t>::length(c.body)));
        driver_->forced_body = c.body;
        EXPECT_EQ(Act(HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
    }
}

// A two-byte unsigned numeric question of the store at `offset`, with range 1..10.
std::vector<UINT8> WideNumericOp(UINT16 offset) {
    std::vector<UINT8> op(20, 0);
    op[0] = EFI_IFR_NUMERIC_OP;
    op[1] = 20;
    std::memcpy(op.data() + 8, &kStoreId, 2);
    std::memcpy(op.data() + 10, &offset, 2);
    op[13] = EFI_IFR_DISPLAY_UINT_DEC | EFI_IFR_NUMERIC_SIZE_2;
    op[14] = 1;
    op[16] = 10;
    return op;
}

TEST_F(HiiCheckEngineRoutingTest, NeighbouringBlocksCoverAQuestionTogether) {
    VOID* body = HiiOpCodeBufferAllocate();
    Append(body, WideNumericOp(0));
    RegisterFormSet(body, {});
    HiiOpCodeBufferFree(body);
    driver_->use_forced_body = true;
    struct Case {
        const char16_t* body;
        bool valid;
    };
    const Case cases[] = {
        {u"&OFFSET=0&WIDTH=1&VALUE=0b&OFFSET=1&WIDTH=1&VALUE=00", false}, // adjacent: merged, 11 is checked
        {u"&OFFSET=1&WIDTH=1&VALUE=00&OFFSET=0&WIDTH=1&VALUE=0b", false}, // in any order
        {u"&OFFSET=0&WIDTH=1&VALUE=05&OFFSET=1&WIDTH=1&VALUE=00", true},
        {u"&OFFSET=0&WIDTH=2&VALUE=000b&OFFSET=0&WIDTH=1&VALUE=0b", false}, // same offset: the wider block
        {u"&OFFSET=0&WIDTH=1&VALUE=0b&OFFSET=2&WIDTH=1&VALUE=00", true}, // a gap: the question is uncovered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body, c.body + std::char_traits<char16_t>::length(c.body)));
        driver_->forced_body = c.body;
        EXPECT_EQ(Act(HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
    }
}

TEST_F(HiiCheckEngineRoutingTest, AQuestionPastTheStoreFails) {
    // The store is 4 bytes; the configuration covers 8, with 5 in the question's bytes. A two-byte question
    // at offset 2 fits, at offset 3 it ends past the store.
    struct Case {
        UINT16 offset;
        const char16_t* body;
        bool valid;
    };
    const Case cases[] = {{2, u"&OFFSET=0&WIDTH=8&VALUE=0000000000050000", true},
                          {3, u"&OFFSET=0&WIDTH=8&VALUE=0000000005000000", false}};
    driver_->use_forced_body = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        VOID* body = HiiOpCodeBufferAllocate();
        Append(body, WideNumericOp(c.offset));
        EFI_HII_HANDLE handle = RegisterFormSet(body, {});
        HiiOpCodeBufferFree(body);
        driver_->forced_body = c.body;
        EXPECT_EQ(Act(HII_VALUE_ACTION_CHECK) != FALSE, c.valid);
        HiiPackageListRemove(handle);
    }
}

TEST_F(HiiCheckEngineRoutingTest, AUefiVariableStoreIsRecognised) {
    // The driver's store is declared only as a UEFI variable store (0x26: id at 2, GUID at 4, size at 24,
    // name at 26).
    const EFI_GUID variable_guid = {0x5A5A5A5A, 0x0102, 0x0304, {1, 2, 3, 4, 5, 6, 7, 8}};
    driver_ = std::make_unique<BufferStoreDriver>(core_, hii_->Routing().Protocol(), variable_guid, u"Var",
                                                  kDriverPath, 4);
    std::vector<UINT8> store(26, 0);
    store[0] = EFI_IFR_VARSTORE_EFI_OP;
    std::memcpy(store.data() + 2, &kStoreId, 2);
    std::memcpy(store.data() + 4, &variable_guid, 16);
    store[24] = 4;
    store.insert(store.end(), {'V', 'a', 'r', 0});
    store[1] = static_cast<UINT8>(store.size());
    VOID* body = HiiOpCodeBufferAllocate();
    Append(body, NumericOp(2, 1, 10, 3));
    // The buffer store of the same id names another store, so only the 0x26 one can match.
    RegisterFormSet(body, {}, 4, store);
    HiiOpCodeBufferFree(body);
    driver_->store = {0, 0, 11, 0};
    EXPECT_FALSE(Act(HII_VALUE_ACTION_CHECK));
    driver_->store = {0, 0, 10, 0};
    EXPECT_TRUE(Act(HII_VALUE_ACTION_CHECK));
}

// The assertion texts are the system's own: each appears on the debug console as written here. Only calls
// that go on safely once the stopped module is released are made.
TEST_F(HiiCheckEngineRoutingTest, AssertionsSayWhatFailed) {
    simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
    VOID* options = HiiOpCodeBufferAllocate();
    HiiOneOfOptionOpCodeAdd(options, 30, 0, EFI_IFR_TYPE_BOOLEAN, 1);
    VOID* body = HiiOpCodeBufferAllocate();
    HiiOneOfOpCodeAdd(body, 1, kStoreId, 0, 20, 21, 0, EFI_IFR_NUMERIC_SIZE_1, options);
    EFI_HII_HANDLE handle = RegisterFormSet(body, {StringPackage("en-US", {u"Title"})});
    HiiOpCodeBufferFree(body);
    HiiOpCodeBufferFree(options);
    VOID* opcodes = HiiOpCodeBufferAllocate();

    struct Case {
        const char* text;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"StringId != 0", [&] { EXPECT_EQ(HiiStringFetch(handle, 0), nullptr); }},
        {"HiiHandle != ((void *) 0)", [&] { EXPECT_EQ(HiiSupportedLanguages(nullptr), nullptr); }},
        {"String != ((void *) 0)", [&] { EXPECT_EQ(HiiStringStore(handle, 1, nullptr), 0); }},
        {"(OpCodeSize + ExtensionSize) <= 0x7F",
         [&] {
             UINT8 large[0x80] = {};
             HiiOpCodeAppendExtended(opcodes, large, EFI_IFR_GUID_OP, 0x70, 0x10, 0);
         }},
        {"Buffer != ((void *) 0)",
         [&] {
             core_.FailNextPoolAllocations(1);
             EXPECT_EQ(HiiOpCodeBufferGrow(opcodes, 600), nullptr);
         }},
        {"*ValueString != L'\\0'",
         [&] {
             std::u16string empty;
             UINT8* data = nullptr;
             UINTN digits = 0;
             if (HiiConfigNumberParse(empty.data(), &data, &digits) == EFI_SUCCESS) {
                 PoolFree(data);
             }
         }},
        {"StringPtr != ((void *) 0)",
         [&] {
             std::u16string text = u"&OFFSET=0";
             UINT64 value = 0;
             EXPECT_EQ(HiiConfigElementValueGet(u"&WIDTH=", text.data(), &value), EFI_INVALID_PARAMETER);
         }},
        {"IfrOneOfOption->Type <= 0x03",
         [&] {
             driver_->store = {1, 0, 0, 0};
             Act(HII_VALUE_ACTION_CHECK);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t before = simvm::machine().debug_console().output().size();
        c.call();
        const std::string printed = simvm::machine().debug_console().output().substr(before);
        EXPECT_NE(printed.find(std::string("): ") + c.text + "\r\n"), std::string::npos) << printed;
    }
    HiiOpCodeBufferFree(opcodes);
    simvm::machine().set_dead_loop_handler(nullptr);
}

} // namespace
