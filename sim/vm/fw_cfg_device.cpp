/*
 * Emulates the configuration device as a map from 16-bit keys to byte vectors, read through one
 * shared cursor of selected key and offset. The guest moves that cursor by writing the selector
 * port or through a DMA record, and both the data port and DMA take their bytes from NextByte.
 * Port selections, byte reads and DMA records go into a trace, which the counters at the end scan.
 * Files are ordinary items with consecutive keys, and the directory item is built again as they
 * are added.
 */
#include "fw_cfg_device.h"

#include <algorithm>
#include <cstring>

namespace simvm {

namespace {

// Widening each byte before its shift keeps a top byte of 0x80 or more out of the sign bit of int.
std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Items hold raw bytes in the order the guest reads them, so these numbers go least significant
// byte first: 0x3 becomes 03 00 00 00.
std::vector<std::uint8_t> Le32Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

} // namespace

FwCfgDevice::FwCfgDevice() {
    SetSignature(0x554D4551); // "QEMU" in byte order
    SetRevision(0x3);         // traditional interface and DMA
    RebuildDirectory();
}

void FwCfgDevice::SetItem(std::uint16_t key, std::vector<std::uint8_t> data) {
    items_[key] = std::move(data);
}

void FwCfgDevice::SetSignature(std::uint32_t signature) {
    items_[kSignatureItem] = Le32Bytes(signature);
}

void FwCfgDevice::SetRevision(std::uint32_t revision) {
    items_[kRevisionItem] = Le32Bytes(revision);
}

std::uint16_t FwCfgDevice::AddFile(const std::string& name, std::vector<std::uint8_t> data) {
    const std::uint16_t key = next_file_key_++;
    items_[key] = std::move(data);
    files_.emplace_back(name, key);
    // A raw directory stays as it was given: a file added later gets its key and data but no entry
    // in it.
    if (!raw_directory_) {
        RebuildDirectory();
    }
    return key;
}

void FwCfgDevice::SetRawDirectory(std::vector<std::uint8_t> bytes) {
    raw_directory_ = true;
    items_[kFileDirectoryItem] = std::move(bytes);
}

void FwCfgDevice::RebuildDirectory() {
    // Big-endian count, then 64-byte entries: size, select, reserved, 56-byte name.
    std::vector<std::uint8_t> dir(4 + files_.size() * 64, 0);
    PutBe32(dir.data(), static_cast<std::uint32_t>(files_.size()));
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // Entry i starts at 4 + i * 64, so the second file's entry is at byte 68 and its key at
        // bytes 72 and 73.
        std::uint8_t* entry = dir.data() + 4 + i * 64;
        const auto& [name, key] = files_[i];
        PutBe32(entry, static_cast<std::uint32_t>(items_[key].size()));
        entry[4] = static_cast<std::uint8_t>(key >> 8);
        entry[5] = static_cast<std::uint8_t>(key);
        // Longer names are cut at 56 bytes; shorter ones are padded by the zeros the vector
        // started with.
        std::memcpy(entry + 8, name.data(), std::min<std::size_t>(name.size(), 56));
    }
    items_[kFileDirectoryItem] = std::move(dir);
}

void FwCfgDevice::SetSharedMemoryPredicate(std::function<bool(std::uint64_t, std::uint64_t)> is_shared) {
    is_shared_ = std::move(is_shared);
}

std::uint8_t FwCfgDevice::NextByte() {
    auto it = items_.find(selected_);
    if (it == items_.end() || offset_ >= it->second.size()) {
        return 0; // reads past the end of an item give zeros
    }
    return it->second[offset_++];
}

std::uint32_t FwCfgDevice::PortRead(std::uint16_t port, unsigned width) {
    // The read is traced even when the item is used up. Other ports and widths read as zero and
    // leave the cursor alone.
    if (port == kDataPort && width == 1) {
        trace_.push_back({TraceEntry::Kind::DataRead, selected_, 0, 0, 1});
        return NextByte();
    }
    return 0;
}

void FwCfgDevice::PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
    if (port == kSelectorPort && width == 2) {
        // Selecting also rewinds, so selecting the same key again reads the item from its first
        // byte.
        selected_ = static_cast<std::uint16_t>(value);
        offset_ = 0;
        trace_.push_back({TraceEntry::Kind::Select, selected_});
        return;
    }
    // The DMA address registers take big-endian values: the guest's 32-bit OUT carries the bytes in
    // memory order, so the number the guest meant is the byte-swapped value.
    if (port == kDmaHighPort && width == 4) {
        dma_high_ = __builtin_bswap32(value);
        return;
    }
    if (port == kDmaLowPort && width == 4) {
        const std::uint64_t address = (std::uint64_t{dma_high_} << 32) | __builtin_bswap32(value);
        // Writing the low half starts the transfer, so the guest has to write the high half first.
        // Clearing it here makes a later write of the low half alone address memory below 4 GiB.
        dma_high_ = 0;
        RunDma(address);
    }
}

// Runs one 16-byte record: control at 0, length at 4, data address at 8. The outcome goes back
// into the control word, zero for done or the error bit for refused.
void FwCfgDevice::RunDma(std::uint64_t record_address) {
    auto* record = reinterpret_cast<std::uint8_t*>(record_address);
    const std::uint32_t control = Be32(record);
    const std::uint32_t length = Be32(record + 4);
    const std::uint64_t data_address = (std::uint64_t{Be32(record + 8)} << 32) | Be32(record + 12);

    // The entry is made before the record's own select bit takes effect, so it names the item
    // selected until then.
    TraceEntry entry{TraceEntry::Kind::Dma, selected_, record_address, data_address, length};
    if (is_shared_) {
        entry.record_shared = is_shared_(record_address, 16);
        entry.data_shared = length == 0 || is_shared_(data_address, length);
    }
    trace_.push_back(entry);

    if (dma_fault_ == DmaFault::NeverComplete) {
        return; // the record keeps its control word: the transfer looks busy for ever
    }
    if (dma_fault_ == DmaFault::ErrorBit || !entry.record_shared) {
        PutBe32(record, kControlError);
        return;
    }
    // Selecting comes before reading, so one record can do both: control 0x0019000A picks item
    // 0x19 and copies from its start. The selection stays even if the read is then refused.
    if (control & kControlSelect) {
        selected_ = static_cast<std::uint16_t>(control >> 16);
        offset_ = 0;
    }
    if (control & kControlRead) {
        if (!entry.data_shared) {
            PutBe32(record, kControlError);
            return;
        }
        auto* data = reinterpret_cast<std::uint8_t*>(data_address);
        for (std::uint32_t i = 0; i < length; ++i) {
            data[i] = NextByte();
        }
    } else if (control & kControlSkip) {
        for (std::uint32_t i = 0; i < length; ++i) {
            (void)NextByte();
        }
    } else if (control != 0 && !(control & kControlSelect)) {
        PutBe32(record, kControlError); // writes to the device are not offered
        return;
    }
    // Cleared last, once the data is in place, because this word tells the guest that the transfer
    // is over.
    PutBe32(record, 0);
}

// A selection made by a DMA record's select bit is not counted here; the trace holds it as a Dma
// entry.
std::size_t FwCfgDevice::SelectCount() const {
    std::size_t n = 0;
    for (const auto& e : trace_) {
        n += e.kind == TraceEntry::Kind::Select;
    }
    return n;
}

std::size_t FwCfgDevice::DataReadCount() const {
    std::size_t n = 0;
    for (const auto& e : trace_) {
        n += e.kind == TraceEntry::Kind::DataRead;
    }
    return n;
}

std::size_t FwCfgDevice::DmaCount() const {
    std::size_t n = 0;
    for (const auto& e : trace_) {
        n += e.kind == TraceEntry::Kind::Dma;
    }
    return n;
}

} // namespace simvm
