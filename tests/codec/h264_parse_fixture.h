// The parse fixture: boots the image, opens an H.264 session with its internal buffers, copies a stream
// into the host's memory and runs the codec core on the session's worker task (in the forward path's
// place) picture by picture: the NAL walk, the new-picture set-up, the reference lists of every slice,
// marking and store, and the output lists that leave the DPB. It records what the parsers kept and the
// order in which stores left the DPB, for comparison with the independent tools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "h264_session_fixture.h"

namespace h264e2e {

struct SliceRecord {
    uint32_t nalType = 0;
    uint32_t errorCode = 0;
    H264SliceHeader header{};
    uint32_t listLength[2] = {0, 0};
    std::vector<uint32_t> list[2]; // decode indexes of the entries (~0 for the current picture)
    H264SliceEntry entry{};
};

struct PictureRecord {
    uint32_t decodeIndex = 0;
    uint32_t store = 0;
    uint8_t structure = 3;
    bool secondField = false;
    int32_t poc = 0; // as the picture's store receives them (before an MMCO 5 rebases them)
    int32_t topPoc = 0;
    int32_t bottomPoc = 0;
    int32_t markResult = 0;
    uint8_t referenceLoss = 0;
    std::vector<SliceRecord> slices;
};

struct OutputRecord {
    uint32_t decodeIndex;
    bool stillReference;
    bool notShown;
    uint16_t viewIndex;
};

struct ParseRun {
    std::vector<PictureRecord> pictures; // one per coded picture (each field of a pair its own)
    std::vector<OutputRecord> outputs;   // in the order they left the DPB
    std::vector<H264Sps> sps;            // every SPS stored, in parse order
    std::vector<H264Pps> pps;
    std::vector<std::vector<uint8_t>> scalingLists; // the 512-byte buffer of each stored SPS or PPS with one
    std::vector<uint32_t> errors;        // the error code of every walk that ended in one
    H264SeiState sei{};                  // the decoder's SEI state at the end (frame packing copied apart)
    H264FramePacking framePacking{};
    // Decode indexes in output order, pictures not to be shown left out (of one view when given).
    std::vector<uint32_t> OutputOrder(int view = -1) const;
};

class H264ParseTest : public H264SessionTest {
protected:
    // Parses the stream on core 0, one access unit per input buffer.
    ParseRun Parse(const std::vector<uint8_t>& stream);
    // The same with the inputs given.
    ParseRun ParseInputs(const std::vector<std::vector<uint8_t>>& inputs);
    std::vector<std::string> Violations();
};

} // namespace h264e2e
