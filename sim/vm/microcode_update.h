// The processor's microcode update mechanism: a write of MSR 0x79 names the data of an update (48 bytes
// behind its header); the processor loads it and from then on MSR 0x8B, once zeroed and refreshed by a
// CPUID leaf 1, reports the update's revision in bits 63:32. Every load is in the access trace (the
// WRMSR of 0x79); a processor with RejectsMicrocode set keeps its revision (a failed load).
#pragma once

#include <cstdint>

namespace simvm {

class Processor;

inline constexpr std::uint32_t kMsrBiosUpdateTrigger = 0x79;
inline constexpr std::uint32_t kMsrBiosSignId = 0x8B;

// Loads the update whose data starts at DataAddress on the processor.
void LoadMicrocodeUpdate(Processor& processor, std::uint64_t data_address);
// What CPUID leaf 1 does to MSR 0x8B: it latches the running revision.
void LatchMicrocodeRevision(Processor& processor);

} // namespace simvm
