// A leaky-bucket checker written from the hypothetical reference decoder of ITU-T H.264 Annex C, fed with
// the sizes of coded frames: the rate-control suites run it on the synthetic plant and on the simulated
// encoder units.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rctest {

// The hypothetical reference decoder of ITU-T H.264 Annex C with constant-bit-rate arrival: bits enter the
// coded picture buffer at the rate from time 0 on; access unit n leaves it at the initial removal delay
// plus n frame periods and must have arrived whole by then (no underflow). Fullness just before a removal
// above the buffer size is an overflow.
struct HrdResult {
    bool underflow = false;
    uint32_t firstUnderflow = 0;
    bool overflow = false;
    double lowestMargin = 1e300; // smallest arrival margin before a removal, in bits
};

inline HrdResult CheckCbrHrd(const std::vector<uint32_t>& frameBits, double rate, double bufferBits,
                             double fps, double initialDelaySeconds) {
    HrdResult r;
    double removed = 0.0;
    for (size_t n = 0; n < frameBits.size(); ++n) {
        const double removal = initialDelaySeconds + static_cast<double>(n) / fps;
        const double arrived = rate * removal;
        const double needed = removed + frameBits[n];
        r.lowestMargin = std::min(r.lowestMargin, arrived - needed);
        if (needed > arrived && !r.underflow) {
            r.underflow = true;
            r.firstUnderflow = static_cast<uint32_t>(n);
        }
        if (arrived - removed > bufferBits) {
            r.overflow = true;
        }
        removed = needed;
    }
    return r;
}

} // namespace rctest
