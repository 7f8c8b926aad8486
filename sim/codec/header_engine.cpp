/*
 * Simulates a bitstream header parser that firmware drives through a command FIFO and a result
 * FIFO. A load latches the window, offset, mode and count, after which queued commands run in
 * order, pull bits through next_bit and return words. Handlers are chosen by the command's top
 * byte and see the engine through Reader, whose read errors stick until the next load or reset.
 * Words pass through a pending queue into the bounded result FIFO, and pump starts no further
 * command while words are pending or a long command is unfinished. Long commands deliver their
 * words and status bit after a simulated delay.
 */
#include "header_engine.h"

#include <cstdio>
#include <cstring>

#include "core_register_block.h"
#include "h265_header_commands.h"
#include "vpx_header_commands.h"

namespace codecsim {

namespace {

constexpr uint32_t kCommandFifo = 0x800;
constexpr uint32_t kResultFifo = 0x804;
constexpr uint32_t kWeightParameters = 0x80C;
// Mode, offset and count are merely stored when written; load() picks them up, so a later write
// has no effect on the reader until the next load.
constexpr uint32_t kMode = 0x814;
constexpr uint32_t kOffset = 0x818;
constexpr uint32_t kCount = 0x81C;
constexpr uint32_t kLoad = 0x824;
constexpr uint32_t kStop = 0x82C;
constexpr uint32_t kBitsRbsp = 0x830;
constexpr uint32_t kBitsRemoved = 0x834;
constexpr uint32_t kFifoStatus = 0x874;
// Makes next_bit and more_rbsp_data drop the byte 3 that follows two zero bytes.
constexpr uint32_t kModeRemoveEpb = 1u << 10;
// Consulted by more_rbsp_data alone, where a start-code prefix then ends the data; plain reads do
// not stop there.
constexpr uint32_t kModeFraming = 1u << 11;
// Compared with bits 4 to 7 of the window id when the reader is loaded.
constexpr uint32_t kProtectedAttribute = 8;
constexpr uint32_t kScalingWindow = 0x10;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

} // namespace

// --- Reader as the handlers see it ------------------------------------------------------------------------

uint32_t HeaderEngine::Reader::bits(uint32_t n) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n && i < 32; ++i) {
        uint32_t bit = 0;
        if (!engine_.next_bit(bit)) {
            raise(CCE_ERROR_PAST_END);
            return 0;
        }
        value = value << 1 | bit;
    }
    return value;
}

// Exp-Golomb: counts zeros up to the first 1, then reads that many suffix bits. For 00101 there
// are two zeros and the suffix 01, so the result is 4 - 1 + 1 = 4.
uint32_t HeaderEngine::Reader::ue() {
    uint32_t zeros = 0;
    for (;;) {
        uint32_t bit = 0;
        if (!engine_.next_bit(bit)) {
            raise(CCE_ERROR_PAST_END);
            return 0;
        }
        if (bit != 0) {
            break;
        }
        // With at most 31 zeros the largest result is 2^32 - 2, which still fits 32 bits; a 32nd
        // zero is an error.
        if (++zeros > 31) {
            raise(CCE_ERROR_EXP_GOLOMB);
            return 0;
        }
    }
    const uint32_t suffix = bits(zeros);
    if (failed()) {
        return 0;
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
}

// Odd codes map to positive values and even ones to negative: 1, 2, 3, 4 become 1, -1, 2, -2.
// After a failed read ue() returns 0, and so does this.
int32_t HeaderEngine::Reader::se() {
    const uint32_t code = ue();
    const uint64_t magnitude = (uint64_t{code} + 1) / 2;
    return (code & 1u) != 0 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
}

bool HeaderEngine::Reader::failed() const {
    return engine_.read_error_;
}

uint32_t HeaderEngine::Reader::bit_position() const {
    return engine_.bit_position();
}

// Counts raw bytes, including any that will be dropped as emulation prevention. A partly read byte
// still counts whole, because the position moves on after its eighth bit.
uint32_t HeaderEngine::Reader::remaining_bytes() const {
    return engine_.available_ > engine_.position_ ? engine_.available_ - engine_.position_ : 0;
}

std::optional<Window> HeaderEngine::Reader::output_window() const {
    return engine_.core_.windows(WindowGroupId::Reader).last();
}

bool HeaderEngine::Reader::write_output(uint32_t offset, const uint8_t* bytes, uint32_t length) {
    const std::optional<Window> window = output_window();
    // The sum is taken in 64 bits so that a large offset cannot wrap around and pass the size
    // test. The backing is checked too, since the pointer is dereferenced without a test below.
    if (!window || window->absent() || uint64_t{offset} + length > window->size ||
        !engine_.machine().memory().is_backed(window->base + offset, length)) {
        engine_.violation("header engine output of " + std::to_string(length) + " bytes at offset " +
                          Hex(offset) + " is outside the reader window");
        return false;
    }
    std::memcpy(*engine_.machine().memory().pointer(window->base + offset), bytes, length);
    return true;
}

// Shares the store that register writes fill, so a handler can leave a value which the firmware
// then reads at that offset, unless on_read treats the offset specially.
void HeaderEngine::Reader::set_word(uint32_t offset, uint32_t value) {
    engine_.words_[offset] = value;
}

uint32_t HeaderEngine::Reader::word(uint32_t offset) const {
    auto it = engine_.words_.find(offset);
    return it == engine_.words_.end() ? 0 : it->second;
}

// Like write_output, but the window is chosen by id instead of being the last one in the reader
// group.
bool HeaderEngine::Reader::write_window(uint32_t id, uint32_t offset, const uint8_t* bytes, uint32_t length) {
    const std::optional<Window> window = engine_.core_.windows(WindowGroupId::Reader).find(id);
    if (!window || window->absent() || uint64_t{offset} + length > window->size ||
        !engine_.machine().memory().is_backed(window->base + offset, length)) {
        engine_.violation("header engine copy of " + std::to_string(length) + " bytes at offset " + Hex(offset) +
                          " is outside window " + Hex(id));
        return false;
    }
    // A zero length still has to pass the range test above, but copies nothing, so bytes may then
    // be null.
    if (length != 0) {
        std::memcpy(*engine_.machine().memory().pointer(window->base + offset), bytes, length);
    }
    return true;
}

uint32_t HeaderEngine::Reader::weight_parameters() const {
    auto it = engine_.words_.find(kWeightParameters);
    return it == engine_.words_.end() ? 0 : it->second;
}

void HeaderEngine::Reader::violation(const std::string& text) {
    engine_.violation(text);
}

// Past-end and Exp-Golomb errors block further reads, while others, such as an unknown command,
// leave the reader usable. run() adds its record before calling a handler, so the last record
// belongs to the command that failed.
void HeaderEngine::Reader::raise(uint32_t errors) {
    if ((errors & CCE_ERROR_PAST_END) != 0) {
        engine_.read_error_ = true;
    }
    if ((errors & CCE_ERROR_EXP_GOLOMB) != 0) {
        engine_.read_error_ = true;
    }
    engine_.core_.raise_cce(errors);
    if (!engine_.records_.empty()) {
        engine_.records_.back().errors |= errors;
    }
}

// --- The standard commands ---------------------------------------------------------------------------------

namespace {

using Outcome = HeaderEngine::Outcome;
using Reader = HeaderEngine::Reader;

// One list-modification or marking operation word.
uint32_t OperationWord(uint32_t code, uint32_t value) {
    return (code & 7u) << 26 | (value & 0x3FFFFFFu);
}
constexpr uint32_t kEndWord = 1u << 30;
constexpr uint32_t kFailWord = 1u << 31;

// Emits one word per operation and closes with an end or a fail word. A clear leading flag gives
// just the end word, 0x4C000000. Words already emitted stay in front of a fail word.
Outcome ListModification(Reader& reader, uint32_t command) {
    const uint32_t limit = (command >> 8) & 0xFFu;
    Outcome outcome;
    if (reader.bits(1) == 0) {
        outcome.words.push_back(kEndWord | OperationWord(3, 0));
        return outcome;
    }
    for (uint32_t operations = 0;; ++operations) {
        const uint32_t code = reader.ue();
        if (reader.failed()) {
            outcome.words.push_back(kFailWord);
            return outcome;
        }
        if (code == 3) {
            outcome.words.push_back(kEndWord | OperationWord(3, 0));
            return outcome;
        }
        // The end code is tested first, so a limit of 2 accepts two operations followed by the end
        // code and fails on a third operation.
        if (code > 5 || operations >= limit) {
            outcome.words.push_back(kFailWord);
            return outcome;
        }
        // If this value cannot be read, a word with value 0 is added; the next pass then sees the
        // error and closes the list with the fail word.
        outcome.words.push_back(OperationWord(code, reader.ue()));
    }
}

// Same scheme and limit field as ListModification, but code 0 ends the list and the end word
// carries no code.
Outcome Marking(Reader& reader, uint32_t command) {
    const uint32_t limit = (command >> 8) & 0xFFu;
    Outcome outcome;
    if (reader.bits(1) == 0) {
        outcome.words.push_back(kEndWord);
        return outcome;
    }
    for (uint32_t operations = 0;; ++operations) {
        const uint32_t code = reader.ue();
        if (reader.failed()) {
            outcome.words.push_back(kFailWord);
            return outcome;
        }
        if (code == 0) {
            outcome.words.push_back(kEndWord);
            return outcome;
        }
        if (code > 7 || operations >= limit) {
            outcome.words.push_back(kFailWord);
            return outcome;
        }
        switch (code) {
        case 1:
        case 2:
        case 4:
        case 6:
            outcome.words.push_back(OperationWord(code, reader.ue()));
            break;
        // Carries two values, so it yields two words with the same code: values 2 and 7 give
        // 0x0C000002 and 0x0C000007. They count as one operation against the limit.
        case 3:
            outcome.words.push_back(OperationWord(code, reader.ue()));
            outcome.words.push_back(OperationWord(code, reader.ue()));
            break;
        default: // 5 and the reserved 7 carry no value
            outcome.words.push_back(OperationWord(code, 0));
            break;
        }
    }
}

// Parses prediction weights into a byte table, writes it to the output window and returns four
// summary words. Bit 0 of the parameter register limits it to one list, bit 2 enables chroma
// provided command bits 16 and 17 are not both 0, and bits 12 and up give the output offset.
Outcome WeightTable(Reader& reader, uint32_t command) {
    const uint32_t parameters = reader.weight_parameters();
    const bool pSlice = (parameters & 1u) != 0;
    const bool chroma = (parameters & 4u) != 0 && ((command >> 16) & 3u) != 0;
    const uint32_t start = reader.bit_position();
    const uint32_t lists[2] = {command & 0xFFu, (command >> 8) & 0xFFu};
    const uint32_t lumaDenom = reader.ue();
    const uint32_t chromaDenom = chroma ? reader.ue() : 0;
    std::vector<uint8_t> table;
    auto put = [&table](int32_t value) {
        // Stores 16 bits, low byte first, so -1 becomes FF FF.
        const auto half = static_cast<uint16_t>(static_cast<int16_t>(value));
        table.push_back(static_cast<uint8_t>(half & 0xFF));
        table.push_back(static_cast<uint8_t>(half >> 8));
    };
    uint32_t entries[2] = {};
    for (uint32_t list = 0; list < (pSlice ? 1u : 2u); ++list) {
        // The command holds the entry count minus one. From 32 upwards the list is skipped:
        // nothing is read for it and its count is reported as 0.
        if (lists[list] >= 32) {
            continue;
        }
        entries[list] = lists[list] + 1;
        for (uint32_t i = 0; i < entries[list] && !reader.failed(); ++i) {
            // Defaults for an entry whose flag is clear: a weight of one at the given denominator
            // and offset 0, so a denominator of 5 gives 32. The mask keeps the shift below 32
            // whatever the stream holds.
            int32_t luma[2] = {1 << (lumaDenom & 31u), 0};
            int32_t cb[2] = {1 << (chromaDenom & 31u), 0};
            int32_t cr[2] = {cb[0], 0};
            if (reader.bits(1) != 0) {
                luma[0] = reader.se();
                luma[1] = reader.se();
            }
            if (chroma && reader.bits(1) != 0) {
                cb[0] = reader.se();
                cb[1] = reader.se();
                cr[0] = reader.se();
                cr[1] = reader.se();
            }
            // Six values are stored even without chroma, so every entry takes 12 bytes and the
            // firmware can index the table by entry.
            for (int32_t value : {luma[0], luma[1], cb[0], cb[1], cr[0], cr[1]}) {
                put(value);
            }
        }
    }
    Outcome outcome;
    outcome.completionBit = CCE_STATUS_WEIGHTS;
    outcome.delayNs = HeaderEngine::WEIGHT_DELAY_NS;
    // After a read error the table is not written, though the summary words are still returned.
    if (!reader.failed()) {
        (void)reader.write_output(parameters >> 12, table.data(), static_cast<uint32_t>(table.size()));
    }
    // Two entries in list 0 with denominators 5 and 4 make the first word 0x00040502. The others
    // are the entry count of list 1, the table size in bytes and the number of bits consumed.
    outcome.words = {entries[0] | (lumaDenom & 0xFFu) << 8 | (chromaDenom & 0xFFu) << 16, entries[1],
                     static_cast<uint32_t>(table.size()), reader.bit_position() - start};
    return outcome;
}

Outcome ScalingLists(Reader& reader, uint32_t command) {
    const bool eightByEight = (command & 4u) != 0;
    const uint32_t chromaFormat = command & 3u;
    // Six 16-entry lists, plus two 64-entry lists when bit 2 is set, or six of them if the chroma
    // format is 3.
    const uint32_t count = 6 + (eightByEight ? (chromaFormat == 3 ? 6u : 2u) : 0u);
    Outcome outcome;
    outcome.completionBit = CCE_STATUS_LONG_DONE;
    const std::optional<Window> window = reader.output_window();
    if (!window || window->id != kScalingWindow) {
        reader.violation("scaling lists parsed without the scaling-list window 0x10");
        outcome.words.push_back(0xFFFFFFFFu);
        return outcome;
    }
    // Bit i says that list i was present in the stream, and bit i + 12 that it asks for the
    // default list.
    uint32_t mask = 0;
    uint32_t offset = 0;
    const uint32_t start = reader.bit_position();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = i < 6 ? 16 : 64;
        if (reader.bits(1) != 0) {
            mask |= 1u << i;
            uint8_t list[64] = {};
            int32_t last = 8;
            int32_t next = 8;
            for (uint32_t j = 0; j < size; ++j) {
                if (next != 0) {
                    // Adding 256 before the remainder keeps the sum from going negative for deltas
                    // down to -128: 8 - 128 + 256 = 136.
                    next = (last + reader.se() + 256) % 256;
                    if (j == 0 && next == 0) {
                        mask |= 1u << (i + 12);
                        break;
                    }
                }
                // Once next is 0 no more deltas are read and the last value fills the rest. Deltas
                // 2 and -10 give next = 10, then 0, so every entry is 10.
                list[j] = static_cast<uint8_t>(next == 0 ? last : next);
                last = list[j];
            }
            // A default list is flagged in the mask but not written, and a list cut short by a
            // read error is not written either.
            if ((mask & (1u << (i + 12))) == 0 && !reader.failed()) {
                (void)reader.write_output(offset, list, size);
            }
        }
        // Advances for absent and default lists as well, so every list has a fixed place: list 6
        // starts at 96 and list 7 at 160.
        offset += size;
        if (reader.failed()) {
            outcome.words.push_back(0xFFFFFFFFu);
            return outcome;
        }
    }
    outcome.words.push_back(mask);
    // Whole bytes are counted before scaling, so 15 bits are charged as one byte.
    outcome.delayNs = (reader.bit_position() - start) / 8 * HeaderEngine::LONG_PER_BYTE_NS;
    return outcome;
}

} // namespace

// --- Engine
// -------------------------------------------------------------------------------------------------

HeaderEngine::HeaderEngine(Machine& machine, CoreRegisterBlock& core)
    : LoggedDevice(machine, core.name() + ".cce", core.base(), core.size(), false), core_(core) {
    // The low byte of the command is the number of bits to read.
    auto read = [](Reader& reader, uint32_t command) { return Outcome{{reader.bits(command & 0xFFu)}}; };
    add_command(0x00, read);
    add_command(0x01, [](Reader& reader, uint32_t) { return Outcome{{reader.ue()}}; });
    add_command(0x02, [](Reader& reader, uint32_t) { return Outcome{{static_cast<uint32_t>(reader.se())}}; });
    add_command(0x08, [this](Reader&, uint32_t) { return Outcome{{more_rbsp_data() ? 1u : 0u}}; });
    add_command(0x0E, [](Reader& reader, uint32_t command) {
        // One top byte serves both syntaxes: a low byte of 1 selects marking, anything else list
        // modification.
        return (command & 0xFFu) == 1 ? Marking(reader, command) : ListModification(reader, command);
    });
    add_command(0x0F, WeightTable);
    add_command(0x1D, ScalingLists);
    AddH265HeaderCommands(*this);
    AddVpxHeaderCommands(*this);
}

// Replaces a handler already set for that top byte. Entries for 0x03, 0x04, 0x06 and 0x07 would
// not be reached, because run() handles those itself.
void HeaderEngine::add_command(uint8_t topByte, Handler handler) {
    handlers_[topByte] = std::move(handler);
}

void HeaderEngine::violation(const std::string& text) {
    core_.add_violation("header engine: " + text);
}

// The index wraps inside the window: start 0xF0 plus index 0x20 in a window of 0x100 bytes reads
// offset 0x10. The size must not be 0, which load() ensures before setting loaded_. An address
// without backing reads as 0.
uint8_t HeaderEngine::byte_at(uint32_t index) const {
    const uint32_t address = window_.base + static_cast<uint32_t>((uint64_t{start_} + index) % window_.size);
    const std::optional<void*> pointer = const_cast<HeaderEngine*>(this)->machine().memory().pointer(address);
    return pointer ? *static_cast<const uint8_t*>(*pointer) : 0;
}

bool HeaderEngine::next_bit(uint32_t& bit) {
    if (!loaded_ || read_error_) {
        read_error_ = true;
        return false;
    }
    // Checked at a byte boundary alone, so 00 00 03 01 is delivered as 00 00 01. The end test
    // comes after it because the dropped byte may be the last one available.
    if (bit_ == 0 && (mode_ & kModeRemoveEpb) != 0 && zeros_ >= 2 && position_ < available_ &&
        byte_at(position_) == 3) {
        ++position_;
        ++removed_;
        zeros_ = 0;
    }
    if (position_ >= available_) {
        read_error_ = true;
        return false;
    }
    const uint8_t byte = byte_at(position_);
    bit = (byte >> (7 - bit_)) & 1u;
    ++rbsp_bits_;
    if (++bit_ == 8) {
        bit_ = 0;
        ++position_;
        // The run of zeros is updated once a whole byte has been consumed, which is what the check
        // at the next byte boundary needs.
        zeros_ = byte == 0 ? zeros_ + 1 : 0;
    }
    return true;
}

// Works on a copy of the remaining payload and leaves the reader where it is. It answers whether
// any bit lies before the stop bit, the last 1 in the data.
bool HeaderEngine::more_rbsp_data() const {
    if (!loaded_) {
        return false;
    }
    // The RBSP ends at the next start-code prefix (framing) or at the count.
    std::vector<uint8_t> rbsp;
    uint32_t zeros = zeros_;
    for (uint32_t i = position_; i < available_; ++i) {
        const uint8_t byte = byte_at(i);
        // Two zero bytes followed by 0 or 1 end the data.
        if ((mode_ & kModeFraming) != 0 && i + 2 < available_ && byte == 0 && byte_at(i + 1) == 0 &&
            byte_at(i + 2) <= 1) {
            break;
        }
        if ((mode_ & kModeRemoveEpb) != 0 && zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    if (!rbsp.empty()) {
        // Clears the bits already read, so they cannot be taken for the stop bit: with three bits
        // consumed the mask is 0x1F.
        rbsp[0] &= static_cast<uint8_t>(0xFFu >> bit_);
    }
    while (!rbsp.empty() && rbsp.back() == 0) {
        rbsp.pop_back();
    }
    if (rbsp.empty()) {
        return false;
    }
    const uint8_t last = rbsp.back();
    // Numbers bits from the top of the first byte. A single byte 0x90 has its lowest 1 at bit 4,
    // so the stop bit is 7 - 4 = 3, and data remains while fewer than three bits have been read.
    const uint32_t stopBit = static_cast<uint32_t>(rbsp.size() - 1) * 8 + (7 - __builtin_ctz(last));
    return bit_ < stopBit;
}

HeaderEngine::Outcome HeaderEngine::search() {
    Outcome outcome;
    outcome.completionBit = CCE_STATUS_SEARCH_DONE;
    if (!loaded_) {
        read_error_ = true;
        core_.raise_cce(CCE_ERROR_PAST_END);
        outcome.words.push_back(1u << 31);
        return outcome;
    }
    // The search is byte-aligned, so a partly read byte is skipped.
    uint32_t from = position_ + (bit_ != 0 ? 1 : 0);
    const uint32_t begin = from;
    for (; from + 2 < available_; ++from) {
        if (byte_at(from) == 0 && byte_at(from + 1) == 0 && byte_at(from + 2) == 1) {
            break;
        }
    }
    const uint32_t scanned = (from + 2 < available_ ? from + 3 : available_) - position_;
    outcome.delayNs = LONG_BASE_NS + uint64_t{scanned} * LONG_PER_BYTE_NS;
    // Raw bytes are counted, less the bits of the current byte that next_bit has already counted.
    rbsp_bits_ += scanned * 8 - bit_;
    bit_ = 0;
    zeros_ = 0;
    if (from + 2 >= available_) {
        position_ = available_;
        core_.raise_cce(CCE_ERROR_PAST_END);
        outcome.words.push_back(1u << 31);
        return outcome;
    }
    // Continues just past the prefix and reports the bytes skipped before it. From position 10
    // with a prefix at 14, the word is 4 and the new position 17.
    position_ = from + 3;
    outcome.words.push_back(from - begin);
    return outcome;
}

void HeaderEngine::load(uint32_t value) {
    const std::optional<Window> window = core_.windows(WindowGroupId::Reader).last();
    // State is cleared before the window is checked, so a load that fails leaves the reader
    // unloaded and the next read reports past-end.
    loaded_ = false;
    read_error_ = false;
    position_ = bit_ = zeros_ = rbsp_bits_ = removed_ = 0;
    last_value_ = 0;
    condition_ = 1;
    if (!window || window->absent() || window->size == 0) {
        violation("reader loaded without a bitstream window");
        return;
    }
    const bool protectedRead = (value & 2u) != 0;
    const bool protectedWindow = ((window->id >> 4) & 0xFu) == kProtectedAttribute;
    // A mismatch between the load's protection bit and the window's attribute is recorded, but the
    // load goes on.
    if (protectedRead != protectedWindow) {
        violation(std::string("reader load ") + (protectedRead ? "protected" : "unprotected") +
                  " on window " + Hex(window->id));
    }
    window_ = *window;
    auto word = [this](uint32_t offset) {
        auto it = words_.find(offset);
        return it == words_.end() ? 0u : it->second;
    };
    start_ = word(kOffset);
    mode_ = word(kMode);
    const uint32_t count = word(kCount);
    // Capping the count at the window size means that wrapping in byte_at never delivers the same
    // byte twice.
    available_ = count < window_.size ? count : window_.size;
    loaded_ = true;
}

// The command may run before this returns, since pump is called at once. When the queue is full
// the command is dropped and recorded as a violation.
void HeaderEngine::push(uint32_t command) {
    if (commands_.size() >= COMMAND_DEPTH) {
        violation("command FIFO overflow, command " + Hex(command) + " lost");
        return;
    }
    commands_.push_back(command);
    pump();
}

// Moves words into free result slots first, then starts a command if nothing is left pending. With
// a full result FIFO the engine therefore stalls until on_read pops a word and calls this again.
void HeaderEngine::pump() {
    for (;;) {
        while (!pending_.empty() && results_.size() < RESULT_DEPTH) {
            results_.push_back(pending_.front());
            pending_.pop_front();
        }
        if (long_running_ || !pending_.empty() || commands_.empty()) {
            return;
        }
        const uint32_t command = commands_.front();
        commands_.pop_front();
        run(command);
    }
}

// Takes an index rather than a reference because records_ may have grown by the time a delayed
// command finishes.
void HeaderEngine::finish(std::size_t record, const Outcome& outcome) {
    records_[record].results = outcome.words;
    records_[record].bitPosition = bit_position();
    for (uint32_t word : outcome.words) {
        pending_.push_back(word);
    }
    if (outcome.completionBit != 0) {
        core_.raise_cce(outcome.completionBit);
    }
}

void HeaderEngine::run(uint32_t command) {
    ++executed_;
    records_.push_back(CommandRecord{machine().now(), command, {}, bit_position(), 0});
    const std::size_t record = records_.size() - 1;
    // Raises the configured error bits on the command with this number, counted from 1 since the
    // last reset; 0 turns it off. The command itself still runs.
    if (error_at_ != 0 && executed_ == error_at_) {
        core_.raise_cce(error_bits_at_);
        records_[record].errors |= error_bits_at_;
    }
    Reader reader(*this);
    const uint8_t top = static_cast<uint8_t>(command >> 24);
    Outcome outcome;
    switch (top) {
    case 0x03:
    case 0x04:
        // A condition of 0 skips the read, consumes no bits and returns 0. It covers one command,
        // as the condition goes back to 1 afterwards.
        if (condition_ == 0) {
            outcome.words.push_back(0);
        } else {
            outcome.words.push_back(top == 0x03 ? reader.bits((command >> 8) & 0xFFu) : reader.ue());
        }
        condition_ = 1;
        break;
    case 0x06:
        // Makes the next 0x03 or 0x04 depend on the last value read, so a flag can guard an
        // optional field. It still returns a word, which the firmware has to pop.
        condition_ = last_value_;
        outcome.words.push_back(0);
        break;
    case 0x07:
        outcome = search();
        break;
    default:
        if (handlers_[top]) {
            // Setting the whole limit field raises the operation limit to 255.
            const bool unlimited = operation_limit_ignored_ && top == 0x0E;
            outcome = handlers_[top](reader, unlimited ? command | 0xFF00u : command);
            if (top == 0x0F && outcome.words.size() > weight_words_) {
                outcome.words.resize(weight_words_);
            }
            if (top == 0x1D && scaling_failure_) {
                outcome.words = {0xFFFFFFFFu};
            }
        } else {
            reader.raise(CCE_ERROR_COMMAND);
            violation("unknown command " + Hex(command));
            // An unknown command still returns one word, so a firmware pop finds something in the
            // FIFO.
            outcome.words.push_back(0);
        }
        break;
    }
    // A skipped read stores 0 here too, so a following 0x06 passes the failed condition on to a
    // nested field.
    if (top <= 0x04 && !outcome.words.empty()) {
        last_value_ = outcome.words.back();
    }
    if (outcome.completionBit == 0) {
        finish(record, outcome);
        return;
    }
    // A long command or a structure parse: its words and its status bit come after the delay.
    records_[record].bitPosition = bit_position();
    long_running_ = true;
    // Leaves long_running_ set with no completion scheduled, so later commands stay queued until a
    // reset. Weight tables are exempt.
    if (long_hang_ && outcome.completionBit != CCE_STATUS_WEIGHTS) {
        return;
    }
    // The callback runs after this function has returned, so it holds the outcome and the record
    // index by value. The flag is cleared before pump, which would otherwise return without
    // starting the next command.
    complete(outcome.delayNs, [this, record, outcome] {
        long_running_ = false;
        finish(record, outcome);
        pump();
    });
}

// Bit 0 means no work is queued or running, bit 2 that no result is waiting, and bits 11 to 15
// hold the number waiting, capped at 31 to fit the field. Three results with nothing else to do
// read as 0x1801.
uint32_t HeaderEngine::fifo_status() const {
    const bool idle = commands_.empty() && pending_.empty() && !long_running_;
    const std::size_t waiting = results_.size() > 31 ? 31 : results_.size();
    return (idle ? 1u : 0u) | (results_.empty() ? 4u : 0u) | static_cast<uint32_t>(waiting) << 11;
}

uint32_t HeaderEngine::on_read(uint32_t offset) {
    switch (offset) {
    case kResultFifo: {
        if (results_.empty()) {
            violation("result FIFO popped empty");
            return 0;
        }
        const uint32_t value = results_.front();
        results_.pop_front();
        // The freed slot may let pending words in and so release the next command.
        pump();
        return value;
    }
    case kBitsRbsp:
        return rbsp_bits_;
    case kBitsRemoved:
        return 8 * removed_;
    case kFifoStatus:
        return fifo_status();
    default: {
        auto it = words_.find(offset);
        return it == words_.end() ? 0 : it->second;
    }
    }
}

void HeaderEngine::on_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kCommandFifo:
        push(value);
        return;
    case kLoad:
        words_[offset] = value;
        if ((value & 1u) != 0) {
            load(value);
        }
        return;
    case kStop:
        words_[offset] = value;
        if ((value & 1u) != 0) {
            // Reading ends at once, while the stopped status follows after the delay; a read
            // command in between gets the past-end error.
            loaded_ = false;
            complete(STOP_DELAY_NS, [this] { core_.raise_cce(CCE_STATUS_STOPPED); });
        }
        return;
    default:
        words_[offset] = value;
        return;
    }
}

// Drops queued commands and results and unloads the reader, so a new load is needed before
// reading. The command count restarts as well, which makes error_at_ count from here.
void HeaderEngine::on_reset() {
    commands_.clear();
    pending_.clear();
    results_.clear();
    long_running_ = false;
    loaded_ = false;
    read_error_ = false;
    executed_ = 0;
    condition_ = 1;
    last_value_ = 0;
}

} // namespace codecsim
