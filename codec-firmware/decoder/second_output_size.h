// The size a second output is produced at, shared by every decoder session: the host's requested size
// corrected to the picture's aspect ratio when the session keeps it, no upscaling (a larger size falls
// back to the input's, or is adjusted along the larger side), a reduction of at most 8:1, and the scaling
// mode that results.
#pragma once

#include <cstdint>

inline constexpr uint32_t VDEC_SECOND_OUTPUT_INVALID = 0x1012;        // no second output of that size
inline constexpr uint32_t VDEC_SECOND_OUTPUT_ADJUSTED = 0x1013;       // the display size was adjusted
inline constexpr uint32_t VDEC_SECOND_OUTPUT_ASPECT_INVALID = 0x1014; // no aspect-correct size fits

struct VDecSecondOutputRequest {
    uint32_t pictureWidth; // the decoded picture (the aspect ratio to keep)
    uint32_t pictureHeight;
    uint32_t inputWidth; // what the downscaler reads (the aligned picture)
    uint32_t inputHeight;
    uint32_t width; // the host's requested second-output size
    uint32_t height;
    uint32_t keepAspect;
    uint32_t downscaler;    // the downscaler property: an adjusted size is then refused
    uint32_t afterSequence; // recomputed for a new sequence (its own log line)
};

struct VDecSecondOutputSize {
    uint32_t width;
    uint32_t height;
    uint32_t mode; // 0 no scaling, 1 horizontal, 2 vertical, 3 both
};

// Aspect-ratio correction of a display size of at most the picture's: the height, else the width, is
// shrunk (to an even value) so that the display has the picture's ratio. Returns 1, or 0x1014 when no
// such size fits in the display.
uint32_t vDec_CalcDisplay2Dimensions(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t* width,
                                     uint32_t* height);
// The same after a sequence change, with its own log line.
uint32_t vDec_ReCalcNewDisplay2Dimensions(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t* width,
                                          uint32_t* height);

// The second output's display size and scaling mode for a request. Returns 1, or the session error code
// the caller posts: 0x1014 (the aspect correction found no size) or 0x1012 (zero sizes, beyond 8:1, or an
// adjusted size with the downscaler property on). The correction always starts from the host's request,
// so a run of sequence changes never shrinks the display step by step.
uint32_t vDec_ChooseSecondOutputSize(const VDecSecondOutputRequest& request, VDecSecondOutputSize* size);
