// The SMBIOS tables of the simulated machine: records built from readable fields (firmware, system,
// processor and memory-array-mapped-address information), served through the SMBIOS protocol stand-in, and
// written out as the binary dump that dmidecode --from-dump reads (an SMBIOS 3 entry point at offset 0 and
// the structure table at offset 0x20).
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/Smbios.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simvm::devices {

// One record: the formatted part (header included, the handle filled when it is added) and its strings.
struct SmbiosRecord {
    std::vector<std::uint8_t> formatted;
    std::vector<std::string> strings;
    // The record as the protocol hands it out: formatted part, each string 0-terminated, one more 0 (two
    // zeros when there are no strings).
    std::vector<std::uint8_t> Bytes() const;
};

SmbiosRecord SmbiosFirmwareRecord(const std::string& vendor, const std::string& version,
                                  const std::string& release_date);
SmbiosRecord SmbiosSystemRecord(const std::string& manufacturer, const std::string& product_name);
// A processor socket; `populated` sets status bit 6 (and the processor as enabled).
SmbiosRecord SmbiosProcessorRecord(const std::string& socket, const std::string& version,
                                   std::uint16_t current_mhz, bool populated);
// A mapped range in KiB through the 32-bit fields, or, when it does not fit them, in bytes through the
// extended 64-bit fields (the starting address then reads 0xFFFFFFFF).
SmbiosRecord SmbiosMemoryRangeRecord(std::uint64_t start_byte, std::uint64_t end_byte);

class SmbiosStandIn {
public:
    SmbiosStandIn(dxe::DxeCore& core, std::vector<SmbiosRecord> records);
    ~SmbiosStandIn();
    SmbiosStandIn(const SmbiosStandIn&) = delete;
    SmbiosStandIn& operator=(const SmbiosStandIn&) = delete;

    EFI_SMBIOS_PROTOCOL* Protocol() { return &table_.protocol; }
    // The handle of the i-th record (handles are given in order from 0).
    const std::vector<SmbiosRecord>& Records() const { return records_; }
    // GetNext calls, as the handle they were given.
    const std::vector<EFI_SMBIOS_HANDLE>& GetNextCalls() const { return get_next_calls_; }
    // The next GetNext answers EFI_DEVICE_ERROR.
    void FailNextGetNext() { fail_get_next_ = true; }

    // The binary dump of every record followed by an end-of-table record.
    std::vector<std::uint8_t> Dump() const;

private:
    struct Table {
        EFI_SMBIOS_PROTOCOL protocol;
        SmbiosStandIn* self;
    };
    static SmbiosStandIn& Of(const EFI_SMBIOS_PROTOCOL* protocol);
    EFI_STATUS GetNext(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TYPE* type,
                       EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer);

    dxe::DxeCore& core_;
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<SmbiosRecord> records_;
    std::vector<std::vector<std::uint8_t>> served_; // the bytes handed out, one buffer per record
    std::vector<EFI_SMBIOS_HANDLE> get_next_calls_;
    bool fail_get_next_ = false;
};

} // namespace simvm::devices
