// Load options: names, the validation of stored variables, writing and reading them back (checked field by
// field against libefiboot in both directions), numbering, orders, deletion, and the look-up of equal
// options.
#include "boot_manager_fixture.h"

#include "devpath/tests/device_path_builder.h"

#include "Protocol/VariablePolicy.h"

extern "C" {
#include <efivar/efiboot.h>
}

namespace {

using bm_test::LoadOptionBytes;
using bm_test::Text;
using simvm::devpath::testing::Cat;
using simvm::devpath::testing::Le;
using simvm::devpath::testing::PathBuilder;
using simvm::devpath::testing::Wide;

// PciRoot(0x0)/Pci(0x1,0x0)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI
std::vector<std::uint8_t> DiskFilePath() {
    // The partition node holds partition number 1, start block 2048, a size of 8192 blocks, a GUID
    // as signature, and {2, 2} for a GPT disk with a GUID signature. The PCI bytes are function 0,
    // then device 1.
    return PathBuilder()
        .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0A03), 4), Le(0, 4)}))
        .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1})
        .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
              Cat({Le(1, 4), Le(2048, 8), Le(8192, 8), simvm::devpath::testing::GuidBytes(0x40), {2, 2}}))
        .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Wide("\\EFI\\BOOT\\BOOTX64.EFI"))
        .End();
}

// Write() and Read() take an option through the library's own calls, while the fixture's
// SetGlobal() and Global() reach the raw variable. Tests pair one side with the other, so that an
// error made alike in writing and reading does not cancel out.
class LoadOptionTest : public bm_test::BootManagerFixture {
protected:
    // Writes option `number` of type boot through the library.
    EFI_STATUS Write(UINTN number, const std::u16string& description, const std::vector<std::uint8_t>& path,
                     const std::vector<std::uint8_t>& optional = {},
                     LOAD_OPTION_TYPE type = LoadOptionTypeBoot, UINT32 attributes = LOAD_OPTION_ACTIVE) {
        LoadOptionRecord option{};
        // An empty vector has to become a null pointer, because LoadOptionInit refuses a data
        // pointer with size 0.
        EFI_STATUS status = bm_->LoadOptionInit(
            &option, number, type, attributes, description.c_str(), simvm::devpath::testing::AsPath(path),
            optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size()));
        // A failed init leaves nothing to free. Its status is returned unchanged, so a caller
        // cannot tell a refusal by the init from one by the write.
        if (EFI_ERROR(status)) {
            return status;
        }
        status = bm_->LoadOptionVariableWrite(&option);
        // The record is freed whether or not the write succeeded, and the status of the write is
        // what the caller gets.
        bm_->LoadOptionFree(&option);
        return status;
    }
    // After EFI_SUCCESS the record owns its buffers and the test has to pass it to LoadOptionFree.
    EFI_STATUS Read(const std::u16string& name, LoadOptionRecord* option) {
        return bm_->LoadOptionVariableRead(name.c_str(), &gEfiGlobalVariableGuid, option);
    }
};

// The prefix is case-sensitive and exactly four digits must follow: "Boot000a" fails on the
// lower-case digit, "Boot00001" on the fifth one and "BootOrder" on having no digits.
TEST_F(LoadOptionTest, OnlyPrefixesWithFourUpperCaseHexDigitsAreLoadOptionNames) {
    struct Case {
        std::u16string name;
        bool valid;
        LOAD_OPTION_TYPE type;
        UINT16 number;
    } cases[] = {
        {u"Boot000A", true, LoadOptionTypeBoot, 10},
        {u"PlatformRecovery0001", true, LoadOptionTypePlatformRecovery, 1},
        {u"Driver00FF", true, LoadOptionTypeDriver, 0xFF},
        {u"SysPrepFFFF", true, LoadOptionTypeSysPrep, 0xFFFF},
        {u"Boot000a", false, {}, 0},
        {u"Boot00001", false, {}, 0},
        {u"boot0001", false, {}, 0},
        {u"Boot001", false, {}, 0},
        {u"BootOrder", false, {}, 0},
        {u"Boot", false, {}, 0},
        {u"Bootx001", false, {}, 0},
    };
    for (const auto& c : cases) {
        // LoadOptionTypeMax is no real type, so a parser that accepts a name without setting the
        // type fails the check below.
        LOAD_OPTION_TYPE type = LoadOptionTypeMax;
        UINT16 number = 0;
        EXPECT_EQ(bm_->LoadOptionNameParse(c.name.c_str(), &type, &number) != 0, c.valid)
            << std::string(c.name.begin(), c.name.end());
        if (c.valid) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(number, c.number);
        } else {
            // Even an existing variable of that name is not read as a load option.
            SetGlobal(c.name, LoadOptionBytes(1, u"X", DiskFilePath()));
            // The stored value is a well-formed option, so EFI_INVALID_PARAMETER can come only
            // from the name.
            LoadOptionRecord option{};
            EXPECT_EQ(Read(c.name, &option), EFI_INVALID_PARAMETER);
        }
    }
}

TEST_F(LoadOptionTest, StoredVariablesAreValidatedAsLibefibootDoes) {
    const auto path = DiskFilePath();
    const UINT16 path_size = static_cast<UINT16>(path.size());
    const auto end = PathBuilder().End();
    // Builds a node whose header claims the given length, low byte first, followed by an end node.
    // A header alone takes 4 bytes, so 3 is too short, and a walk that trusted 0 would never move
    // forward.
    auto node_of_length = [](UINT16 length) {
        std::vector<std::uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                          static_cast<std::uint8_t>(length),
                                          static_cast<std::uint8_t>(length >> 8)};
        return Cat({node, PathBuilder().End()});
    };
    // The last two cases set FilePathListLength against the 4-byte end node. With path_size - 2,
    // half of the end node lies outside the list. With path_size - 4, the end node starts right
    // behind the list, so the bytes are there but must not count.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"a whole option", LoadOptionBytes(1, u"Disk", path, {1, 2, 3}), true},
        {"the path ends at the end of the variable", LoadOptionBytes(1, u"Disk", path), true},
        {"6 bytes", {1, 0, 0, 0, 4, 0}, false},
        {"4 bytes", {1, 0, 0, 0}, false},
        {"a description without terminator", {1, 0, 0, 0, 4, 0, 'D', 0, 'i', 0, 's', 0}, false},
        {"FilePathListLength 0", LoadOptionBytes(1, u"Disk", path, {}, 0), false},
        {"a path longer than the variable",
         LoadOptionBytes(1, u"Disk", path, {}, static_cast<UINT16>(path_size + 2)), false},
        {"a node of length 0", LoadOptionBytes(1, u"Disk", node_of_length(0)), false},
        {"a node of length 3", LoadOptionBytes(1, u"Disk", node_of_length(3)), false},
        {"a node that crosses FilePathListLength",
         LoadOptionBytes(1, u"Disk", Cat({path, {0xAA, 0xBB}}), {}, static_cast<UINT16>(path_size - 2)),
         false},
        {"no end node within FilePathListLength",
         LoadOptionBytes(1, u"Disk", Cat({std::vector<std::uint8_t>(path.begin(), path.end() - 4), end}), {},
                         static_cast<UINT16>(path_size - 4)),
         false},
    };
    for (const auto& c : cases) {
        // The same variable is overwritten for each case, so the name stays valid and the contents
        // alone decide the result.
        SetGlobal(u"Boot0007", c.bytes);
        LoadOptionRecord option{};
        const EFI_STATUS status = Read(u"Boot0007", &option);
        EXPECT_EQ(status, c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.what;
        // The libefiboot check takes a pointer to writable data, hence the copy. Both readers must
        // give the same verdict on the same bytes.
        auto bytes = c.bytes;
        EXPECT_EQ(efi_loadopt_is_valid(reinterpret_cast<efi_load_option*>(bytes.data()), bytes.size()) != 0,
                  c.valid)
            << c.what;
        if (status == EFI_SUCCESS) {
            // The number and type are not stored in the value. They come from the variable name,
            // here 7 from Boot0007.
            EXPECT_EQ(option.OptionNumber, 7u);
            EXPECT_EQ(option.OptionType, LoadOptionTypeBoot);
            EXPECT_EQ(Text(option.Description), u"Disk");
            bm_->LoadOptionFree(&option);
        }
    }
    // A path that ends exactly at the end of the variable: no optional data.
    SetGlobal(u"Boot0007", LoadOptionBytes(1, u"Disk", path));
    LoadOptionRecord option{};
    ASSERT_EQ(Read(u"Boot0007", &option), EFI_SUCCESS);
    // When the path fills the rest of the variable, the record must hold a null pointer and size
    // 0, the same pair that LoadOptionInit accepts for "no optional data".
    EXPECT_EQ(option.OptionalData, nullptr);
    EXPECT_EQ(option.OptionalDataSize, 0u);
    bm_->LoadOptionFree(&option);
}

TEST_F(LoadOptionTest, WrittenOptionsReadBackFieldByFieldThroughLibefiboot) {
    const auto path = DiskFilePath();
    // Optional data is raw bytes with its own size. These six are the UTF-16 text "arg" without a
    // terminator, so a reader that looks for one would run past the end.
    const std::vector<std::uint8_t> optional = {'a', 0, 'r', 0, 'g', 0};
    ASSERT_EQ(Write(0x2A, u"UEFI Disk", path, optional, LoadOptionTypeBoot,
                    LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN),
              EFI_SUCCESS);
    // 0x07 is non-volatile, boot service access and runtime access together, so the option
    // outlives a reset.
    EXPECT_EQ(GlobalAttributes(u"Boot002A"), 0x07u);
    auto bytes = *Global(u"Boot002A");
    auto* opt = reinterpret_cast<efi_load_option*>(bytes.data());
    const auto size = static_cast<ssize_t>(bytes.size());
    ASSERT_TRUE(efi_loadopt_is_valid(opt, bytes.size()));
    EXPECT_EQ(efi_loadopt_attrs(opt), LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
    // The variable holds the description in UTF-16 and libefiboot returns it as a narrow string,
    // so the comparison is with plain text.
    EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(opt, size)), "UEFI Disk");
    // The length is asserted first, because the memcmp below reads path.size() bytes from the
    // parsed option.
    ASSERT_EQ(efi_loadopt_pathlen(opt, size), path.size());
    efidp dp = efi_loadopt_path(opt, size);
    EXPECT_EQ(std::memcmp(dp, path.data(), path.size()), 0);
    unsigned char* data = nullptr;
    size_t data_size = 0;
    // The call returns 0 on success and points data into the buffer of the variable, so there is
    // nothing to free and bytes has to stay alive.
    ASSERT_EQ(efi_loadopt_optional_data(opt, bytes.size(), &data, &data_size), 0);
    ASSERT_EQ(data_size, optional.size());
    EXPECT_EQ(std::memcmp(data, optional.data(), optional.size()), 0);
}

TEST_F(LoadOptionTest, OptionsMadeByLibefibootAreReadFieldByField) {
    auto path = DiskFilePath();
    std::vector<std::uint8_t> optional = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    unsigned char description[] = "Linux loader";
    // With a null buffer of size 0 the call only reports how many bytes the option needs. The
    // second call must pass the same arguments, or the size no longer fits.
    const ssize_t needed = efi_loadopt_create(
        nullptr, 0, LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, reinterpret_cast<efidp>(path.data()),
        static_cast<ssize_t>(path.size()), description, optional.data(), optional.size());
    ASSERT_GT(needed, 0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(needed));
    ASSERT_EQ(efi_loadopt_create(bytes.data(), needed, LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP,
                                 reinterpret_cast<efidp>(path.data()), static_cast<ssize_t>(path.size()),
                                 description, optional.data(), optional.size()),
              needed);
    SetGlobal(u"Boot0100", bytes);
    LoadOptionRecord option{};
    ASSERT_EQ(Read(u"Boot0100", &option), EFI_SUCCESS);
    // The digits in the name are hexadecimal: Boot0100 is option 0x100, which is 256.
    EXPECT_EQ(option.OptionNumber, 0x100u);
    EXPECT_EQ(option.Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP);
    EXPECT_EQ(Text(option.Description), u"Linux loader");
    EXPECT_EQ(std::memcmp(option.FilePath, path.data(), path.size()), 0);
    ASSERT_EQ(option.OptionalDataSize, optional.size());
    EXPECT_EQ(std::memcmp(option.OptionalData, optional.data(), optional.size()), 0);
    // The record also remembers the vendor GUID under which the variable was read, here the one
    // that Read() passes.
    EXPECT_EQ(std::memcmp(&option.VendorGuid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)), 0);
    bm_->LoadOptionFree(&option);
}

// One argument is wrong in each LoadOptionInit call, with the others valid, so each refusal has a
// single cause.
TEST_F(LoadOptionTest, RecordsRefuseInconsistentArguments) {
    const auto path = DiskFilePath();
    const auto* dp = simvm::devpath::testing::AsPath(path);
    const UINT8 data[] = {1};
    LoadOptionRecord option{};
    EXPECT_EQ(bm_->LoadOptionInit(nullptr, 1, LoadOptionTypeBoot, 1, u"X", dp, nullptr, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bm_->LoadOptionInit(&option, 1, LoadOptionTypeBoot, 1, nullptr, dp, nullptr, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bm_->LoadOptionInit(&option, 1, LoadOptionTypeBoot, 1, u"X", nullptr, nullptr, 0),
              EFI_INVALID_PARAMETER);
    // Pointer and size of the optional data must agree. Data with size 0 is refused here, and a
    // null pointer with size 1 just below.
    EXPECT_EQ(bm_->LoadOptionInit(&option, 1, LoadOptionTypeBoot, 1, u"X", dp, data, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bm_->LoadOptionInit(&option, 1, LoadOptionTypeBoot, 1, u"X", dp, nullptr, 1),
              EFI_INVALID_PARAMETER);
    // LoadOptionTypeMax is one past the last real type, so it tests the upper bound.
    EXPECT_EQ(bm_->LoadOptionInit(&option, 1, LoadOptionTypeMax, 1, u"X", dp, nullptr, 0),
              EFI_INVALID_PARAMETER);
    // Freeing null is an error code and not a crash, which lets callers clean up without a check
    // of their own.
    EXPECT_EQ(bm_->LoadOptionFree(nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bm_->LoadOptionArrayFree(nullptr, 0), EFI_NOT_FOUND);

    // A record may be created without a number, since LoadOptionVariableAdd picks one later.
    // Writing it directly must fail, because there is no variable name to build.
    ASSERT_EQ(bm_->LoadOptionInit(&option, LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot, 1, u"X", dp,
                                  nullptr, 0),
              EFI_SUCCESS);
    EXPECT_EQ(bm_->LoadOptionVariableWrite(&option), EFI_INVALID_PARAMETER); // no number yet
    bm_->LoadOptionFree(&option);
}

TEST_F(LoadOptionTest, APathTooLongForFilePathListLengthIsRefused) {
    // Two file-path nodes of 0x8000 bytes: 0x10004 bytes with the end node, more than 16 bits can count.
    std::vector<std::uint8_t> name(0x8000 - 4, 'a');
    // The last two bytes are the UTF-16 terminator of the file name, so the nodes are well formed
    // and their size is the one thing wrong.
    name[name.size() - 2] = name[name.size() - 1] = 0;
    const auto path = PathBuilder()
                          .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, name)
                          .Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, name)
                          .End();
    // Guards the premise of the test: cut to 16 bits, 0x10004 would become 4, and the option would
    // be stored with a path length that looks small and wrong.
    ASSERT_GT(path.size(), 0xFFFFu);
    EXPECT_EQ(Write(1, u"Long", path), EFI_INVALID_PARAMETER);
    // The refusal must come before the store is touched, so no half-written option remains.
    EXPECT_FALSE(Global(u"Boot0001"));
}

TEST_F(LoadOptionTest, FreeNumbersSkipTheOrderAndBootNext) {
    // The order is {0, 1, 3}, so the lowest gap is 2. None of these options exists as a variable,
    // which shows that the search goes by the order.
    SetOrder(u"BootOrder", {0, 1, 3});
    UINT16 number = 0xFFFF;
    ASSERT_EQ(bm_->LoadOptionFreeNumberFind(LoadOptionTypeBoot, &number), EFI_SUCCESS);
    EXPECT_EQ(number, 2);
    // The bytes {2, 0} are the number 2, low byte first. With 2 taken by BootNext and 3 by the
    // order, the next free number is 4.
    SetGlobal(u"BootNext", {2, 0}, 0x07);
    ASSERT_EQ(bm_->LoadOptionFreeNumberFind(LoadOptionTypeBoot, &number), EFI_SUCCESS);
    EXPECT_EQ(number, 4);
    // BootNext counts for boot options only.
    SetOrder(u"DriverOrder", {0, 1, 3});
    // BootNext still names 2, yet 2 is free for a driver option.
    ASSERT_EQ(bm_->LoadOptionFreeNumberFind(LoadOptionTypeDriver, &number), EFI_SUCCESS);
    EXPECT_EQ(number, 2);
    // The maintenance manager's search also skips existing variables that are in no order.
    SetGlobal(u"Boot0002", LoadOptionBytes(1, u"Loose", DiskFilePath()));
    // 0, 1 and 3 are in the order and 2 now exists as a variable, which leaves 4. The console line
    // shows that the search came upon Boot0002.
    EXPECT_EQ(bm_->FreeOptionNumberGet(u"Boot"), 4u);
    EXPECT_NE(Console().find("Option = Boot0002\n"), std::string::npos);
}

TEST_F(LoadOptionTest, AddingNumbersAppendsAndRefusesDuplicates) {
    SetOrder(u"BootOrder", {0, 1, 3});
    const auto path = DiskFilePath();
    LoadOptionRecord option{};
    ASSERT_EQ(bm_->LoadOptionInit(&option, LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot, 1, u"New",
                                  simvm::devpath::testing::AsPath(path), nullptr, 0),
              EFI_SUCCESS);
    ASSERT_EQ(bm_->LoadOptionVariableAdd(&option), EFI_SUCCESS);
    // The number that was picked is written back into the caller's record. The next add with the
    // same record relies on this.
    EXPECT_EQ(option.OptionNumber, 2u);
    // The new number goes to the end of the order and is not sorted in.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1, 3, 2}));
    ASSERT_TRUE(Global(u"Boot0002"));

    // The same number again: nothing is written.
    core_->Variables().Set(u"Boot0002", &gEfiGlobalVariableGuid, 0, 0, nullptr);
    // The record now carries number 2, which is still in the order, so it counts as a duplicate
    // although its variable has just been deleted. The deletion is what makes an unwanted write
    // visible in the next check.
    EXPECT_EQ(bm_->LoadOptionVariableAdd(&option), EFI_ALREADY_STARTED);
    EXPECT_FALSE(Global(u"Boot0002"));
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1, 3, 2}));

    // A failing option write takes the number out of the order again.
    option.OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
    // With {0, 1, 3, 2} in the order the next free number is 4, so Boot0004 is the write that has
    // to fail. A change to the order above must be followed here.
    core_->Variables().FailWrites(u"Boot0004", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bm_->LoadOptionVariableAdd(&option), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1, 3, 2}));
    bm_->LoadOptionFree(&option);
}

TEST_F(LoadOptionTest, PlatformRecoveryOptionsAreVolatileLockedAndInNoOrder) {
    // The protocol is the member handed to the library, and a registered policy lands in entries
    // as a plain copy of its bytes.
    struct PolicyRecorder {
        VARIABLE_POLICY_PROTOCOL protocol{};
        std::vector<std::vector<std::uint8_t>> entries;
    };
    // The callback becomes a C function pointer, so the lambda cannot capture anything and reaches
    // the recorder through this static pointer.
    static PolicyRecorder* recorder = nullptr;
    PolicyRecorder policy;
    recorder = &policy;
    policy.protocol.RegisterVariablePolicy = [](const VARIABLE_POLICY_ENTRY* entry) EFIAPI -> EFI_STATUS {
        // The entry is copied in full, using its own Size field, so the checks below do not depend
        // on how long the library keeps its buffer.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry);
        recorder->entries.emplace_back(bytes, bytes + entry->Size);
        return EFI_SUCCESS;
    };
    EFI_HANDLE handle = nullptr;
    // The protocol must be in place before the write, because the policy is registered while the
    // option is being written.
    ASSERT_EQ(core_->InstallProtocol(&handle, gVariablePolicyProtocolGuid, &policy.protocol), EFI_SUCCESS);

    ASSERT_EQ(Write(1, u"Recovery", DiskFilePath(), {}, LoadOptionTypePlatformRecovery), EFI_SUCCESS);
    // 0x06 is boot service and runtime access without the non-volatile bit, so the option is gone
    // after a reset.
    EXPECT_EQ(GlobalAttributes(u"PlatformRecovery0001"), 0x06u);
    ASSERT_EQ(policy.entries.size(), 1u);
    const auto& entry = policy.entries[0];
    // The fixed part of a policy entry is 44 bytes. The name follows: 20 characters and a
    // terminator at 2 bytes each make 42.
    ASSERT_EQ(entry.size(), 44u + 42u);
    // Reads a little-endian 32-bit field at a byte offset. The result is a signed int, which is
    // why the check of 0xFFFFFFFF casts it first.
    auto u32 = [&](std::size_t at) {
        return entry[at] | entry[at + 1] << 8 | entry[at + 2] << 16 | entry[at + 3] << 24;
    };
    // The fields follow in layout order: version, total size, offset of the name, vendor GUID,
    // smallest and largest variable size, required and forbidden attributes, and the lock type.
    // Sizes from 0 to 0xFFFFFFFF and empty attribute masks restrict nothing, so the effect of the
    // policy is the lock.
    EXPECT_EQ(u32(0), 0x00010000);
    EXPECT_EQ(entry[4] | entry[5] << 8, 44 + 42);
    EXPECT_EQ(entry[6] | entry[7] << 8, 44);
    EXPECT_EQ(std::memcmp(entry.data() + 8, &gEfiGlobalVariableGuid, 16), 0);
    EXPECT_EQ(u32(24), 0);
    EXPECT_EQ(static_cast<UINT32>(u32(28)), 0xFFFFFFFFu);
    EXPECT_EQ(u32(32), 0);
    EXPECT_EQ(u32(36), 0);
    // Type 1 locks the variable at once. The option therefore has to be written before its policy
    // is registered.
    EXPECT_EQ(entry[40], 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(entry.data() + 44)), u"PlatformRecovery0001");

    LoadOptionRecord option{};
    const auto path = DiskFilePath();
    ASSERT_EQ(bm_->LoadOptionInit(&option, LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypePlatformRecovery, 1,
                                  u"R", simvm::devpath::testing::AsPath(path), nullptr, 0),
              EFI_SUCCESS);
    // Adding means entering a number in an order variable, and this type has none, so the call is
    // refused even though the record is valid.
    EXPECT_EQ(bm_->LoadOptionVariableAdd(&option), EFI_INVALID_PARAMETER);
    bm_->LoadOptionFree(&option);
    // The recorder is a local object, so the static pointer is cleared before it goes out of
    // scope.
    recorder = nullptr;
}

TEST_F(LoadOptionTest, DeletingRemovesTheFirstOccurrenceOnly) {
    SetOrder(u"BootOrder", {4, 2, 4, 1});
    SetGlobal(u"Boot0004", LoadOptionBytes(1, u"Four", DiskFilePath()));
    // Of {4, 2, 4, 1} the first 4 goes and the second stays, although the variable itself is
    // deleted. A listing would later drop that leftover number.
    EXPECT_EQ(bm_->LoadOptionVariableDelete(4, LoadOptionTypeBoot), EFI_SUCCESS);
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{2, 4, 1}));
    EXPECT_FALSE(Global(u"Boot0004"));
    // Number 9 is in no order and has no variable; the order must come through unchanged.
    EXPECT_EQ(bm_->LoadOptionVariableDelete(9, LoadOptionTypeBoot), EFI_NOT_FOUND);
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{2, 4, 1}));
    // Option numbers have 16 bits. Cut to that size, 0x10000 would turn into 0 and hit another
    // option, so it is refused first.
    EXPECT_EQ(bm_->LoadOptionVariableDelete(0x10000, LoadOptionTypeBoot), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bm_->LoadOptionVariableDelete(1, LoadOptionTypeMax), EFI_INVALID_PARAMETER);
}

TEST_F(LoadOptionTest, ListingDropsOptionsThatAreGoneButKeepsThoseMemoryCouldNotHold) {
    // Boot0005 is in the order but is never stored, so the listing has to leave it out and keep 3
    // and 1 in their sequence.
    SetOrder(u"BootOrder", {3, 5, 1});
    SetGlobal(u"Boot0003", LoadOptionBytes(1, u"Three", DiskFilePath()));
    SetGlobal(u"Boot0001", LoadOptionBytes(1, u"One", DiskFilePath()));
    UINTN count = 0;
    LoadOptionRecord* options = bm_->BootOptionsGet(&count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Text(options[0].Description), u"Three");
    EXPECT_EQ(Text(options[1].Description), u"One");
    bm_->LoadOptionArrayFree(options, count);
    // Listing is not a pure read: it rewrites the order without the missing option.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{3, 1}));
    EXPECT_NE(
        Console().find("[Bds] Boot0005 doesn't exist - Update ****Order variable to remove the reference!!"),
        std::string::npos);

    // The pool runs dry while Boot0003 is read (the order and the array are allocated first): the option
    // stays, in its variable and in the order.
    core_->FailNextPoolAllocations(1, 2);
    // The failure setting above lets two allocations pass and fails the third. It depends on the
    // sequence of allocations in BootOptionsGet, so an allocation added there before the first
    // option is read moves the failure elsewhere.
    options = bm_->BootOptionsGet(&count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Text(options[0].Description), u"One");
    bm_->LoadOptionArrayFree(options, count);
    EXPECT_TRUE(Global(u"Boot0003"));
    // A lack of memory must not be taken for a missing variable, or a passing shortage would
    // delete a boot option for good.
    EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{3, 1}));

    core_->Variables().Set(u"BootOrder", &gEfiGlobalVariableGuid, 0, 0, nullptr);
    // Without an order there is no list, and count has to be reset to 0 by the call, since it
    // still holds 1 from the listing before.
    EXPECT_EQ(bm_->BootOptionsGet(&count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(LoadOptionTest, EqualOptionsAreFoundOverTheKeysPath) {
    const auto path = DiskFilePath();
    // The same first node as the full path and then the end node. The two paths differ from the
    // second node on, and comparing the key's full length would read beyond this one.
    const auto short_path =
        PathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0A03), 4), Le(0, 4)})).End();
    // The records get the same number and no optional data, so description, path and attributes
    // are what can tell them apart. A failed assertion in here leaves the lambda but not the test.
    auto init = [&](LoadOptionRecord* record, const std::u16string& description,
                    const std::vector<std::uint8_t>& p, UINT32 attributes) {
        ASSERT_EQ(bm_->LoadOptionInit(record, 1, LoadOptionTypeBoot, attributes, description.c_str(),
                                      simvm::devpath::testing::AsPath(p), nullptr, 0),
                  EFI_SUCCESS);
    };
    // Each array record lives in its own pool block, so that the sanitizer sees a read past a short path.
    auto* records = static_cast<LoadOptionRecord*>(std::calloc(3, sizeof(LoadOptionRecord)));
    init(&records[0], u"Disk", short_path, 1); // shorter than the key's path: another option
    init(&records[1], u"Disk", path, 9);       // other attributes
    init(&records[2], u"Disk", path, 1);
    LoadOptionRecord key{};
    init(&key, u"Disk", path, 1);
    // The first two records each differ from the key in one field, so index 2 is the sole match.
    EXPECT_EQ(bm_->LoadOptionIndexFind(&key, records, 3), 2);
    // With a count of 2 the matching record lies just outside the array, so the result is -1.
    EXPECT_EQ(bm_->LoadOptionIndexFind(&key, records, 2), -1);
    key.OptionNumber = 77; // numbers are not compared
    EXPECT_EQ(bm_->LoadOptionIndexFind(&key, records, 3), 2);
    // The buffers inside the records belong to the library and go back through LoadOptionFree
    // first. The array came from calloc, so it is released with std::free and not with
    // LoadOptionArrayFree.
    for (int i = 0; i < 3; ++i) {
        bm_->LoadOptionFree(&records[i]);
    }
    std::free(records);
    bm_->LoadOptionFree(&key);
}

} // namespace
