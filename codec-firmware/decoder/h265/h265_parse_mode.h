// The H.265 parse-mode hooks: one global table whose functions differ between firmware-parsed sessions
// (which parse the bitstream through the header engine) and host-parsed sessions (whose host gives the
// picture parameters). The last session created decides which set is in force; before any, the
// firmware-parsed set is.
#pragma once

#include <cstdint>

#include "h265_dpb.h"
#include "h265_slice_header.h"

struct H265Decoder;

struct H265DecParseModeHooks {
    void (*DpbInit)(H265Dpb* dpb, uint32_t sizeLimit);
    void (*BuildRefList)(H265Dpb* dpb, const H265RpsInput& input);
    uint32_t (*RpsParseHook)(H265Decoder* decoder, H265Sps* sps, uint32_t index, bool inSliceHeader);
    uint32_t (*PpsParseHook)(H265Decoder* decoder);
    uint32_t (*SpsParseHook)(H265Decoder* decoder);
    uint32_t (*NumPicTotalCurr)(H265Decoder* decoder, const H265Sps* sps, const H265SliceHeader* slice);
    uint32_t (*RpsLtParseHook)(H265Decoder* decoder, H265Sps* sps, H265SliceHeader* slice);
    // At the first slice segment of a picture: its order count, skipping and frame-info record (the
    // index, H265_NO_PICTURE when none was free; such a picture is skipped).
    uint32_t (*SetupNewPicFrmInfo)(H265Decoder* decoder, H265Dpb* dpb, bool* skip);
};

uint32_t ox_h265DecSetupNewPic(H265Decoder* decoder, H265Dpb* dpb, bool* skip);

// The hooks in force.
[[nodiscard]] const H265DecParseModeHooks& h265DecParseModeHooks();
// Installs the firmware-parsed set (creation of a firmware-parsed H.265 session).
void h265DecInstallFirmwareParsedHooks();
