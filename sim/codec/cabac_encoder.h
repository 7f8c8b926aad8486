// The binary arithmetic encoder of H.264 CABAC (H.264 clause 9.3.4; H.265 uses the same engine), writing
// into an RbspBits. Contexts are initialised from an (m, n) pair at the slice QP (clause 9.3.1.1).
#pragma once

#include <cstdint>

#include "rbsp_bits.h"

namespace codecsim {

struct CabacContext {
    uint8_t state = 0;
    uint8_t mps = 0;
    static CabacContext from(int m, int n, int sliceQp);
};

class CabacEncoder {
public:
    explicit CabacEncoder(RbspBits& out) : out_(out) {}

    // Starts (or, after PCM samples, restarts) the engine at the current bit position.
    void start();
    void encode(CabacContext& context, unsigned bin);
    // A bin of probability one half (H.264 clause 9.3.4.4, H.265 clause 9.3.4.3.4).
    void encode_bypass(unsigned bin);
    // The terminating bin (end_of_slice_flag, the I_PCM bin); a 1 flushes the engine.
    void terminate(unsigned bin);

private:
    void renormalise();
    void put_bit(unsigned bit);
    void flush();

    RbspBits& out_;
    uint32_t low_ = 0;
    uint32_t range_ = 510;
    uint32_t outstanding_ = 0;
    bool first_ = true;
};

} // namespace codecsim
