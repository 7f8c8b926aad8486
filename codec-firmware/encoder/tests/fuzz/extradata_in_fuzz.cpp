// The extra-data records a host places behind an input frame, as the Worker walks them before it
// programs the frame: the input is the area itself (the session's area size is the input's size), so
// every record size, type and data size is reachable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn_venc_extradata_in.h"
#include "quarn_venc_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    // A copy of exactly the input's length, so that a read beyond the area is caught.
    std::vector<uint8_t> area(data, data + size);
    VencSharedParam param{};
    QuarnVencInitExtradataHeaders(&param);
    param.extradataIndexB = 1;
    param.extradataMetadata = 1;
    param.extradataAux = 1;
    VencFrameDecision decision{};
    (void)QuarnVencParseExtradataArea(area.data(), static_cast<uint32_t>(area.size()), &param, &decision,
                                      0x40000000u);
    return 0;
}
