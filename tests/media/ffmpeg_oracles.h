// Readers of what the independent tools say about a stream: ffmpeg's trace_headers bitstream filter (the
// syntax elements of every unit, by packet), ffmpeg's -debug pict lines of the H.264 decoder (per slice:
// structure, type, order counts, active references, QP) and ffprobe's frames (coded picture numbers in
// output order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace media {

// One unit as trace_headers prints it ("Sequence Parameter Set", "Slice Header", ...).
struct TraceUnit {
    std::string kind;
    std::vector<std::pair<std::string, int64_t>> fields; // in bitstream order; names as printed
    bool Has(const std::string& name) const;
    // The first value of the name, or fallback.
    int64_t Get(const std::string& name, int64_t fallback = 0) const;
    // Every value of the name, in order.
    std::vector<int64_t> All(const std::string& name) const;
};

struct TracePacket {
    std::vector<TraceUnit> units;
    std::vector<const TraceUnit*> Units(const std::string& kind) const;
};

struct TraceHeaders {
    std::vector<TraceUnit> extradata;
    std::vector<TracePacket> packets;
    // Every unit of a kind, in stream order (extradata left out).
    std::vector<const TraceUnit*> Units(const std::string& kind) const;
};

// ffmpeg -i path -c copy -bsf:v trace_headers -f null -
std::optional<TraceHeaders> ReadTraceHeaders(const std::string& path);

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

} // namespace media
