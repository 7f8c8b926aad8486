// GetVariable and NextVariableName over the HOB store and the NV store: which copy wins, what is listed,
// sizes and arguments, and the index of the NV store.
#include "variable_fixture.h"

#include "../EarlyVariableReader.h"

namespace {

using namespace variable_test;

// Statements without a state make a live 0x3F copy, and without attributes they give 7. The old
// Timeout (0x3E) lies before its new copy, so a lookup that stopped at the first match would
// return 0500 instead of 0600. Deleted (0x3C) must stay invisible.
const std::string kStore = std::string("  nv-volume\n  store auth\n") + "  variable Timeout " + kVendor +
                           " state=0x3E data=0500\n" + "  variable Lang " + kVendor +
                           " attributes=3 data=656E67\n" + "  variable Timeout " + kVendor + " data=0600\n" +
                           "  variable OldOnly " + kOther + " state=0x3E data=AA\n" + "  variable Deleted " +
                           kVendor + " state=0x3C data=BB\n" + "  variable Timeout " + kOther + " data=07\n";

TEST_F(VariableFixture, NewCopyWinsOldOnlyCopyIsFoundEachListedOnce) {
    Start(kStore);
    EXPECT_EQ(Value(u"Timeout"), Bytes({6, 0}));
    EXPECT_EQ(Value(u"Timeout", kOtherGuid), Bytes({7}));
    EXPECT_EQ(Value(u"OldOnly", kOtherGuid), Bytes({0xAA}));
    EXPECT_EQ(Value(u"Deleted"), std::nullopt);
    // Lang exists under kVendor only: the GUID is as much a part of the key as the name.
    EXPECT_EQ(Value(u"Lang", kOtherGuid), std::nullopt);
    UINT32 attributes = 0;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Get(u"Lang", kVendorGuid, &data, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, 3u);
    EFI_STATUS end = EFI_SUCCESS;
    const auto listed = List(&end);
    EXPECT_EQ(end, EFI_NOT_FOUND);
    // A variable is listed where its winning copy lies: the old Timeout at the front is skipped,
    // so Lang comes first. OldOnly has no new copy and is listed itself.
    EXPECT_EQ(Names(listed), (std::vector<std::u16string>{u"Lang", u"Timeout", u"OldOnly", u"Timeout"}));
    ASSERT_EQ(listed.size(), 4u);
    // The two Timeout entries differ only by GUID, so the names alone would not show which is
    // which.
    EXPECT_EQ(std::memcmp(&listed[1].guid, &kVendorGuid, 16), 0);
    EXPECT_EQ(std::memcmp(&listed[3].guid, &kOtherGuid, 16), 0);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(VariableFixture, HobStoreOverridesAndIsListedFirst) {
    // A normal-format store in a HOB: its header and one variable (32-byte header, name, data).
    std::vector<std::uint8_t> store(0x80, 0xFF);
    const NvVarStoreHeader header{gNvVarStoreNormalGuid, 0x80, 0x5A, 0xFE, 0, 0};
    std::memcpy(store.data(), &header, sizeof(header));
    NvVarHeader variable{0x55AA, 0x3F, 0, 7, 16, 2, kVendorGuid};
    // The store header takes 28 bytes and the variable header 32, so the name starts at 60 and its
    // 16 bytes (7 characters and the terminator) put the data at 76. The 0xFF fill behind the data
    // holds no 0x55AA start marker, so no second variable follows.
    std::memcpy(store.data() + 28, &variable, sizeof(variable));
    std::memcpy(store.data() + 28 + 32, u"Timeout", 16);
    store[28 + 32 + 16] = 0x09;
    store[28 + 32 + 17] = 0x00;
    GuidHobAdd(gNvVarStoreNormalGuid, store.data(), store.size());
    Start(kStore);
    EXPECT_EQ(Value(u"Timeout"), Bytes({9, 0}));
    EXPECT_EQ(Value(u"Lang"), Bytes({'e', 'n', 'g'}));
    // The NV store's kVendor Timeout is hidden by the HOB's; the Timeout at the end is the one
    // under kOther.
    EXPECT_EQ(Names(List()), (std::vector<std::u16string>{u"Timeout", u"Lang", u"OldOnly", u"Timeout"}));
}

TEST_F(VariableFixture, ArgumentsAndSizes) {
    Start(kStore);
    UINTN size = 0;
    UINT32 attributes = 0;
    // DataSize 0 on an existing variable: too small, with the size needed and the attributes.
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"Timeout", &kVendorGuid, &attributes, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(attributes, 7u);
    // The first call left size at 2. A null buffer is accepted with size 0, as above, but not with
    // a size that claims room for data.
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"Timeout", &kVendorGuid, nullptr, &size, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->GetVariable(ppi_, nullptr, &kVendorGuid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"Timeout", nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"Timeout", &kVendorGuid, nullptr, nullptr, nullptr),
              EFI_INVALID_PARAMETER);
    // An empty name is a failed lookup, not a bad argument. The two names after it, one character
    // shorter and one longer than Timeout, show that the whole name has to match.
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"", &kVendorGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"Timeou", &kVendorGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(ppi_->GetVariable(ppi_, u"TimeoutX", &kVendorGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);

    CHAR16 name[4] = {0};
    EFI_GUID guid{};
    UINTN name_size = sizeof(name);
    EXPECT_EQ(ppi_->NextVariableName(ppi_, &name_size, name, &guid), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(name_size, 10u); // "Lang" and its terminator
    EXPECT_EQ(ppi_->NextVariableName(ppi_, nullptr, name, &guid), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->NextVariableName(ppi_, &name_size, nullptr, &guid), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->NextVariableName(ppi_, &name_size, name, nullptr), EFI_INVALID_PARAMETER);
    // The listing can only continue from a variable that exists; an unknown name does not restart
    // it.
    CHAR16 unknown[] = u"Unknown";
    name_size = sizeof(unknown);
    EXPECT_EQ(ppi_->NextVariableName(ppi_, &name_size, unknown, &guid), EFI_NOT_FOUND);
}

TEST_F(VariableFixture, PastTheIndexTheRestIsWalkedEachTime) {
    std::string statements = "  nv-volume\n  store auth\n";
    for (int i = 0; i < 200; ++i) {
        // Three digits keep every name at 14 bytes with its terminator, so all records have the
        // same size and the distances checked below hold.
        char line[96];
        std::snprintf(line, sizeof(line), "  variable Var%03d %s data=%02X\n", i, kVendor, i);
        statements += line;
    }
    Start(statements);
    EXPECT_EQ(Value(u"Var199"), Bytes({199}));
    const auto tables = GuidHobData(gVariableIndexTableGuid);
    ASSERT_EQ(tables.size(), 1u);
    const auto* table = reinterpret_cast<const VariableIndexTable*>(tables[0]);
    EXPECT_EQ(table->IndexedCount, 122);
    EXPECT_EQ(table->WalkComplete, 0);
    // The first variable follows the 0x48-byte volume header and the 28-byte store header.
    EXPECT_EQ(reinterpret_cast<UINT64>(table->StoreStart), kFlash + 0x48 + 28);
    // Every variable is 60 + 14 (name) + 2 (pad) + 1 (data) + 3 (pad) = 80 bytes after the first.
    EXPECT_EQ(table->Index[0], 0);
    // An entry holds the distance from the variable before it, not from the start of the store,
    // which would be 121 * 80 = 9680 here.
    EXPECT_EQ(table->Index[121], 80);
    // Var150 lies behind the last indexed variable, Var121, and Var005 within the index. Neither
    // lookup may change the full table.
    EXPECT_EQ(Value(u"Var150"), Bytes({150}));
    EXPECT_EQ(Value(u"Var005"), Bytes({5}));
    EXPECT_EQ(table->IndexedCount, 122);
    EXPECT_EQ(table->WalkComplete, 0);
    EXPECT_EQ(List().size(), 200u);
}

TEST_F(VariableFixture, SmallStoreIsIndexedWhole) {
    Start(kStore);
    // A name that matches nothing makes the lookup go through the whole store, so the index is
    // complete afterwards.
    EXPECT_EQ(Value(u"Missing"), std::nullopt);
    const auto tables = GuidHobData(gVariableIndexTableGuid);
    ASSERT_EQ(tables.size(), 1u);
    const auto* table = reinterpret_cast<const VariableIndexTable*>(tables[0]);
    // Deleted is the sixth variable in the store and gets no entry.
    EXPECT_EQ(table->IndexedCount, 5); // the live ones: two old copies and three new
    EXPECT_EQ(table->WalkComplete, 1);
    EXPECT_EQ(Value(u"Timeout", kOtherGuid), Bytes({7}));
}

} // namespace
