// The copy engine of a video core in encode mode (0xB4 = 1 in the power and reset block): the firmware
// clears 0x87C, writes the source and destination byte offsets 0x864 and 0x868 (offsets inside the
// 256-byte aligned windows), the length 0x86C and the control word 0x824 (5, then 4), describes the two
// windows on port 0 (source mode 1, destination mode 0) and starts the copy with its command word in
// 0x800. Seven modes, by the command's top byte, each with its pair of port-0 buffers:
//   0x26 4 -> 7, 0x25 6 -> 7, 0x24 4 -> 2, 0x23 2 -> 2, 0x22 7 -> 7, 0x21 2 -> 6, 0x20 2 -> 4.
// The copy takes a time per 256 bytes and completes with 0x878 bits 0x202 (and any injected error bits;
// an error alone, 0x10000000, reports a copy that failed), which reaches the interrupt line through the
// mask 0x880 or is polled.
#pragma once

#include "encoder_descriptors.h"
#include "engine_unit.h"

namespace codecsim {

class CopyEngine : public EngineUnit {
public:
    static constexpr uint32_t START = 0x0800;
    static constexpr uint64_t TIME_PER_256_BYTES_NS = 4;

    CopyEngine(Machine& machine, CoreRegisterBlock& core);

    // Fault injection: the copy fails (0x878 gets 0x10000000 without the done bits).
    void set_fail(bool fail) { fail_ = fail; }

protected:
    void complete_run(EngineRun& run) override;
    WindowGroupId window_group() const override { return WindowGroupId::Reader; }
    std::optional<uint64_t> start_latency(const EngineRun& run) override;

private:
    EncoderMemory memory_;
    bool fail_ = false;
};

} // namespace codecsim
