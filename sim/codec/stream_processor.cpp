/*
 * Turns a frame's encoding decisions and the firmware's header entries into a stream of NAL units
 * and writes it to the output buffer. start_latency either parks the run until take_job supplies
 * the frame or loads the frame from the intermediate record; after the delay, complete_run has
 * write_slices build the whole stream in stream_, with each slice's end in sliceEnds_. The stream
 * then goes out in one write, or slice by slice: deliver_slice sends one, and on_write takes the
 * acknowledgement and the command for the next. finish_frame reads counters_ and sliceEnds_, so
 * both must be filled before it runs.
 */
#include "stream_processor.h"

#include <algorithm>
#include <cstdio>

#include "core_register_block.h"
#include "encoder_job_record.h"
#include "h265_coding_registers.h"

namespace codecsim {

namespace {

constexpr BufferPort kHeaderCommands{1, 5, 0, 1};
constexpr BufferPort kBitstream{1, 6, 0, 0};
constexpr BufferPort kIntermediateRecord{1, 7, 0, 1};
constexpr uint32_t kReadLimit = 20480; // the part of a header-command buffer the processor reads
constexpr uint32_t kGroupFirst = 1u << 20;
constexpr uint32_t kGroupLast = 1u << 0;
constexpr uint32_t kGroupSei = 1u << 2;
constexpr uint32_t kGroupAccessUnit = 1u << 3;
constexpr uint32_t kOverflowStatus = 1u << 2;
constexpr uint32_t kSliceCommand = 0x00100000; // the first word of a slice command

// Copies bits [start, start + count) of an entry.
void PutEntryBits(RbspBits& rbsp, const std::vector<uint8_t>& bytes, uint32_t start, uint32_t count) {
    // Bits count from the most significant end of each byte: bit 17 is byte 2 shifted right by 6.
    // The copy stops at the end of the bytes, so a short entry gives fewer bits instead of a read
    // past it.
    for (uint32_t bit = start; bit < start + count && bit / 8 < bytes.size(); ++bit) {
        rbsp.put_bit((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
}

} // namespace

// Reads the registers at each call; complete_run stores the answer once per frame in
// delivery_.active, so a later register change does not switch the mode of a frame under way.
bool SliceDelivery(const CoreRegisterBlock& core) {
    return (core.word(0x0C0C) & 4u) != 0 && (core.word(0x0C00) & 0x40000000u) != 0;
}

StreamProcessor::StreamProcessor(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "VENC-SP", START, {{0xC00, 0xDE0}, {0xDEC, 0x1000}}, 0),
      memory_(core, "VENC-SP") {}

bool StreamProcessor::waiting() {
    return waiting_ && current_run() != nullptr;
}

// An empty result leaves the run open until take_job calls finish_after; 0 ends it without delay
// and without a job, so complete_run writes no slices. The old job and stream go first, so a
// failed load cannot reuse them.
std::optional<uint64_t> StreamProcessor::start_latency(const EngineRun&) {
    job_.reset();
    stream_.clear();
    if ((core().word(0x0C00) & 0x40000000u) != 0) {
        waiting_ = true; // one job does everything: the search unit hands over the frame
        return std::nullopt;
    }
    waiting_ = false;
    // Pipeline modes 0 and 1: the frame comes from the search unit's intermediate record.
    std::vector<uint8_t> record(JOB_RECORD_HEADER_BYTES);
    if (!memory_.read(kIntermediateRecord, 0, record.data(), JOB_RECORD_HEADER_BYTES)) {
        return 0;
    }
    // The flags and slices first, then (the PCM count known) the samples, each read within the window.
    const uint32_t head = JobRecordSize(record.data());
    std::string error = "the intermediate record's header is not one";
    if (head != 0) {
        record.resize(head);
        if (!memory_.read(kIntermediateRecord, JOB_RECORD_HEADER_BYTES,
                          record.data() + JOB_RECORD_HEADER_BYTES, head - JOB_RECORD_HEADER_BYTES)) {
            return 0;
        }
        const uint64_t whole = uint64_t{head} + JobRecordSampleBytes(record);
        record.resize(static_cast<std::size_t>(whole));
        if (whole > head && !memory_.read(kIntermediateRecord, head, record.data() + head,
                                          static_cast<uint32_t>(whole - head))) {
            return 0;
        }
        job_ = ReadJobRecord(record, error);
    }
    // The text is the default one when the header gave size 0, otherwise what ReadJobRecord left
    // in it.
    if (!job_) {
        memory_.error(error);
        return 0;
    }
    return uint64_t{job_->blocks()} * BLOCK_TIME_NS;
}

void StreamProcessor::take_job(std::shared_ptr<EncoderJob> job) {
    if (!waiting()) {
        return;
    }
    waiting_ = false;
    job_ = std::move(job);
    // A null job still ends the run, after one block time (10 ns), and complete_run then skips the
    // slices. A frame of 8,160 blocks takes 81,600 ns.
    const uint32_t blocks = job_ ? job_->blocks() : 1;
    finish_after(uint64_t{blocks} * BLOCK_TIME_NS);
}

// Reads a 32-bit bit count and the bytes that follow it. The offset moves to the next entry only
// on success, so consecutive calls walk the stream in order.
bool StreamProcessor::read_entry(uint32_t& offset, Entry& entry) {
    char text[160];
    if (offset % 16 != 0) {
        std::snprintf(text, sizeof text, "header entry at offset %u is off the 16-byte grid", offset);
        memory_.error(text);
        return false;
    }
    uint32_t bits = 0;
    if (offset + 4 > kReadLimit || !memory_.read_word(kHeaderCommands, offset, bits)) {
        return false;
    }
    const uint32_t bytes = (bits + 7) / 8;
    // Count word and data are rounded up together to 16 bytes: 100 bits need 13 bytes, and 4 + 13
    // = 17 takes 32. An entry of 0 bits still takes 16.
    const uint32_t size = (4 + bytes + 15) / 16 * 16;
    if (offset + size > kReadLimit) {
        std::snprintf(text, sizeof text, "header entry of %u bits at offset %u passes the %u bytes read",
                      bits, offset, kReadLimit);
        memory_.error(text);
        return false;
    }
    entry.bits = bits;
    entry.bytes.resize(bytes);
    if (bytes != 0 && !memory_.read(kHeaderCommands, offset + 4, entry.bytes.data(), bytes)) {
        return false;
    }
    offset += size;
    return true;
}

// Builds every slice in memory before any output, so the counters cover the full frame even when
// the limit cuts it short. A failed read or write returns before finish_frame, leaving the counter
// registers as they were and logging no job.
void StreamProcessor::write_slices(const EngineRun& run) {
    uint32_t offset = run.value;
    uint32_t group[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (!memory_.read_word(kHeaderCommands, offset + 4 * i, group[i])) {
            return;
        }
    }
    // Bits 20, 1 and 0 must all be set (0x00100003); other bits may be set too, such as the two
    // entry flags tested below.
    if ((group[0] & (kGroupFirst | kGroupLast | 2u)) != (kGroupFirst | kGroupLast | 2u)) {
        char text[96];
        std::snprintf(text, sizeof text, "group header 0x%08x is not one H.264/H.265 group", group[0]);
        memory_.error(text);
        return;
    }
    offset += 16;
    uint64_t headerBits = 0, dataBits = 0, escapeBits = 0;
    // The order of this list is the order of the entries in the buffer: access unit, then SEI. An
    // absent entry takes no space, so its flag decides where the next one is read.
    for (uint32_t flag : {kGroupAccessUnit, kGroupSei}) {
        if ((group[0] & flag) != 0) {
            Entry entry;
            if (!read_entry(offset, entry)) {
                return;
            }
            // Complete NAL units: copied as they stand.
            stream_.insert(stream_.end(), entry.bytes.begin(), entry.bytes.end());
            headerBits += 8ull * entry.bytes.size();
        }
    }
    Entry nal, slice;
    if (!read_entry(offset, nal) || !read_entry(offset, slice)) {
        return;
    }
    const std::vector<uint32_t>& firsts = job_->sliceFirsts;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        const uint32_t first = firsts[i];
        // A slice runs to the next slice's first block, the last one to the end of the frame:
        // firsts {0, 40} with 100 blocks give 40 and 60 blocks.
        const uint32_t end = i + 1 < firsts.size() ? firsts[i + 1] : job_->blocks();
        RbspBits rbsp;
        if (job_->hevc) {
            // The NAL header and first_slice_segment_in_pic_flag, cleared for later slices, which also
            // get slice_segment_address (and dependent_slice_segment_flag 0 where it is coded).
            PutEntryBits(rbsp, nal.bytes, 0, 16);
            rbsp.put_bit(i == 0 ? 1 : 0);
            // Bit 16 of the entry is skipped, since the flag just written replaces it. An entry of
            // 20 bits gives its last 3 here.
            PutEntryBits(rbsp, nal.bytes, 17, nal.bits > 17 ? nal.bits - 17 : 0);
            if (i > 0) {
                if (H265DependentSlices(core())) {
                    rbsp.put_bit(0);
                }
                rbsp.put(job_->hevc->slice_address(first), H265AddressBits(core()));
            }
            rbsp.put_bytes_bits(slice.bytes.data(), slice.bits);
            rbsp.put_bit(1); // byte_alignment()
            rbsp.align_zero();
            // Counted before write_slice adds the slice data, so that data is not counted twice;
            // the 32 is the start code, which goes into stream_ and not into rbsp.
            headerBits += 32 + rbsp.bit_count();
            dataBits += job_->hevc->write_slice(rbsp, first, end - first);
        } else {
            rbsp.put_bytes_bits(nal.bytes.data(), nal.bits);
            rbsp.put_ue(first); // first_mb_in_slice
            rbsp.put_bytes_bits(slice.bytes.data(), slice.bits);
            headerBits += 32 + rbsp.bit_count();
            dataBits += job_->coder->write_slice(rbsp, first, end - first);
        }
        static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
        stream_.insert(stream_.end(), kStartCode, kStartCode + 4);
        escapeBits += 8 * AppendEscaped(stream_, rbsp.bytes().data(), rbsp.bytes().size());
        sliceEnds_.push_back(stream_.size());
    }
    counters_ = {headerBits, dataBits, escapeBits};
    // The smallest limit wins, and 0 in the group header or output_limit_ means none. With a
    // window of 4,096, a group limit of 600 and a stream of 1,000 bytes, 600 are written;
    // force_overflow_ lowers that to 250.
    uint32_t limit = memory_.limit(kBitstream);
    if (group[2] != 0) {
        limit = std::min(limit, group[2]);
    }
    if (force_overflow_) {
        limit = std::min<uint32_t>(limit, static_cast<uint32_t>(stream_.size() / 4));
    }
    if (output_limit_ != 0) {
        limit = std::min(limit, output_limit_);
    }
    // This limit covers only the first slice; each later slice brings its own in its command.
    if (delivery_.active) {
        deliver_slice(0, 0, limit);
        return;
    }
    const bool overflow = stream_.size() > limit;
    const uint32_t written = static_cast<uint32_t>(std::min<std::size_t>(stream_.size(), limit));
    if (written != 0 && !memory_.write(kBitstream, 0, stream_.data(), written)) {
        return;
    }
    core().set_word(0x0DA8, 0);
    core().set_word(0x0DAC, written);
    finish_frame(written, overflow);
}

// Leaves 0x0DA8 and 0x0DAC to the callers, whose values differ between the two output modes. It
// also sets overflowed_, so it must run before the completion status is put together.
void StreamProcessor::finish_frame(uint32_t written, bool overflow) {
    const uint64_t needed = counters_[0] + counters_[1] + counters_[2];
    core().set_word(0x0D80, static_cast<uint32_t>(counters_[0]));
    core().set_word(0x0D84, static_cast<uint32_t>(counters_[1]));
    core().set_word(0x0D88, static_cast<uint32_t>(counters_[2]));
    // The sum keeps 31 bits here because bit 31 is the overflow flag: 1,000 bits with overflow
    // read 0x800003E8.
    core().set_word(0x0D90, static_cast<uint32_t>(needed & 0x7FFFFFFFu) | (overflow ? 0x80000000u : 0u));
    core().set_word(0x0D98, 0);
    core().set_word(0x0DA4, static_cast<uint32_t>(sliceEnds_.size()));
    core().set_word(0x14CC, static_cast<uint32_t>(needed));
    overflowed_ = overflow;
    EncoderUnitJob logged;
    logged.kind = EncoderUnitJob::Kind::Stream;
    logged.start = jobStart_;
    logged.lateCompletion = jobLate_;
    logged.codec = job_->codec;
    logged.slice = job_->kind;
    logged.qp = job_->qp;
    logged.bits = needed;
    logged.bytes = written;
    logged.slices = static_cast<uint32_t>(sliceEnds_.size());
    logged.overflow = overflow;
    core().log_encoder_job(std::move(logged));
}

void StreamProcessor::deliver_slice(std::size_t index, uint32_t offset, uint32_t limit) {
    // Slice 0 starts at byte 0 and so carries the copied access-unit and SEI units too. With ends
    // {500, 800}, slice 1 is the 300 bytes from 500.
    const std::size_t begin = index == 0 ? 0 : sliceEnds_[index - 1];
    const std::size_t size = sliceEnds_[index] - begin;
    const bool overflow = size > limit;
    const uint32_t written = static_cast<uint32_t>(std::min<std::size_t>(size, limit));
    if (written != 0 && !memory_.write(kBitstream, offset, stream_.data() + begin, written)) {
        delivery_ = {};
        return;
    }
    delivery_.next = index + 1;
    delivery_.written += written;
    delivery_.overflow = delivery_.overflow || overflow;
    // Each slice needs a fresh acknowledgement, so the one for the previous slice is dropped here.
    delivery_.acknowledged = false;
    const bool last = delivery_.next == sliceEnds_.size();
    const std::vector<uint32_t>& firsts = job_->sliceFirsts;
    // The next slice's first block equals the blocks done: firsts {0, 40} with 100 blocks give 40,
    // then 100. These registers are set before the events are raised, so a handler finds them
    // current.
    core().set_word(0x0DA0, last ? job_->blocks() : firsts[delivery_.next]); // blocks finished
    core().set_word(0x0DA8, delivery_.written);                              // position in the frame
    core().set_word(0x0DAC, written);                                        // bytes of this slice
    core().set_word(0x0DB0, static_cast<uint32_t>(index));
    if (last) {
        delivery_.active = false;
        finish_frame(delivery_.written, delivery_.overflow);
        core().raise_source(0xDE0, 0x1u | (overflowed_ ? kOverflowStatus : 0u) | error_bits());
    }
    core().raise_source(0x1568, 0x1u); // the slice's done event
}

void StreamProcessor::on_write(uint32_t offset, uint32_t value) {
    // Until the first slice is out, and outside delivery, a write to START is an ordinary frame
    // start for the base class; afterwards it names a slice command.
    if (!delivery_.active || delivery_.next == 0) {
        EngineUnit::on_write(offset, value);
        return;
    }
    if (offset == 0x0DB4) {
        delivery_.acknowledged = (value & 1u) != 0;
        return;
    }
    if (offset != START) {
        EngineUnit::on_write(offset, value);
        return;
    }
    // The slice command of the next slice, at the byte offset written, in the header-command buffer.
    uint32_t words[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        if (!memory_.read_word(kHeaderCommands, value + 4 * i, words[i])) {
            delivery_ = {};
            return;
        }
    }
    char text[128];
    // The whole first word must match, and the previous slice must be acknowledged. Either failure
    // ends the delivery, so later writes go to the base class again.
    if (!delivery_.acknowledged || words[0] != kSliceCommand) {
        std::snprintf(text, sizeof text, "slice command 0x%08x at offset %u %s", words[0], value,
                      delivery_.acknowledged ? "is not one" : "before the slice was acknowledged (0x0DB4)");
        memory_.error(text);
        delivery_ = {};
        return;
    }
    const std::size_t index = delivery_.next;
    const uint32_t blocks =
        (index + 1 < job_->sliceFirsts.size() ? job_->sliceFirsts[index + 1] : job_->blocks()) -
        job_->sliceFirsts[index];
    const uint32_t at = words[1], limit = words[2];
    complete(uint64_t{blocks} * BLOCK_TIME_NS, [this, index, at, limit] {
        // The delivery may have ended or moved on during the delay. Of two commands accepted for
        // the same slice, the second finds next already advanced and does nothing.
        if (delivery_.active && delivery_.next == index) {
            deliver_slice(index, at, limit);
        }
    });
}

void StreamProcessor::complete_run(EngineRun& run) {
    overflowed_ = false;
    sliceEnds_.clear();
    // Kept in members because in slice delivery finish_frame logs them after this call has
    // returned.
    jobStart_ = run.start;
    jobLate_ = run.lateCompletion;
    // Slice delivery (0x0C0C bit 2, in the one-job pipeline): the slices go out one by one.
    delivery_ = {};
    // Must be set before write_slices, which picks the output mode from it.
    delivery_.active = SliceDelivery(core());
    if (job_ && (job_->coder || job_->hevc)) {
        write_slices(run);
    }
    if (delivery_.active) {
        return; // the frame ends with its last slice
    }
    delivery_ = {};
    core().raise_source(0xDE0, 0x1u | (overflowed_ ? kOverflowStatus : 0u) | error_bits());
}

} // namespace codecsim
