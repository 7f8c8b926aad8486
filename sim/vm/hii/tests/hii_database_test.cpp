// The HII database and string stand-in: package lists registered, listed, exported, updated and removed;
// strings per language through the string protocol; malformed lists refused.
#include "hii/hii_stand_ins.h"
#include "hii/tests/hii_test_support.h"

#include <gtest/gtest.h>

namespace simvm::hii {
namespace {

using testing::AsList;
using testing::FormsPackage;
using testing::Package;
using testing::PackageList;
using testing::StringPackage;

// The tests reuse this GUID for their lists, so lists that live side by side have to differ in
// their driver handle, which is why some registrations pass made-up handles such as 0x2000 or 1.
const EFI_GUID kListGuid = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// One empty form: the length byte 0x86 is 6 bytes plus the scope bit 0x80, so the form stays open
// until the two-byte end opcode. The form id is 1 and the title id 0.
const std::vector<std::uint8_t> kIfr = {EFI_IFR_FORM_OP, 0x86, 1, 0, 0, 0, EFI_IFR_END_OP, 2};

// The tests work through the two protocol tables as a driver would, and go to the database object
// itself where they need forms packages, handles or a string directly.
class HiiDatabaseTest : public ::testing::Test {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot appear in a function that returns a value.
    // After a failed registration the test goes on with whatever handle was left, initially null.
    EFI_HII_HANDLE Register(const std::vector<std::uint8_t>& list, EFI_HANDLE driver = nullptr) {
        EFI_HII_HANDLE handle = nullptr;
        EXPECT_EQ(db_->NewPackageList(db_, AsList(list), driver, &handle), EFI_SUCCESS);
        return handle;
    }
    // Exports in two calls: the first, with size 0 and no buffer, must fail and report the byte
    // count, and the second fills a buffer of exactly that size.
    std::vector<std::uint8_t> Export(EFI_HII_HANDLE handle) {
        UINTN size = 0;
        EXPECT_EQ(db_->ExportPackageLists(db_, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
        std::vector<std::uint8_t> bytes(size);
        EXPECT_EQ(db_->ExportPackageLists(db_, handle, &size,
                                          reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(bytes.data())),
                  EFI_SUCCESS);
        return bytes;
    }
    std::u16string Get(EFI_HII_HANDLE handle, const char* language, EFI_STRING_ID id,
                       EFI_STATUS* status = nullptr) {
        UINTN size = 0;
        CHAR16 probe = 0;
        EFI_STATUS first = str_->GetString(str_, language, handle, id, &probe, &size, nullptr);
        if (status != nullptr) {
            *status = first;
        }
        if (first != EFI_BUFFER_TOO_SMALL) {
            return u"<none>";
        }
        // The size is in bytes and counts the terminator: "Title" needs 12, which makes 6
        // characters here and 5 after the resize below.
        std::u16string text(size / 2, u'\0');
        EXPECT_EQ(str_->GetString(str_, language, handle, id, text.data(), &size, nullptr), EFI_SUCCESS);
        text.resize(size / 2 - 1);
        return text;
    }
    // String ids follow the position in the list and start at 1, so "Title" and "Titre" share id
    // 1, "Help" and "Aide" id 2.
    std::vector<std::uint8_t> TwoLanguageList() {
        return PackageList(kListGuid, {FormsPackage(kIfr), StringPackage("en-US", {u"Title", u"Help"}),
                                       StringPackage("fr-FR", {u"Titre", u"Aide"})});
    }

    dxe::DxeCore core_;
    HiiStandIns hii_{core_};
    EFI_HII_DATABASE_PROTOCOL* db_ = hii_.Database().DatabaseProtocol();
    EFI_HII_STRING_PROTOCOL* str_ = hii_.Database().StringProtocol();
};

TEST_F(HiiDatabaseTest, ListsAreRegisteredListedExportedAndRemoved) {
    EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x1000);
    EFI_HII_HANDLE first = Register(TwoLanguageList(), driver);
    EFI_HII_HANDLE second = Register(PackageList(kListGuid, {FormsPackage(kIfr)}));
    ASSERT_NE(first, second);

    UINTN size = 0;
    EFI_HII_HANDLE handles[2] = {};
    // The size is in bytes and goes both ways. With 0 on entry the call reports the room for two
    // handles, and the next call relies on that value.
    EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, handles),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HII_HANDLE));
    EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, handles), EFI_SUCCESS);
    EXPECT_EQ(handles[0], first);
    EXPECT_EQ(handles[1], second);
    // The size is set back to the whole array before the filtered query; the second list has no
    // string package, so one handle comes back.
    size = sizeof(handles);
    EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_STRINGS, nullptr, &size, handles), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof(EFI_HII_HANDLE));

    EFI_HANDLE owner = nullptr;
    EXPECT_EQ(db_->GetPackageListHandle(db_, first, &owner), EFI_SUCCESS);
    EXPECT_EQ(owner, driver);

    // The export is a list that registers again with the same strings and forms.
    auto exported = Export(first);
    EXPECT_EQ(AsList(exported)->PackageLength, exported.size());
    EXPECT_EQ(hii_.Database().FormsPackages(first).at(0), FormsPackage(kIfr));
    // The first list is still registered under driver 0x1000 with the same GUID, so the copy needs
    // another driver handle to be accepted.
    EFI_HII_HANDLE copy = Register(exported, reinterpret_cast<EFI_HANDLE>(0x2000));
    EXPECT_EQ(Get(copy, "fr-FR", 2), u"Aide");
    EXPECT_EQ(Get(copy, "en-US", 1), u"Title");

    // Once removed, the handle is unknown to all three calls that follow, but the code differs:
    // EFI_NOT_FOUND from remove and export, EFI_INVALID_PARAMETER from the owner query.
    EXPECT_EQ(db_->RemovePackageList(db_, first), EFI_SUCCESS);
    EXPECT_EQ(db_->RemovePackageList(db_, first), EFI_NOT_FOUND);
    size = 0;
    EXPECT_EQ(db_->ExportPackageLists(db_, first, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(db_->GetPackageListHandle(db_, first, &owner), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, TheSameListTwiceFromOneDriverIsRefused) {
    Register(TwoLanguageList());
    EFI_HII_HANDLE handle = nullptr;
    // The temporary list lives until the end of the full expression, so the pointer from AsList
    // stays valid during the call. Both registrations use a null driver.
    EXPECT_EQ(db_->NewPackageList(db_, AsList(TwoLanguageList()), nullptr, &handle), EFI_INVALID_PARAMETER);
}

// Each case spoils one thing in a list that is otherwise well formed, and repairs the lengths
// around it so that the refusal comes from the intended defect.
TEST_F(HiiDatabaseTest, MalformedListsAreRefused) {
    auto forms = FormsPackage(kIfr);
    auto strings = StringPackage("en-US", {u"A"});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> list;
    };
    std::vector<Case> cases;
    {
        auto list = PackageList(kListGuid, {forms});
        // The list header takes 20 bytes, so bytes 20 to 22 hold the first package's 24-bit length
        // and byte 23 its type.
        list[20] = list[21] = list[22] = 0; // a package of length 0 would never advance the walk
        cases.push_back({"package length 0", list});
    }
    {
        auto list = PackageList(kListGuid, {forms});
        // The package now claims 240 bytes, while the whole list has 36: 20 of header, 12 of forms
        // and 4 of end package.
        list[20] = 0xF0; // runs past the list
        cases.push_back({"package past the list", list});
    }
    {
        auto list = PackageList(kListGuid, {forms});
        list.resize(list.size() - 4);
        // The total at offset 16 must shrink with the list, or the case would test a wrong list
        // length instead.
        const std::uint32_t total = static_cast<std::uint32_t>(list.size());
        std::memcpy(list.data() + 16, &total, 4);
        cases.push_back({"no end package", list});
    }
    {
        auto bad = strings;
        bad.pop_back(); // the end block is gone
        // Updates the low byte of the 24-bit length, which is enough while the package stays below
        // 256 bytes.
        bad[0] = static_cast<std::uint8_t>(bad.size());
        cases.push_back({"string package without end block", PackageList(kListGuid, {bad})});
    }
    {
        auto bad = strings;
        // The last six bytes are the block kind, two bytes of 'A', two of terminator and the end
        // block.
        bad[bad.size() - 6] = 0x7E; // an unknown block kind in place of the string block
        cases.push_back({"unknown string block", PackageList(kListGuid, {bad})});
    }
    {
        // A string whose terminator lies past the package.
        auto bad = strings;
        // Drops the end block and both terminator bytes, so a reader that ignored the package
        // length would run on into the list's end package.
        bad.resize(bad.size() - 3);
        bad[0] = static_cast<std::uint8_t>(bad.size());
        cases.push_back({"unterminated string", PackageList(kListGuid, {bad})});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EFI_HII_HANDLE handle = nullptr;
        EXPECT_EQ(db_->NewPackageList(db_, AsList(c.list), nullptr, &handle), EFI_INVALID_PARAMETER);
    }
    // A refused list must not leave a handle behind.
    EXPECT_TRUE(hii_.Database().Handles().empty());
}

TEST_F(HiiDatabaseTest, SkipBlocksLeaveIdsUnused) {
    // SKIP2 (0x21) with 300 ids, SKIP1 (0x22) with 2, then one string: its id is 303.
    auto package = StringPackage("en-US", {});
    package.pop_back();
    package.insert(package.end(), {EFI_HII_SIBT_SKIP2, 0x2C, 0x01, EFI_HII_SIBT_SKIP1, 2,
                                   EFI_HII_SIBT_STRING_UCS2, 'X', 0, 0, 0, EFI_HII_SIBT_END});
    package[0] = static_cast<std::uint8_t>(package.size());
    EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {package}));
    EXPECT_EQ(Get(handle, "en-US", 303), u"X");
    EFI_STATUS status = EFI_SUCCESS;
    // Id 302 is the last one skipped: 1 to 300 go to the first block, 301 and 302 to the second.
    Get(handle, "en-US", 302, &status);
    EXPECT_EQ(status, EFI_NOT_FOUND);
    // Written out again the same way.
    EXPECT_EQ(hii_.Database().String(Register(Export(handle), reinterpret_cast<EFI_HANDLE>(1)), "en-US", 303),
              std::optional<std::u16string>(u"X"));
}

TEST_F(HiiDatabaseTest, StringsPerLanguage) {
    EFI_HII_HANDLE handle = Register(TwoLanguageList());
    EXPECT_EQ(Get(handle, "en-US", 1), u"Title");
    EXPECT_EQ(Get(handle, "FR-fr", 1), u"Titre"); // language tags compare without case
    EFI_STATUS status = EFI_SUCCESS;
    // An unknown language and an unknown id in a known language are told apart by their status.
    Get(handle, "de-DE", 1, &status);
    EXPECT_EQ(status, EFI_INVALID_LANGUAGE);
    Get(handle, "en-US", 3, &status);
    EXPECT_EQ(status, EFI_NOT_FOUND);

    // A new string has one id in every language; the others hold an empty string under it.
    EFI_STRING_ID id = 0;
    std::u16string text = u"Neu";
    ASSERT_EQ(str_->NewString(str_, handle, &id, "fr-FR", nullptr, text.data(), nullptr), EFI_SUCCESS);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(Get(handle, "fr-FR", 3), u"Neu");
    EXPECT_EQ(Get(handle, "en-US", 3), u"");
    std::u16string english = u"New";
    EXPECT_EQ(str_->SetString(str_, handle, 3, "en-US", english.data(), nullptr), EFI_SUCCESS);
    // SetString changes existing ids and does not create them; id 9 was never handed out.
    EXPECT_EQ(str_->SetString(str_, handle, 9, "en-US", english.data(), nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(Get(handle, "en-US", 3), u"New");

    UINTN size = 0;
    CHAR8 probe = 0;
    EXPECT_EQ(str_->GetLanguages(str_, handle, &probe, &size), EFI_BUFFER_TOO_SMALL);
    std::string languages(size, '\0');
    EXPECT_EQ(str_->GetLanguages(str_, handle, languages.data(), &size), EFI_SUCCESS);
    // Comparing as a C string stops at the first zero, so a terminator counted in the size does no
    // harm.
    EXPECT_STREQ(languages.c_str(), "en-US;fr-FR");

    // Changed strings travel with the exported list.
    EFI_HII_HANDLE copy = Register(Export(handle), reinterpret_cast<EFI_HANDLE>(1));
    EXPECT_EQ(Get(copy, "en-US", 3), u"New");
}

TEST_F(HiiDatabaseTest, UpdateReplacesPackagesOfTheSameType) {
    EFI_HII_HANDLE handle = Register(TwoLanguageList());
    const std::vector<std::uint8_t> new_ifr = {EFI_IFR_FORM_OP, 0x86, 2, 0, 0, 0, EFI_IFR_END_OP, 2};
    auto update = PackageList(kListGuid, {FormsPackage(new_ifr)});
    ASSERT_EQ(db_->UpdatePackageList(db_, handle, AsList(update)), EFI_SUCCESS);
    auto forms = hii_.Database().FormsPackages(handle);
    // One package shows that the old forms were replaced and not added to; the assert also guards
    // the index below.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0], FormsPackage(new_ifr));
    EXPECT_EQ(Get(handle, "fr-FR", 1), u"Titre"); // no string package in the update: strings stay

    // A malformed update leaves the list as it was.
    auto bad = PackageList(kListGuid, {FormsPackage(kIfr), Package(EFI_HII_PACKAGE_STRINGS, {1, 2})});
    EXPECT_EQ(db_->UpdatePackageList(db_, handle, AsList(bad)), EFI_INVALID_PARAMETER);
    EXPECT_EQ(hii_.Database().FormsPackages(handle).at(0), FormsPackage(new_ifr));
}

} // namespace
} // namespace simvm::hii
