// The start of a picture in firmware-parsed mode: its order count, whether it is skipped, and the
// frame-info record it is decoded into.
#include "h265_decoder.h"
#include "h265_dpb.h"
#include "h265_parse_mode.h"

uint32_t ox_h265DecSetupNewPic(H265Decoder* decoder, H265Dpb* dpb, bool* skip) {
    // The previous-picture record takes NoOutputOfPriorPicsFlag before the skipping decision moves the
    // IRAP tracking on (a CRA picture that starts the stream is told by it).
    h265DecSavePrevSliceInfo(decoder, true);
    *skip = h265DecDecideSkip(decoder);
    decoder->prevPic.PicOrderCntVal = decoder->poc.PicOrderCntVal;
    dpb->current = H265_NO_PICTURE;
    uint8_t index = H265_NO_PICTURE;
    if (!h265DpbAllocFrmInfo(dpb, decoder->poc.PicOrderCntVal, decoder->slice.TemporalId, &index)) {
        // No record to decode into: the picture travels as skipped, without a frame info.
        *skip = true;
        return H265_NO_PICTURE;
    }
    return index;
}
