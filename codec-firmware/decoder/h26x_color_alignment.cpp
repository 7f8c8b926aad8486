// The plane alignment sets of the colour formats an H.26x session's outputs may have.
#include <cstring>

#include "h26x_dec.h"
#include "quarn_debuglog.h"

namespace {

// Turns a colour format number into one of three fixed sets of plane alignments and copies the
// whole set to the caller. A format outside the lists is logged and gets the linear set, so the
// caller has usable values on every path.
constexpr H26xAlignment kLinear = {{128, 32, 256, 128, 16, 256, 256, 256, 256, 256, 256, 256}};
constexpr H26xAlignment kTiled8Bit = {{128, 32, 4096, 128, 32, 4096, 64, 16, 4096, 64, 16, 4096}};
constexpr H26xAlignment kPacked10Bit = {{256, 16, 4096, 256, 16, 4096, 64, 16, 4096, 64, 16, 4096}};

} // namespace

// The pointer is written without a check, so it must not be null.
void vDec_SetColorFmtAlignment(H26xAlignment* alignment, uint32_t format) {
    switch (format) {
    case 2: case 3: case 6: case 7: case 8: case 9: case 0xE: case 0xF: case 0x4003:
        *alignment = kLinear;
        return;
    case 4: case 5: case 0x8002: case 0x800E:
        *alignment = kTiled8Bit;
        return;
    case 0x4002: case 0x8006: case 0xC002:
        *alignment = kPacked10Bit;
        return;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported color format %d, using default alignment for NV12\n",
                         __func__, __LINE__, static_cast<int>(format));
        *alignment = kLinear;
        return;
    }
}
