// The encoder's stream processor of a video core (encode mode, 0xB8 = 1 in the power and reset block).
// A write of 0x0C30 (any value, the byte offset of the frame's header command stream in the buffer of
// port 1 buffer 5 mode 1) hands it a frame. In pipeline mode 2 (0x0C00 bit 30), it waits for the
// search unit of the same job to hand it the frame's decisions; in modes 0 and 1 it runs a job of its
// own on the search unit's intermediate record, read through port 1 buffer 7 mode 1
// (encoder_job_record.h). It then reads the stream: the group
// header (first and last group, 16 bytes), the access-unit and SEI entries named by its flags, which it
// copies verbatim, the NAL-header entry and the slice-header entry, each on the 16-byte grid. Every
// slice becomes a NAL unit: start code, the NAL header, the slice's position (H.264 first_mb_in_slice;
// H.265 first_slice_segment_in_pic_flag and, for later slices, slice_segment_address), the slice
// header (H.265: with its byte_alignment()), the slice data of the coder and the trailing bits, with
// emulation prevention. The output goes through port 1
// buffer 6 mode 0, up to its limit (and the group header's limit when set): on overflow it stops there,
// sets 0x0D90 bit 31 and reports the size it needed. It completes with 0xDE0 bit 0 (plus 4 on overflow)
// and leaves:
//   0x0D80 header bits (entries, start codes, NAL and slice headers), 0x0D84 slice-data bits, 0x0D88
//   emulation-prevention bits, 0x0D90 their sum (the bits needed), 0x0D98 0, 0x0DA4 the slice count,
//   0x0DA8 0, 0x0DAC the bytes written, and 0x14CC the bits of the picture (its one partition).
// Faults: those of every unit, set_force_overflow (a limit of a quarter of what the frame needs) and
// set_output_limit (a limit of a given size). Every frame written is logged as a stream job
// (encoder_unit_jobs.h).
#pragma once

#include <array>
#include <memory>

#include "encoder_descriptors.h"
#include "encoder_job.h"
#include "engine_unit.h"

namespace codecsim {

// Slice delivery: the one-job pipeline (0x0C00 bit 30) with streaming on (0x0C0C bit 2). The stream
// processor then writes the slices one at a time: after each it leaves 0x0DA0 (blocks finished), 0x0DA8
// (bytes of the frame so far), 0x0DAC (bytes of the slice) and 0x0DB0 (its index) and raises the slice's
// done event (0x1568 bit 0, which the search unit then leaves to it); the firmware acknowledges with
// 0x0DB4 = 1 and hands over the next slice by writing to 0x0C30 the offset of a slice command
// {0x00100000, byte offset in the output, limit, 0} it appended to the header-command buffer. The last
// slice also completes the frame (0xDE0).
bool SliceDelivery(const CoreRegisterBlock& core);

class StreamProcessor : public EngineUnit {
public:
    static constexpr uint32_t START = 0x0C30;
    static constexpr uint64_t BLOCK_TIME_NS = 10;

    StreamProcessor(Machine& machine, CoreRegisterBlock& core);

    // The search unit's frame, for a run that waits for it (pipeline mode 2).
    bool waiting();
    void take_job(std::shared_ptr<EncoderJob> job);

    void set_force_overflow(bool on) { force_overflow_ = on; }
    // Fault injection: an output limit of this many bytes (0: the window's own), below the frame to force
    // an overflow at a chosen size.
    void set_output_limit(uint32_t bytes) { output_limit_ = bytes; }
    // The bytes the last run produced (all of them, also those past the limit).
    const std::vector<uint8_t>& last_stream() const { return stream_; }

protected:
    void complete_run(EngineRun& run) override;
    WindowGroupId window_group() const override { return WindowGroupId::Stream; }
    bool starts_on(uint32_t value) const override { return (void)value, true; }
    std::optional<uint64_t> start_latency(const EngineRun& run) override;

private:
    struct Entry {
        uint32_t bits = 0;
        std::vector<uint8_t> bytes;
    };
    bool read_entry(uint32_t& offset, Entry& entry);
    void write_slices(const EngineRun& run);
    // The counters and the job log entry of a frame written.
    void finish_frame(uint32_t written, bool overflow);
    // Slice delivery: writes slice index at offset of the output (up to limit) and raises its event.
    void deliver_slice(std::size_t index, uint32_t offset, uint32_t limit);
    void on_write(uint32_t offset, uint32_t value) override;

    struct Delivery {
        bool active = false;
        std::size_t next = 0; // the slice to write next
        bool acknowledged = false;
        uint32_t written = 0; // bytes of the frame so far
        bool overflow = false;
    };

    EncoderMemory memory_;
    std::shared_ptr<EncoderJob> job_;
    bool waiting_ = false;
    bool force_overflow_ = false;
    uint32_t output_limit_ = 0;
    bool overflowed_ = false;
    std::vector<uint8_t> stream_;
    std::vector<std::size_t> sliceEnds_; // where each slice's bytes end in stream_
    std::array<uint64_t, 3> counters_{}; // header, slice-data and emulation-prevention bits
    uint64_t jobStart_ = 0;
    bool jobLate_ = false;
    Delivery delivery_;
};

} // namespace codecsim
