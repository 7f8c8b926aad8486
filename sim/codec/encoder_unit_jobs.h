// The job log of a core's encoder units: one entry for every job a unit finished, with what it read and
// wrote, so that a test can take a frame's reconstruction from the unit that made it and compare a
// decode of the stream with it, or check an image's passes (their order, sizes and output areas).
//   search jobs (the search unit, 0x1404): the input picture, the references, the reconstruction (its
//     address and the picture itself), the slice kind and QP;
//   stream jobs (the stream processor, 0x0C30): the slice kind and QP of the frame, the bits it needed,
//     the bytes it wrote, the slices and whether it overflowed;
//   image passes (0x0008 = 0x100): downscaling, search and coding passes with their source and coded
//     sizes and every area they wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder_descriptors.h"
#include "encoder_picture.h"
#include "h264_slice_coder.h"

namespace codecsim {

struct EncoderUnitJob {
    enum class Kind { Search, Stream, DownscalePass, SearchPass, CodingPass };
    struct Area {
        BufferPort port;
        uint32_t address = 0;
        uint32_t bytes = 0;
    };

    uint32_t core = 0;
    Kind kind = Kind::Search;
    uint64_t start = 0; // virtual time of the start and of the completion
    uint64_t done = 0;
    bool lateCompletion = false; // it completed after its watchdog fired
    uint32_t codec = 0;          // the 0x3800 codec code: 0 H.264, 9 H.265
    SliceKind slice = SliceKind::I;
    int qp = 0;
    uint32_t sourceWidth = 0; // the picture read (0x3830; 0x3840 in downscaling passes)
    uint32_t sourceHeight = 0;
    uint32_t codedWidth = 0; // the coded size (0x3834)
    uint32_t codedHeight = 0;
    uint32_t input = 0;                        // luma address of the input picture
    uint32_t references[2] = {};               // luma addresses of the list-0 and list-1 references (0: none)
    uint32_t reconstruction = 0;               // luma address of the reconstruction (0: none written)
    std::shared_ptr<const Picture420> picture; // the reconstruction (coded size)
    uint64_t bits = 0;                         // stream jobs: the bits the frame needed
    uint32_t bytes = 0;                        // stream jobs: the bytes written
    uint32_t slices = 0;
    bool overflow = false;
    std::vector<Area> areas; // image passes: what they wrote, in order

    std::string to_string() const;
};

const char* JobKindName(EncoderUnitJob::Kind kind);

} // namespace codecsim
