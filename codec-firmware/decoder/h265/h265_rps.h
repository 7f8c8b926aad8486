// H.265 short-term reference picture sets (clause 7.3.7 of ITU-T H.265, with inter-RPS prediction,
// clause 7.4.8): the parse into an SPS's record, the clamp of the counts to the DPB size and the order of
// the entries.
#pragma once

#include <cstdint>

#include "h265_param_sets.h"

struct H265Decoder;

// st_ref_pic_set(index) into the SPS's record of that index (inSliceHeader: index is
// num_short_term_ref_pic_sets); 0 or an error code (60 to 64, 45, 255).
uint32_t ox_h265VspParseRps(H265Decoder* decoder, H265Sps* sps, uint32_t index, bool inSliceHeader);
void h265VspClampRpsCounts(uint32_t* negative, uint32_t* positive, uint32_t max);
void h265VspSortRps(H265StRps* rps);
