// NV flash images: what the virtual flash holds at boot. The NV firmware volume (its header), the variable
// store (header and variables, each placed after the one before or at a chosen offset, with any state,
// attributes, name and data, and header fields that may disagree with them), the fault-tolerant-write work
// blocks (header, write headers and records, with any state), and raw copies and fills for spare contents.
//
//   flash NAME [size=BYTES] [base=ADDRESS]
//     nv-volume [at=OFFSET] [length=BYTES] [header-length=BYTES] [block=BYTES] [fs=GUID] [signature=TEXT]
//     store auth|normal [at=OFFSET] [size=BYTES] [format=BYTE] [state=BYTE] [signature=GUID]
//     variable NAME GUID [state=BYTE] [attributes=BITS] [at=OFFSET] [data=HEX] [name-size=N] [data-size=N]
//              [start=N] [count=N] [pubkey=N]
//     working-block [at=OFFSET] [size=BYTES] [state=BYTE] [signature=GUID|old] [queue-size=N] [crc=N]
//     write [state=BYTE] [caller=GUID] [count=N] [private-size=N]
//     record [state=BYTE] [lba=N] [offset=N] [length=N] [relative=N] [private=HEX]
//     copy FROM LENGTH TO      fill AT LENGTH BYTE      (applied last, in order)
#pragma once

#include "Base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fvbuild {

struct NvVariablePlan {
    int line = 0;
    std::u16string name;
    GUID vendor{};
    std::uint8_t state = 0x3F;
    std::uint32_t attributes = 0x7;
    std::optional<std::uint64_t> at; // offset in the image
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> name_size; // header fields that disagree with the name and data
    std::optional<std::uint32_t> data_size;
    std::uint16_t start = 0x55AA;
    std::uint64_t monotonic_count = 0;
    std::uint32_t pubkey_index = 0;
};

struct NvStorePlan {
    int line = 0;
    bool authenticated = true;
    std::optional<std::uint64_t> at;
    std::optional<std::uint32_t> size;
    std::uint8_t format = 0x5A;
    std::uint8_t state = 0xFE;
    std::optional<GUID> signature;
    std::vector<NvVariablePlan> variables;
};

struct NvVolumePlan {
    int line = 0;
    std::uint64_t at = 0;
    std::optional<std::uint64_t> length;
    std::uint16_t header_length = 0x48;
    std::uint32_t block_size = 0x1000;
    std::optional<GUID> file_system;
    std::string signature = "_FVH";
};

struct FtwRecordPlan {
    int line = 0;
    std::uint8_t state = 0xF8;
    std::uint64_t lba = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::int64_t relative_offset = 0;
    std::vector<std::uint8_t> private_data;
};

struct FtwWritePlan {
    int line = 0;
    std::uint8_t state = 0xF8;
    GUID caller{};
    std::optional<std::uint64_t> count; // default: the records that follow
    std::uint64_t private_size = 0;
    std::vector<FtwRecordPlan> records;
};

struct WorkingBlockPlan {
    int line = 0;
    std::uint64_t at = 0x41000;
    std::uint64_t size = 0x1000;
    std::uint8_t state = 0xFE;
    bool old_signature = false;
    std::optional<GUID> signature;
    std::optional<std::uint64_t> queue_size;
    std::optional<std::uint32_t> crc;
    std::vector<FtwWritePlan> writes;
};

struct FlashEdit {
    int line = 0;
    bool copy = true; // copy FROM LENGTH TO, or fill AT LENGTH BYTE
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    std::uint64_t to = 0;
    std::uint8_t byte = 0xFF;
};

struct FlashPlan {
    int line = 0;
    std::string name;
    std::uint64_t size = 0x84000;
    std::uint64_t base = 0;
    std::vector<NvVolumePlan> volumes;
    std::vector<NvStorePlan> stores;
    std::vector<WorkingBlockPlan> working_blocks;
    std::vector<FlashEdit> edits;
};

} // namespace fvbuild
