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

// Copies bits [start, start + count) of an entry.
void PutEntryBits(RbspBits& rbsp, const std::vector<uint8_t>& bytes, uint32_t start, uint32_t count) {
    for (uint32_t bit = start; bit < start + count && bit / 8 < bytes.size(); ++bit) {
        rbsp.put_bit((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
}

} // namespace

StreamProcessor::StreamProcessor(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "VENC-SP", START, {{0xC00, 0xDE0}, {0xDEC, 0x1000}}, 0),
      memory_(core, "VENC-SP") {}

bool StreamProcessor::waiting() {
    return waiting_ && current_run() != nullptr;
}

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
    const uint32_t blocks = job_ ? job_->blocks() : 1;
    finish_after(uint64_t{blocks} * BLOCK_TIME_NS);
}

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

void StreamProcessor::write_slices(const EngineRun& run) {
    uint32_t offset = run.value;
    uint32_t group[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (!memory_.read_word(kHeaderCommands, offset + 4 * i, group[i])) {
            return;
        }
    }
    if ((group[0] & (kGroupFirst | kGroupLast | 2u)) != (kGroupFirst | kGroupLast | 2u)) {
        char text[96];
        std::snprintf(text, sizeof text, "group header 0x%08x is not one H.264/H.265 group", group[0]);
        memory_.error(text);
        return;
    }
    offset += 16;
    uint64_t headerBits = 0, dataBits = 0, escapeBits = 0;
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
        const uint32_t end = i + 1 < firsts.size() ? firsts[i + 1] : job_->blocks();
        RbspBits rbsp;
        if (job_->hevc) {
            // The NAL header and first_slice_segment_in_pic_flag, cleared for later slices, which also
            // get slice_segment_address (and dependent_slice_segment_flag 0 where it is coded).
            PutEntryBits(rbsp, nal.bytes, 0, 16);
            rbsp.put_bit(i == 0 ? 1 : 0);
            PutEntryBits(rbsp, nal.bytes, 17, nal.bits > 17 ? nal.bits - 17 : 0);
            if (i > 0) {
                if (H265DependentSlices(core())) {
                    rbsp.put_bit(0);
                }
                rbsp.put(first, H265AddressBits(core()));
            }
            rbsp.put_bytes_bits(slice.bytes.data(), slice.bits);
            rbsp.put_bit(1); // byte_alignment()
            rbsp.align_zero();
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
    }
    const uint64_t needed = headerBits + dataBits + escapeBits;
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
    const bool overflow = stream_.size() > limit;
    const uint32_t written = static_cast<uint32_t>(std::min<std::size_t>(stream_.size(), limit));
    if (written != 0 && !memory_.write(kBitstream, 0, stream_.data(), written)) {
        return;
    }
    core().set_word(0x0D80, static_cast<uint32_t>(headerBits));
    core().set_word(0x0D84, static_cast<uint32_t>(dataBits));
    core().set_word(0x0D88, static_cast<uint32_t>(escapeBits));
    core().set_word(0x0D90, static_cast<uint32_t>(needed & 0x7FFFFFFFu) | (overflow ? 0x80000000u : 0u));
    core().set_word(0x0D98, 0);
    core().set_word(0x0DA4, static_cast<uint32_t>(firsts.size()));
    core().set_word(0x0DA8, 0);
    core().set_word(0x0DAC, written);
    core().set_word(0x14CC, static_cast<uint32_t>(needed));
    overflowed_ = overflow;
    EncoderUnitJob logged;
    logged.kind = EncoderUnitJob::Kind::Stream;
    logged.start = run.start;
    logged.lateCompletion = run.lateCompletion;
    logged.codec = job_->codec;
    logged.slice = job_->kind;
    logged.qp = job_->qp;
    logged.bits = needed;
    logged.bytes = written;
    logged.slices = static_cast<uint32_t>(firsts.size());
    logged.overflow = overflow;
    core().log_encoder_job(std::move(logged));
}

void StreamProcessor::complete_run(EngineRun& run) {
    overflowed_ = false;
    if (job_ && (job_->coder || job_->hevc)) {
        write_slices(run);
    }
    core().raise_source(0xDE0, 0x1u | (overflowed_ ? kOverflowStatus : 0u) | error_bits());
}

} // namespace codecsim
