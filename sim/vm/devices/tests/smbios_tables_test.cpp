// The SMBIOS stand-in: records walked through GetNext as the protocol defines it, and the dump that dmidecode
// reads back field by field.
#include "devices/smbios_tables.h"

#include "tool_images.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace simvm::devices;
using simvm::devices::testing::CommandOutput;
using simvm::devices::testing::ImageCache;

// The records both tests use. Handles follow this order from 0, so types 0, 1, 4, 19 and 19 get
// handles 0 to 4.
std::vector<SmbiosRecord> MachineRecords() {
    return {SmbiosFirmwareRecord("Sim Vendor", "1.0", "01/02/2024"), SmbiosSystemRecord("Sim", "Sim Machine"),
            SmbiosProcessorRecord("CPU 0", "Sim CPU @ 2.40GHz", 2400, true),
            SmbiosMemoryRangeRecord(0, 0x7FFFFFFF),
            SmbiosMemoryRangeRecord(0x100000000ull, 0x47FFFFFFFFFull)};
}

TEST(SmbiosTables, GetNextWalksAllRecordsOrOneTypeAndEndsWithTheReservedHandle) {
    simvm::dxe::DxeCore core;
    SmbiosStandIn smbios(core, MachineRecords());
    EFI_SMBIOS_PROTOCOL* protocol = smbios.Protocol();
    std::vector<UINT8> types;
    // The reserved handle asks for the first record; each success then moves handle on to the
    // record returned.
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    while (protocol->GetNext(protocol, &handle, nullptr, &record, nullptr) == EFI_SUCCESS) {
        types.push_back(record->Type);
        EXPECT_EQ(record->Handle, handle);
    }
    EXPECT_EQ(types, (std::vector<UINT8>{0, 1, 4, 19, 19}));
    // The end puts the reserved handle back, so another call would start from the first record
    // again.
    EXPECT_EQ(handle, SMBIOS_HANDLE_PI_RESERVED);

    EFI_SMBIOS_TYPE wanted = 19;
    handle = SMBIOS_HANDLE_PI_RESERVED;
    ASSERT_EQ(protocol->GetNext(protocol, &handle, &wanted, &record, nullptr), EFI_SUCCESS);
    // With a type given, records of other types are skipped: handles 0 to 2 are passed over.
    EXPECT_EQ(handle, 3);
    ASSERT_EQ(protocol->GetNext(protocol, &handle, &wanted, &record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(handle, 4);
    EXPECT_EQ(protocol->GetNext(protocol, &handle, &wanted, &record, nullptr), EFI_NOT_FOUND);

    smbios.FailNextGetNext();
    handle = SMBIOS_HANDLE_PI_RESERVED;
    EXPECT_EQ(protocol->GetNext(protocol, &handle, nullptr, &record, nullptr), EFI_DEVICE_ERROR);
    // Six calls for the full walk (five records and the end), three for type 19 and the injected
    // failure make ten; failed calls are recorded too.
    EXPECT_EQ(smbios.GetNextCalls().size(), 10u);
}

TEST(SmbiosTables, DmidecodeReadsTheDump) {
    simvm::dxe::DxeCore core;
    SmbiosStandIn smbios(core, MachineRecords());
    const auto dump = smbios.Dump();
    // The process id keeps test processes that share the cache apart.
    const auto file = ImageCache() / ("smbios-" + std::to_string(getpid()) + ".bin");
    // The temporary stream is closed at the end of this statement, so the dump is complete before
    // dmidecode opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
    const std::string text = CommandOutput("dmidecode --from-dump '" + file.string() + "' 2>&1");
    std::filesystem::remove(file);
    // The first memory range is 0x80000000 bytes, 2 GB; the second runs from 4 GB up to 4608 GB,
    // which leaves 4604 GB.
    for (const char* line :
         {"SMBIOS 3.0.0 present.", "Vendor: Sim Vendor", "Version: 1.0", "Release Date: 01/02/2024",
          "Product Name: Sim Machine", "Version: Sim CPU @ 2.40GHz", "Current Speed: 2400 MHz",
          "Status: Populated, Enabled", "Ending Address: 0x0007FFFFFFF", "Range Size: 2 GB",
          "Range Size: 4604 GB"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

} // namespace
