// One H.264 slice NAL unit (its header byte and RBSP as the input gives them) after parameter sets the
// firmware has stored, so that the fuzzer works on the slice header itself: byte 0 of the input picks
// the parameter sets (frame or field coding with MBAFF, picture order count type, CABAC, weighted
// prediction, redundant_pic_cnt, many references), the rest is the unit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264_parser_rig.h"
#include "h264_writer.h"

namespace {

std::vector<uint8_t> ParameterSets(uint8_t choice) {
    codecstreams::SpsFields sps;
    sps.profile = (choice & 0x40) != 0 ? 100 : 77;
    sps.widthInMbsMinus1 = 10;
    sps.heightInMapUnitsMinus1 = 8;
    sps.frameMbsOnly = (choice & 1) == 0;
    sps.mbaff = (choice & 2) != 0;
    sps.pocType = (choice >> 2) % 3;
    sps.offsetForRefFrame = {2, -1, 3};
    sps.maxNumRefFrames = 16;
    sps.gapsAllowed = (choice & 0x80) != 0;
    codecstreams::PpsFields pps;
    pps.cabac = (choice & 0x10) != 0;
    pps.weightedPred = (choice & 0x20) != 0;
    pps.weightedBipred = (choice & 0x20) != 0 ? 1 : 0;
    pps.bottomFieldPicOrder = (choice & 0x08) != 0;
    pps.redundantPicCnt = (choice & 0x40) != 0;
    pps.refIdxL0DefaultMinus1 = (choice & 0x80) != 0 ? 15 : 0;
    return codecstreams::ParameterSets(sps, pps);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > ccetest::kStreamSize / 2) {
        return 0;
    }
    std::vector<uint8_t> stream = ParameterSets(data[0]);
    const std::vector<uint8_t> startCode = {0, 0, 0, 1};
    stream.insert(stream.end(), startCode.begin(), startCode.end());
    stream.insert(stream.end(), data + 1, data + size);
    h264test::ParserRig rig;
    (void)rig.Run(stream, [&stream](H264Decoder& d) {
        for (const h264test::Unit& unit : h264test::SplitUnits(stream)) {
            (void)h264test::ParserRig::ParseUnit(d, unit);
        }
        // The same units through the walk, which also measures the slice and looks for a new picture.
        d.readPosition = d.bufferStart;
        d.remaining = static_cast<uint32_t>(stream.size());
        (void)h264test::ParserRig::WalkAll(d, 4);
    });
    return 0;
}
