/*
 * Keeps trace words in a ring whose storage is either the block's own RAM or a buffer in system
 * memory; word_at() and put_word() hide which one. Framed words enter through store() and leave
 * through contents() or the read-data register. The ring is described by writeIndex_ and stored_,
 * both in words, while the pointer registers are in bytes. The sink's size is 0 until a register
 * write sets it, so code must rule out 0 before taking an index modulo the size.
 */
#include "tmc_block.h"

#include <cstdio>

namespace codecsim {

TmcBlock::TmcBlock(Machine& machine, Kind kind)
    : CoresightComponent(machine, kind == Kind::OnChipBuffer ? "tmc-buffer" : "tmc-sink",
                         kind == Kind::OnChipBuffer ? TMC_BUFFER_BASE : TMC_SINK_BASE),
      kind_(kind) {
    // The member initialisers leave ram_ empty and the size 0; this call gives the on-chip buffer
    // its words, and it needs kind_ to be set already.
    on_component_reset();
}

bool TmcBlock::usable() {
    if (sizeWords_ == 0) {
        return false;
    }
    if (kind_ == Kind::OnChipBuffer) {
        return true;
    }
    // The product is taken in 64 bits because 0x40000000 words times 4 would be 0 in 32 bits.
    if (!machine().memory().is_backed(bufferAddress_, uint64_t{sizeWords_} * 4)) {
        char text[96];
        std::snprintf(text, sizeof text, "sink buffer 0x%08x of %u words is not in memory", bufferAddress_,
                      sizeWords_);
        violations_.emplace_back(text);
        return false;
    }
    return true;
}

uint32_t TmcBlock::word_at(uint32_t index) {
    if (kind_ == Kind::OnChipBuffer) {
        return ram_[index];
    }
    const uint32_t address = bufferAddress_ + index * 4;
    // A sink word outside backed memory reads as 0, so the read paths need no usable() check.
    return machine().memory().is_backed(address, 4) ? machine().read32(address) : 0;
}

void TmcBlock::put_word(uint32_t index, uint32_t value) {
    if (kind_ == Kind::OnChipBuffer) {
        ram_[index] = value;
    } else {
        machine().write32(bufferAddress_ + index * 4, value);
    }
}

void TmcBlock::store(const std::vector<uint32_t>& words) {
    if (!capturing() || !usable()) {
        return;
    }
    for (uint32_t word : words) {
        // Only hardware FIFO mode refuses words when full. In other modes the write index moves on
        // over the oldest word while stored_ stays at the size.
        if (stored_ == sizeWords_ && mode_ == TMC_MODE_HARDWARE_FIFO) {
            ++lost_;
            continue;
        }
        put_word(writeIndex_, word);
        writeIndex_ = (writeIndex_ + 1) % sizeWords_;
        if (stored_ < sizeWords_) {
            ++stored_;
        }
    }
}

std::vector<uint32_t> TmcBlock::contents() {
    std::vector<uint32_t> words;
    if (sizeWords_ == 0) {
        return words;
    }
    // With 1024 words and a write index of 10, a full ring starts at 10, the next word to be
    // overwritten; with 10 words stored it starts at 0.
    const uint32_t oldest = (writeIndex_ + sizeWords_ - stored_) % sizeWords_;
    for (uint32_t i = 0; i < stored_; ++i) {
        words.push_back(word_at((oldest + i) % sizeWords_));
    }
    return words;
}

uint32_t TmcBlock::on_register_read(uint32_t offset) {
    switch (offset) {
    case TMC_RAM_SIZE:
        return sizeWords_;
    case TMC_READ_DATA: {
        if (sizeWords_ == 0) {
            return 0;
        }
        // Reading moves only the read pointer; the stored words stay and can be read again.
        const uint32_t value = word_at((readPointer_ / 4) % sizeWords_);
        readPointer_ = (readPointer_ + 4) % (sizeWords_ * 4);
        return value;
    }
    case TMC_READ_POINTER:
        return readPointer_;
    case TMC_WRITE_POINTER:
        return writeIndex_ * 4;
    case TMC_CAPTURE:
        return capture_;
    case TMC_MODE:
        return mode_;
    case TMC_AXI_CONTROL:
        return axi_;
    case TMC_BUFFER_ADDRESS:
        return bufferAddress_;
    case TMC_FORMATTER:
        return formatter_;
    default:
        return 0;
    }
}

void TmcBlock::on_register_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case TMC_RAM_SIZE:
        // The on-chip size is fixed to match ram_, so a write to it is ignored. A new sink size
        // empties the ring.
        if (kind_ == Kind::SystemMemorySink) {
            sizeWords_ = value;
            writeIndex_ = 0;
            stored_ = 0;
        }
        break;
    case TMC_READ_POINTER:
        readPointer_ = value & ~3u;
        break;
    case TMC_CAPTURE:
        capture_ = value & 1u;
        break;
    case TMC_MODE:
        mode_ = value & 3u;
        break;
    case TMC_AXI_CONTROL:
        axi_ = value;
        break;
    case TMC_BUFFER_ADDRESS:
        bufferAddress_ = value;
        writeIndex_ = 0;
        stored_ = 0;
        break;
    case TMC_FORMATTER:
        formatter_ = value;
        if ((value & TMC_FLUSH) != 0) {
            // The flush bit reads back as set until this completion clears it.
            complete(TMC_FLUSH_NS, [this] { formatter_ &= ~TMC_FLUSH; });
        }
        break;
    default:
        break;
    }
}

void TmcBlock::on_component_reset() {
    sizeWords_ = kind_ == Kind::OnChipBuffer ? TMC_BUFFER_WORDS : 0;
    ram_.assign(kind_ == Kind::OnChipBuffer ? TMC_BUFFER_WORDS : 0, 0);
    readPointer_ = 0;
    writeIndex_ = 0;
    stored_ = 0;
    capture_ = 0;
    mode_ = 0;
    axi_ = 0;
    bufferAddress_ = 0;
    formatter_ = 0;
    lost_ = 0;
    violations_.clear();
}

} // namespace codecsim
