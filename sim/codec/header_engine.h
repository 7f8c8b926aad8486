// The header engine (CCE) of one video core and its syntax-element reader. The firmware points the
// reader at a window of memory, pushes one command word per syntax element into the command FIFO (0x800)
// and pops one 32-bit result per command from the result FIFO (0x804), in the same order.
//
// Reader load: a write to 0x824 with bit 0 set loads the reader from the groups reader's last latched
// window, the offset 0x818 (bytes from the window base), the count 0x81C (bytes available) and the mode
// 0x814: bit 10 removes emulation-prevention bytes (00 00 03), bit 11 frames the data by start codes
// (more_rbsp_data stops at the next 00 00 00 or 00 00 01). H.26x use 0xC00, MPEG-2 0x800, VP8/VP9 0. Bit 1
// of the load asks for a protected read; it must match the window's attribute (0x1080: protected,
// 0x10m0 otherwise). Bytes come from base + (offset mod window size).
//
// Bit position: 0x830 counts the bits consumed since the load without emulation-prevention bytes, 0x834
// is 8 x the bytes removed; their sum is the raw bit count. Reading past the count (or the window) sets
// 0x878 bit 28 and gives 0; an Exp-Golomb code with more than 31 leading zeros sets bit 29; an unknown
// command sets bit 30. Status bits go to the core block's 0x878 (cleared through 0x87C, masked by 0x880).
//
// Commands run at once, in order; a command's results go to a result FIFO of RESULT_DEPTH words. A
// command with more words than fit (list modification, marking) stalls the FIFO until they are popped;
// later commands wait behind it, COMMAND_DEPTH at most (more is a violation, the command is lost). Popping
// an empty FIFO is a violation and reads 0. 0x874: bit 0 nothing outstanding, bit 2 result FIFO empty,
// bits 11-15 words waiting (31 when more).
//
// Commands by top byte (others may be added with add_command):
//   0x00 u(n), n = low byte (0: nothing read, a result is still given); 0x01 ue(v); 0x02 se(v)
//   0x06 condition (the value read just before); 0x03 conditional u(n) (n = bits 8-15); 0x04 conditional
//        ue(v): when the condition is 0 nothing is read and the result is 0
//   0x07 start-code search (long): result = bytes before the next 00 00 01, the reader after it; bit 31
//        and 0x878 bit 28 when none is found. Bits 8-23 are a tag and not used.
//   0x08 more_rbsp_data: 1 while payload bits remain before the RBSP trailing bits
//   0x0E ref_pic_list_modification (low byte 0) or dec_ref_pic_marking (low byte 1), n = bits 8-15: one
//        word per operation (code in bits 26-28, value in bits 0-25; a second word for long_term_frame_idx
//        after marking operation 3); bit 30 ends the list; bit 31 for more than n operations or an unknown
//        code
//   0x0F H.264 pred_weight_table (l0 = bits 0-7, l1 = bits 8-15, 32 = no list; chroma_format_idc =
//        bits 16-17), with 0x80C: bit 0 P slice (no list 1), bit 2 chroma present, bits 12 and up the
//        offset from the reader window's base where the table is written. The table: per list and
//        reference, six int16 {luma weight, luma offset, Cb weight, Cb offset, Cr weight, Cr offset} (the
//        defaults when a flag is 0). After WEIGHT_DELAY_NS: 0x878 bit 2 and four words: w0 = l0 entries |
//        luma_log2_weight_denom << 8 | chroma_log2_weight_denom << 16, w1 = l1 entries, w2 = bytes
//        written, w3 = bits read.
//   0x1D scaling lists (long): six 4x4 lists and (bit 2) two 8x8 lists, six when chroma_format_idc (bits
//        0-1) is 3; each present list is written in coded order (16 or 64 bytes at its place) into the
//        reader window, which must have id 0x10; result: bit i list i present, bit i + 12 it asked for the
//        default list; 0xFFFFFFFF on failure.
// Long commands end after LONG_BASE_NS + LONG_PER_BYTE_NS per byte with 0x878 bit 4 (search) or bit 8
// (scaling lists). Stop: 1 written to 0x82C unloads the reader and sets 0x878 bit 1 after STOP_DELAY_NS.
// reset() (0x410 = 1) empties both FIFOs and cancels a long command.
//
// Faults: set_long_command_hang (a long command never ends), set_error_at (error bits at the n-th
// command after the reset), set_completion_delay (every completion later), set_operation_limit_ignored
// (list modification and marking give every operation the bitstream holds, beyond n), set_weight_words (the
// weight-table parse gives fewer than its four words), set_scaling_failure (the scaling-list parse answers
// 0xFFFFFFFF).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "buffer_windows.h"
#include "logged_device.h"

namespace codecsim {

class CoreRegisterBlock;

inline constexpr uint32_t CCE_STATUS_STOPPED = 1u << 1;
inline constexpr uint32_t CCE_STATUS_WEIGHTS = 1u << 2;
inline constexpr uint32_t CCE_STATUS_SEARCH_DONE = 1u << 4;
inline constexpr uint32_t CCE_STATUS_LONG_DONE = 1u << 8;
inline constexpr uint32_t CCE_ERROR_PAST_END = 1u << 28;
inline constexpr uint32_t CCE_ERROR_EXP_GOLOMB = 1u << 29;
inline constexpr uint32_t CCE_ERROR_COMMAND = 1u << 30;

class HeaderEngine : public LoggedDevice {
public:
    static constexpr std::size_t RESULT_DEPTH = 32;
    static constexpr std::size_t COMMAND_DEPTH = 32;
    static constexpr uint64_t LONG_BASE_NS = 200;
    static constexpr uint64_t LONG_PER_BYTE_NS = 2;
    static constexpr uint64_t WEIGHT_DELAY_NS = 150;
    static constexpr uint64_t STOP_DELAY_NS = 50;

    // One command as the engine ran it.
    struct CommandRecord {
        uint64_t time;
        uint32_t command;
        std::vector<uint32_t> results;
        uint32_t bitPosition; // raw bits consumed since the load, after the command
        uint32_t errors;      // error bits it raised
    };

    // The reader as a command handler sees it.
    class Reader {
    public:
        explicit Reader(HeaderEngine& engine) : engine_(engine) {}
        // Reads n bits (0 to 32); past the count: error bit 28 and 0.
        uint32_t bits(uint32_t n);
        uint32_t ue();
        int32_t se();
        bool failed() const;
        uint32_t bit_position() const;
        uint32_t remaining_bytes() const;
        // Memory of the reader window the command writes into (the last latched window).
        std::optional<Window> output_window() const;
        bool write_output(uint32_t offset, const uint8_t* bytes, uint32_t length);
        uint32_t weight_parameters() const;
        // The engine's status and parameter registers (0x800 to 0x877) as a command reports in them.
        void set_word(uint32_t offset, uint32_t value);
        uint32_t word(uint32_t offset) const;
        // Writes into the latched reader window of that id (a copy command's destination).
        bool write_window(uint32_t id, uint32_t offset, const uint8_t* bytes, uint32_t length);
        void raise(uint32_t errors);
        void violation(const std::string& text);

    private:
        HeaderEngine& engine_;
    };

    // A command handler: reads through the reader and returns its result words. A long command gives the
    // status bit that ends it and its delay (bytes scanned); the words then come with that bit.
    struct Outcome {
        std::vector<uint32_t> words;
        uint32_t completionBit = 0; // 0: the words come at once
        uint64_t delayNs = 0;
    };
    using Handler = std::function<Outcome(Reader& reader, uint32_t command)>;

    HeaderEngine(Machine& machine, CoreRegisterBlock& core);

    // Codec commands added by their owners (one handler per top byte).
    void add_command(uint8_t topByte, Handler handler);

    bool claims(uint32_t offset) const { return offset >= 0x800 && offset < 0x878; }

    // State for checks.
    const std::vector<CommandRecord>& commands() const { return records_; }
    std::size_t results_waiting() const { return results_.size(); }
    bool loaded() const { return loaded_; }
    uint32_t fifo_status() const;
    uint32_t bit_position() const { return rbsp_bits_ + 8 * removed_; }

    // Faults.
    void set_long_command_hang(bool hang) { long_hang_ = hang; }
    void set_error_at(uint32_t commandNumber, uint32_t bits) {
        error_at_ = commandNumber, error_bits_at_ = bits;
    }
    void set_operation_limit_ignored(bool ignored) { operation_limit_ignored_ = ignored; }
    void set_weight_words(uint32_t words) { weight_words_ = words; }
    void set_scaling_failure(bool failure) { scaling_failure_ = failure; }

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override;

private:
    friend class Reader;

    void load(uint32_t value);
    void push(uint32_t command);
    void pump();
    void run(uint32_t command);
    void finish(std::size_t record, const Outcome& outcome);
    // Byte i of the loaded data (from the load offset).
    uint8_t byte_at(uint32_t index) const;
    bool next_bit(uint32_t& bit);
    // more_rbsp_data at the current position.
    bool more_rbsp_data() const;
    Outcome search();
    void violation(const std::string& text);

    CoreRegisterBlock& core_;
    std::array<Handler, 256> handlers_{};
    std::map<uint32_t, uint32_t> words_;
    std::deque<uint32_t> commands_;
    std::deque<uint32_t> pending_; // words of the running command that do not fit yet
    std::deque<uint32_t> results_;
    std::vector<CommandRecord> records_;
    bool long_running_ = false;
    uint32_t executed_ = 0;
    uint32_t last_value_ = 0;
    uint32_t condition_ = 1;
    // The loaded reader.
    bool loaded_ = false;
    Window window_;
    uint32_t start_ = 0;     // offset in the window
    uint32_t available_ = 0; // bytes
    uint32_t mode_ = 0;
    uint32_t position_ = 0; // raw bytes consumed
    uint32_t bit_ = 0;      // bit within the byte at position_
    uint32_t zeros_ = 0;    // zero bytes just read (for emulation prevention)
    uint32_t rbsp_bits_ = 0;
    uint32_t removed_ = 0;
    bool read_error_ = false;
    // Faults.
    bool long_hang_ = false;
    uint32_t error_at_ = 0;
    uint32_t error_bits_at_ = 0;
    bool operation_limit_ignored_ = false;
    uint32_t weight_words_ = 4;
    bool scaling_failure_ = false;
};

} // namespace codecsim
