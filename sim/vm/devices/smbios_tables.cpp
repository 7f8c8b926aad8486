/*
 * Builds SMBIOS structures as byte vectors and offers them through EFI_SMBIOS_PROTOCOL or as one
 * binary dump. The builder functions fill the formatted bytes at fixed offsets and leave the
 * handle in bytes 2 and 3 at zero. The SmbiosStandIn constructor then writes the handles, freezes
 * each record into a buffer in served_ and installs the protocol. GetNext hands out pointers into
 * those buffers and Dump joins the same buffers, so both show the same bytes. A handle is the
 * record's index in records_ and served_, so the two have to keep the same length and order.
 */
#include "devices/smbios_tables.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

namespace {

constexpr std::uint8_t kEndOfTableType = 127;
constexpr std::size_t kEntryPointLength = 24;
constexpr std::size_t kTableOffset = 0x20;

// A record of `length` formatted bytes with its type; strings are numbered from 1 in the order given.
SmbiosRecord Record(std::uint8_t type, std::size_t length, std::vector<std::string> strings) {
    // The length has to be at least 4, because type, length and the 16-bit handle take the first
    // four bytes, and at most 255, because byte 1 holds it in 8 bits. Fields that a builder does
    // not set stay zero.
    SmbiosRecord record;
    record.formatted.assign(length, 0);
    record.formatted[0] = type;
    record.formatted[1] = static_cast<std::uint8_t>(length);
    record.strings = std::move(strings);
    return record;
}

// Copies the value in host byte order, which has to be little-endian to match SMBIOS. Using memcpy
// permits unaligned offsets such as 15 and 23. The offset plus sizeof(T) must not exceed the
// vector's size, and T is spelled out by callers because it decides how many bytes are
// overwritten.
template <typename T> void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

} // namespace

std::vector<std::uint8_t> SmbiosRecord::Bytes() const {
    std::vector<std::uint8_t> bytes = formatted;
    for (const auto& text : strings) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    // Strings "A" and "BC" give A 0 B C 0 and then the closing 0. Without strings there is no
    // terminator yet, so this adds the first of the two zeros that end a structure.
    if (strings.empty()) {
        bytes.push_back(0);
    }
    bytes.push_back(0);
    return bytes;
}

SmbiosRecord SmbiosFirmwareRecord(const std::string& vendor, const std::string& version,
                                  const std::string& release_date) {
    // The string fields below hold 1-based positions in this list, so reordering it means changing
    // bytes 4, 5 and 8 too.
    SmbiosRecord record = Record(SMBIOS_TYPE_BIOS_INFORMATION, 0x18, {vendor, version, release_date});
    record.formatted[4] = 1; // vendor
    record.formatted[5] = 2; // version
    Put<std::uint16_t>(record.formatted, 6, 0xE800);
    record.formatted[8] = 3;                        // release date
    record.formatted[9] = 0;                        // ROM size: 64 KiB
    Put<std::uint64_t>(record.formatted, 10, 0x08); // characteristics not supported
    record.formatted[20] = 0;                       // system firmware major release
    record.formatted[21] = 0;
    record.formatted[22] = 0xFF; // no embedded controller
    record.formatted[23] = 0xFF;
    return record;
}

SmbiosRecord SmbiosSystemRecord(const std::string& manufacturer, const std::string& product_name) {
    SmbiosRecord record = Record(SMBIOS_TYPE_SYSTEM_INFORMATION, 0x1B, {manufacturer, product_name});
    // String fields left at 0, such as the serial number, mean that no string is given.
    record.formatted[4] = 1;
    record.formatted[5] = 2;
    record.formatted[24] = 6; // woken by power switch
    return record;
}

SmbiosRecord SmbiosProcessorRecord(const std::string& socket, const std::string& version,
                                   std::uint16_t current_mhz, bool populated) {
    SmbiosRecord record = Record(SMBIOS_TYPE_PROCESSOR_INFORMATION, 0x2A, {socket, version});
    record.formatted[4] = 1;    // socket designation
    record.formatted[5] = 3;    // central processor
    record.formatted[6] = 0x01; // family: other
    record.formatted[16] = 2;   // version
    // Maximum and current speed are reported as the same value.
    Put<std::uint16_t>(record.formatted, 20, current_mhz);
    Put<std::uint16_t>(record.formatted, 22, current_mhz);
    // 0x41 is bit 6 (socket populated) plus status 1 (enabled) in the low bits.
    record.formatted[24] = populated ? 0x41 : 0x00; // populated, enabled
    record.formatted[25] = 0x01;
    Put<std::uint16_t>(record.formatted, 26, 0xFFFF); // no cache records
    Put<std::uint16_t>(record.formatted, 28, 0xFFFF);
    Put<std::uint16_t>(record.formatted, 30, 0xFFFF);
    record.formatted[35] = populated ? 1 : 0; // cores
    record.formatted[36] = populated ? 1 : 0;
    record.formatted[37] = populated ? 1 : 0;
    Put<std::uint16_t>(record.formatted, 40, 0x0001);
    return record;
}

SmbiosRecord SmbiosMemoryRangeRecord(std::uint64_t start_byte, std::uint64_t end_byte) {
    SmbiosRecord record = Record(SMBIOS_TYPE_MEMORY_ARRAY_MAPPED_ADDRESS, 0x1F, {});
    const std::uint64_t start_kib = start_byte / 1024;
    const std::uint64_t end_kib = end_byte / 1024;
    // The end is the last byte of the range, not one past it: 0 to 0x7FFFFFFF gives 0 and 0x1FFFFF
    // KiB. Testing the end is enough as long as the start is not above it. 0xFFFFFFFF itself is
    // excluded because it marks the use of the extended fields, which otherwise stay zero.
    if (end_kib < 0xFFFFFFFFull) {
        Put<std::uint32_t>(record.formatted, 4, static_cast<std::uint32_t>(start_kib));
        Put<std::uint32_t>(record.formatted, 8, static_cast<std::uint32_t>(end_kib));
    } else {
        Put<std::uint32_t>(record.formatted, 4, 0xFFFFFFFF);
        Put<std::uint32_t>(record.formatted, 8, 0xFFFFFFFF);
        Put<std::uint64_t>(record.formatted, 15, start_byte);
        Put<std::uint64_t>(record.formatted, 23, end_byte);
    }
    Put<std::uint16_t>(record.formatted, 12, 0xFFFF); // no physical memory array record
    record.formatted[14] = 1;
    return record;
}

SmbiosStandIn& SmbiosStandIn::Of(const EFI_SMBIOS_PROTOCOL* protocol) {
    // The cast works because protocol is the first member of Table, so both share one address. It
    // holds only for the protocol embedded in table_, not for a copy of the protocol structure.
    return *reinterpret_cast<const Table*>(protocol)->self;
}

SmbiosStandIn::SmbiosStandIn(dxe::DxeCore& core, std::vector<SmbiosRecord> records)
    : core_(core), records_(std::move(records)) {
    for (std::size_t i = 0; i < records_.size(); ++i) {
        // The handle has to be in place before Bytes() takes its snapshot, since served_ does not
        // follow later changes to records_.
        Put<std::uint16_t>(records_[i].formatted, 2, static_cast<std::uint16_t>(i));
        served_.push_back(records_[i].Bytes());
    }
    table_.self = this;
    table_.protocol.MajorVersion = 3;
    table_.protocol.MinorVersion = 0;
    table_.protocol.Add = [](const EFI_SMBIOS_PROTOCOL*, EFI_HANDLE, EFI_SMBIOS_HANDLE*,
                             EFI_SMBIOS_TABLE_HEADER*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.UpdateString = [](const EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE*, UINTN*, CHAR8*)
                                       EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.Remove = [](const EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE)
                                 EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.GetNext = [](const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* handle,
                                 EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record,
                                 EFI_HANDLE* producer)
                                  EFIAPI { return Of(This).GetNext(handle, type, record, producer); };
    // Installed last, so that the function pointers, self and the served buffers are ready once
    // others can find the protocol.
    MustInstall(core_, &handle_, gEfiSmbiosProtocolGuid, &table_.protocol);
}

SmbiosStandIn::~SmbiosStandIn() {
    core_.UninstallProtocol(handle_, gEfiSmbiosProtocolGuid, &table_.protocol);
}

EFI_STATUS SmbiosStandIn::GetNext(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TYPE* type,
                                  EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
    if (handle == nullptr || record == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Logged before the injected failure, so a failed call is recorded too. The failure is used up
    // by one call and leaves the caller's handle as it was, so the same call can be repeated.
    get_next_calls_.push_back(*handle);
    if (fail_get_next_) {
        fail_get_next_ = false;
        return EFI_DEVICE_ERROR;
    }
    std::size_t next = 0;
    // The reserved handle starts the search at record 0; any other handle resumes just after
    // itself. With four records, handle 1 continues at index 2, and handle 4 is not found.
    if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
        if (*handle >= records_.size()) {
            return EFI_NOT_FOUND;
        }
        next = *handle + 1u;
    }
    for (; next < records_.size(); ++next) {
        // A null type matches any record. The pointer returned refers to memory owned by served_,
        // so it is valid as long as this object lives and must not be freed by the caller.
        if (type == nullptr || records_[next].formatted[0] == *type) {
            *handle = static_cast<EFI_SMBIOS_HANDLE>(next);
            *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(served_[next].data());
            if (producer != nullptr) {
                *producer = nullptr;
            }
            return EFI_SUCCESS;
        }
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    // The handle was reset to the reserved value above, so calling again with it restarts the
    // enumeration from the first record.
    return EFI_NOT_FOUND;
}

std::vector<std::uint8_t> SmbiosStandIn::Dump() const {
    std::vector<std::uint8_t> table;
    for (const auto& bytes : served_) {
        table.insert(table.end(), bytes.begin(), bytes.end());
    }
    SmbiosRecord end = Record(kEndOfTableType, 4, {});
    // The end record takes the next free handle, which equals the number of records because they
    // count from 0.
    Put<std::uint16_t>(end.formatted, 2, static_cast<std::uint16_t>(records_.size()));
    const auto end_bytes = end.Bytes();
    table.insert(table.end(), end_bytes.begin(), end_bytes.end());

    std::vector<std::uint8_t> dump(kTableOffset, 0);
    // Five bytes leave out the literal's terminating zero; the next byte is the checksum.
    std::memcpy(dump.data(), "_SM3_", 5);
    dump[6] = kEntryPointLength;
    dump[7] = 3; // version 3.0.0
    dump[8] = 0;
    dump[9] = 0;
    dump[10] = 1; // entry point revision
    Put<std::uint32_t>(dump, 12, static_cast<std::uint32_t>(table.size()));
    // The table address is an offset from the start of the dump, not a memory address.
    Put<std::uint64_t>(dump, 16, kTableOffset);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kEntryPointLength; ++i) {
        sum = static_cast<std::uint8_t>(sum + dump[i]);
    }
    // Byte 5 was still zero while summing, so this makes the 24 bytes add up to 0 modulo 256: a
    // sum of 0x3C gives 0xC4. A sum of 0 gives 0x100, which the cast turns into 0. Entry point
    // fields therefore have to be set before the loop.
    dump[5] = static_cast<std::uint8_t>(0x100 - sum);
    dump.insert(dump.end(), table.begin(), table.end());
    return dump;
}

} // namespace simvm::devices
