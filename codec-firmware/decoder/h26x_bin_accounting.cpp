// The bins a stream-engine run wrote: its bit counters give the bytes of header and residue bins, which
// the pixel engine reads and the bin rings advance by (in 256-byte steps).
#include "chunk_ring_buf.h"
#include "h26x_dec_framework.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "video_decoder_utils";
constexpr uint32_t kHeaderBinBits = 0xDC0;
constexpr uint32_t kResidueBinBits = 0xDC4;

uint32_t BinBytes(uint32_t core, uint32_t offset) {
    return static_cast<uint32_t>((uint64_t{hal_reg_read(0xE0000000u + core * 0x8000u + offset)} + 7) / 8);
}

uint32_t RoundUp256(uint32_t bytes) {
    return static_cast<uint32_t>((uint64_t{bytes} + 255) & ~uint64_t{255});
}

} // namespace

void vDec_UpdateBinSize(uint32_t core, H26xDecPipeline* pipeline, uint32_t* headerSize, uint32_t* residueSize,
                        uint32_t pictureNumber, uint32_t headerLimit, uint32_t residueLimit,
                        uint32_t* headerBytes, uint32_t* residueBytes) {
    const uint32_t header = BinBytes(core, kHeaderBinBits);
    if (header > headerLimit) {
        // The engine wrote past the picture's room in the ring: what follows it is overwritten.
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Overflow on hdr bin buffer %d > %d\n", __func__, __LINE__,
                         static_cast<int>(header), static_cast<int>(headerLimit));
        QUARN_ASSERT(false, kSource);
    }
    const uint32_t residue = BinBytes(core, kResidueBinBits);
    if (residue > residueLimit) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Overflow on res bin buffer %d > %d\n", __func__, __LINE__,
                         static_cast<int>(residue), static_cast<int>(residueLimit));
        QUARN_ASSERT(false, kSource);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Picture %d bins: hdr %d res %d\n", static_cast<int>(pictureNumber),
                     static_cast<int>(header), static_cast<int>(residue));
    *headerBytes = header;
    *residueBytes = residue;
    *headerSize = RoundUp256(header);
    *residueSize = RoundUp256(residue);
    ChunkRingBufAdvanceWr(pipeline->binHeader, *headerSize);
    ChunkRingBufAdvanceWr(pipeline->binResidue, *residueSize);
}
