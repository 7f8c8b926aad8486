// H.264 Annex B streams through the firmware's NAL walk on the core's header-engine model: every SPS,
// subset SPS, PPS, SEI (with its user data recorded or kept) and prefix NAL unit goes to its parser and every
// slice header is parsed, with the previous-slice record kept between slices as the picture preparation keeps
// it, to the end of the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264_nal_walk.h"
#include "h264_parser_rig.h"
#include "vbuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ccetest::kStreamSize) {
        return 0;
    }
    h264test::ParserRig rig;
    (void)rig.Run(std::vector<uint8_t>(data, data + size), [](H264Decoder& d) {
        d.seiUserDataEnabled = 1;
        d.seiT35Enabled = 1;
        (void)VBUF_CreatePool(2, VDEC_USER_DATA_BYTES, &d.userDataPool, VBUF_POOL_OWNED);
        (void)h264test::ParserRig::WalkAll(d, 600);
        h264DecReleaseUserData(&d);
        VBUF_DestroyPool(&d.userDataPool);
    });
    return 0;
}
