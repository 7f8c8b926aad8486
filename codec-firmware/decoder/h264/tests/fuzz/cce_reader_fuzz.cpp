// Bitstream bytes through the core's header-engine model and the firmware's syntax-element reader: a
// walk from start code to start code that reads each unit's header and a run of elements of every kind
// (fixed-length, Exp-Golomb, conditional, more_rbsp_data, list modification, marking), with the end
// checks and the drain between units.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cce_reader_fixture.h"

namespace {

void Walk(CceReader& reader) {
    for (int unit = 0; unit < 16; ++unit) {
        uint32_t found = 0;
        if (!CceReader_LongCommand(&reader, CceReader_SearchCommand(0x100), "%s(%d): SC WD fired\n", "fuzz",
                                   1, &found) ||
            (found & 0x80000000u) != 0) {
            break;
        }
        const uint32_t header = CceReader_U(&reader, 8);
        CceReader_Push(&reader, CCE_CMD_UE);
        CceReader_Push(&reader, CCE_CMD_SE);
        CceReader_Push(&reader, 1);
        CceReader_Push(&reader, CCE_CMD_CONDITION);
        CceReader_Push(&reader, CCE_CMD_COND_UE);
        for (int i = 0; i < 5; ++i) {
            (void)CceReader_Pop(&reader);
        }
        if ((header & 1u) != 0) {
            CceReader_Push(&reader, CCE_CMD_LIST_MODIFICATION | (16u << 8));
        } else {
            CceReader_Push(&reader, CCE_CMD_MARKING | (16u << 8));
        }
        for (int words = 0; words < 40; ++words) {
            const uint32_t word = CceReader_Pop(&reader);
            if ((word & 0xC0000000u) != 0) {
                break;
            }
        }
        (void)CceReader_MoreRbspData(&reader);
        (void)CceReader_ErrCheck(&reader, "fuzz", 2);
        CceReader_Drain(&reader);
        (void)CceReader_ResEmptyCheck(&reader, "fuzz", 3);
    }
    CceReader_Stop(&reader);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ccetest::kStreamSize) {
        return 0;
    }
    ccetest::ReaderRig rig;
    (void)rig.Run(std::vector<uint8_t>(data, data + size), Walk);
    return 0;
}
