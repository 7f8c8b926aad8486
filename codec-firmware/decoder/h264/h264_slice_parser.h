// The H.264 slice header parse (clause 7.3.3 of ITU-T H.264 with Annex H's MVC extension) through the
// header engine, the detection of a new picture (clause 7.4.1.2.4) and the record of the picture in
// progress.
#pragma once

#include <cstdint>

struct H264Decoder;

void h264VspParseSliceHdr(H264Decoder* decoder, uint32_t nalUnitType, uint32_t nalRefIdc);
void h264VspRefPicListReordering(H264Decoder* decoder);
void h264VspMvcRefPicListReordering(H264Decoder* decoder);
void h264VspPredWeightTable(H264Decoder* decoder);
void h264VspGetRefPicMarkingInfo(H264Decoder* decoder);
[[nodiscard]] uint32_t h264DecIsNewPicture(const H264Decoder* decoder);
void h264DecSavePrevSliceInfo(H264Decoder* decoder, uint32_t isNewPicture);
