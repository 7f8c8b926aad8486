// What ffmpeg's H.264 decoder reports about a stream: the -debug pict line of every slice (structure,
// type, order counts, active references, QP) and ffprobe's frames (coded picture numbers in output order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecstreams {

// One slice line of -debug pict: "slice:1 F mb:0 I fix IDR frame:0 poc:T/B ref:a/b qp:Q ...".
struct PictSlice {
    uint32_t slice = 0;
    char structure = 'F'; // F frame, T top field, B bottom field
    uint32_t firstMb = 0;
    char type = 'I';
    bool idr = false;
    uint32_t frameNum = 0;
    int32_t pocTop = 0; // as printed: for pic_order_cnt_type 0 the decoder counts from 65536
    int32_t pocBottom = 0;
    uint32_t ref0 = 0;
    uint32_t ref1 = 0;
    int32_t qp = 0;
};
// ffmpeg -threads 1 -debug pict -i path -f null -: the slices of the decoding instance, in decode order.
std::optional<std::vector<PictSlice>> ReadDebugPict(const std::string& path);

// ffprobe -show_frames -show_entries frame=coded_picture_number -of csv: decode indexes in output order.
std::optional<std::vector<uint32_t>> ReadCodedPictureNumbers(const std::string& path);

// ffprobe -show_frames of any stream: each shown frame in output order with the byte position of its
// packet, its size and whether it is a key frame.
struct ProbedPosition {
    uint64_t position = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool key = false;
};
std::optional<std::vector<ProbedPosition>> ProbeFramePositions(const std::string& path);

} // namespace codecstreams
