// The hardware trace port as a whole: the STM with the control processor's stimulus ports, three trace
// funnels and the trace memory controller's two blocks, wired as on the chip. The STM's output enters
// funnel 0 at port 7; funnel 0 enters funnel 2 at port 0; funnel 2 feeds the trace memory controller.
//
// A stimulus store reaches the trace only while the STM is enabled, the store's port is enabled in the
// STM, both funnel ports of that path are enabled and the on-chip buffer captures; then it is framed into
// the buffer (and the sink, when that captures too) and decoded into records. Stores that miss a part of
// the path are counted as dropped.
#pragma once

#include <cstdint>

#include "machine.h"
#include "stimulus_space.h"
#include "stm_block.h"
#include "tmc_block.h"
#include "trace_capture.h"
#include "trace_funnel.h"

namespace codecsim {

inline constexpr uint32_t TRACE_STM_FUNNEL = 0;
inline constexpr uint32_t TRACE_STM_FUNNEL_PORT = 7;
inline constexpr uint32_t TRACE_MERGE_FUNNEL = 2;
inline constexpr uint32_t TRACE_MERGE_FUNNEL_PORT = 0;

class TracePort {
public:
    explicit TracePort(Machine& machine);
    TracePort(const TracePort&) = delete;
    TracePort& operator=(const TracePort&) = delete;

    // True when a store to the port reaches the trace buffer now.
    bool path_open(uint32_t port) const;
    uint64_t dropped() const { return dropped_; }

    Machine& machine;
    StmBlock stm{machine};
    TraceFunnel funnels[3] = {TraceFunnel{machine, 0}, TraceFunnel{machine, 1}, TraceFunnel{machine, 2}};
    TmcBlock buffer{machine, TmcBlock::Kind::OnChipBuffer};
    TmcBlock sink{machine, TmcBlock::Kind::SystemMemorySink};
    StimulusSpace stimulus{machine};
    TraceCapture capture;

private:
    void on_stimulus(const StimulusWrite& write);

    uint64_t dropped_ = 0;
};

} // namespace codecsim
