/*
 * Turns the hardware step, the fuses and the mode flag into two runs of 32-bit words that announce
 * decoder and encoder capabilities. Each builder first settles a set of numeric limits, then feeds
 * them with constant tables to a CapWriter, which puts a header with codec mask and domain before
 * every property. The writer moves its own copy of the cursor; the builder hands the end position
 * back through the caller's pointer and returns the property count. No buffer size is passed in,
 * so the caller must provide room for the whole run.
 */
#include "quarn_caps.h"

#include <initializer_list>

#include "quarn_hwver.h"

namespace {

// Formats writes the four fields as consecutive words in this order.
struct Plane {
    uint32_t strideMultiple, maxStride, heightMultiple, alignment;
};
// Points at one of the constant arrays below without owning it. The count must match the array's
// length, because Formats walks the pointer by it.
struct PlaneSet {
    const Plane* planes;
    uint32_t count;
};

constexpr Plane kK8[] = {
    {64, 8192, 16, 4096}, {128, 8192, 32, 4096}, {64, 8192, 16, 4096}, {128, 8192, 32, 4096}};
constexpr Plane kK10[] = {
    {64, 8192, 16, 4096}, {256, 8192, 16, 4096}, {64, 8192, 16, 4096}, {256, 8192, 16, 4096}};
constexpr Plane kL8Mode1[] = {{128, 8192, 32, 128}, {128, 8192, 16, 128}};
constexpr Plane kL8Mode2[] = {{256, 8192, 32, 256}, {256, 8192, 16, 256}};
constexpr Plane kP10[] = {{128, 8192, 32, 256}, {128, 8192, 16, 256}};

constexpr PlaneSet K8{kK8, 4};
constexpr PlaneSet K10{kK10, 4};
constexpr PlaneSet P10{kP10, 2};
// The mode flag changes the stride multiple and the alignment from 128 to 256. A 1920-byte row
// fits the first exactly (15 x 128) but needs a 2048-byte stride under the second.
PlaneSet L8(uint32_t modeFlag) {
    return modeFlag == 0 ? PlaneSet{kL8Mode1, 2} : PlaneSet{kL8Mode2, 2};
}

struct Format {
    uint32_t format;
    PlaneSet planes;
};
struct Range {
    uint32_t type, minimum, maximum, step;
};
struct ProfileLevel {
    uint32_t profile, level;
};

// Appends header-and-property pairs at a cursor and counts the properties.
class CapWriter {
public:
    CapWriter(uint32_t* position, uint32_t domain) : position_(position), domain_(domain) {}

    // The payload is the buffer type, the format count, then for each format its id, its plane
    // count and four words per plane. One format with K8 takes 2 + 2 + 4 x 4 = 20 words, after the
    // 4 that Begin writes.
    void Formats(uint32_t mask, uint32_t bufferType, std::initializer_list<Format> formats) {
        Begin(mask, HFI_PROPERTY_SUPPORTED_FORMATS);
        Put(bufferType);
        Put(static_cast<uint32_t>(formats.size()));
        for (const Format& f : formats) {
            Put(f.format);
            Put(f.planes.count);
            for (uint32_t i = 0; i < f.planes.count; ++i) {
                const Plane& p = f.planes.planes[i];
                Put(p.strideMultiple);
                Put(p.maxStride);
                Put(p.heightMultiple);
                Put(p.alignment);
            }
        }
    }

    void Profiles(uint32_t mask, std::initializer_list<ProfileLevel> levels) {
        Begin(mask, HFI_PROPERTY_PROFILE_LEVELS);
        Put(static_cast<uint32_t>(levels.size()));
        for (const ProfileLevel& l : levels) {
            Put(l.profile);
            Put(l.level);
        }
    }

    void Ranges(uint32_t mask, std::initializer_list<Range> ranges) {
        Ranges(mask, ranges.begin(), ranges.size());
    }

    // Writes the count and then four words per range, so two ranges take 1 + 8 words after Begin's
    // 4. The initializer-list overload ends up here too.
    void Ranges(uint32_t mask, const Range* ranges, size_t count) {
        Begin(mask, HFI_PROPERTY_CAPABILITY_RANGES);
        Put(static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) {
            Put(ranges[i].type);
            Put(ranges[i].minimum);
            Put(ranges[i].maximum);
            Put(ranges[i].step);
        }
    }

    // Adds no count of its own: the words given must already be the complete payload, including
    // any count the property needs.
    void Words(uint32_t mask, uint32_t property, std::initializer_list<uint32_t> words) {
        Begin(mask, property);
        for (uint32_t w : words) {
            Put(w);
        }
    }

    uint32_t* position() const { return position_; }
    uint32_t properties() const { return properties_; }

private:
    // Advances the count by 2 because the header is itself a property, followed by the one it
    // qualifies. A zero mask is written and counted like any other.
    void Begin(uint32_t mask, uint32_t property) {
        position_ = QuarnCapRecordHeader(position_, domain_, mask);
        Put(property);
        properties_ += 2;
    }
    void Put(uint32_t word) { *position_++ = word; }

    uint32_t* position_;
    uint32_t domain_;
    uint32_t properties_ = 0;
};

// The two mbps fields differ only in their destination: mbpsRecord10 goes to the range record for
// mask 0x6002, mbpsRecord11 to the one for 0x1000.
struct DecoderLimits {
    uint32_t width, mbpf, mbpsRecord10, mbpsRecord11, fps, n43;
};

DecoderLimits GetDecoderLimits() {
    DecoderLimits limits;
    const uint32_t fuses = QuarnHwGetFuses();
    if (QuarnHwIsStep266()) {
        limits = {5760, 64800, 1944000, 1944000, 240, 1};
    } else if (QuarnHwIsStep522()) {
        limits = {5760, 64800, 1944000, 1036800, 240, 1};
    } else if (QuarnHwIsStep1034()) {
        // With this fuse set, the step announces the same six numbers as step 266.
        limits = (fuses & QUARN_FUSE_SECOND_LIMIT_SET) != 0
                     ? DecoderLimits{5760, 64800, 1944000, 1944000, 240, 1}
                     : DecoderLimits{5792, 65522, 1965660, 1965660, 480, 2};
    } else {
        limits = {4096, 36864, 2073600, 1036800, 480, 2};
    }
    // Has to follow the step selection, since it overwrites four of the chosen values. The frame
    // rate and n43 keep what the step gave them. The reduced rate is 30 full frames: 31654 x 30 =
    // 949620.
    if ((fuses & QUARN_FUSE_REDUCED_RESOLUTION) != 0) {
        limits.width = 3808;
        limits.mbpf = 31654;
        limits.mbpsRecord10 = 949620;
        limits.mbpsRecord11 = 949620;
    }
    return limits;
}

// Width and mbpf exist twice: the plain pair serves masks 0x2 and 0x1000, the Record14 pair serves
// 0x2000. They differ only in the last branch below, 4096 against 7680.
struct EncoderLimits {
    uint32_t width, mbpf, mbps, widthRecord14, mbpfRecord14, frameRateRecord6, n43;
};

EncoderLimits GetEncoderLimits() {
    EncoderLimits limits;
    if (QuarnHwIsStep266() || QuarnHwIsStep522()) {
        limits = {4096, 36864, 972000, 4096, 36864, 240, 1};
    } else if (QuarnHwIsStep1034()) {
        limits = {5792, 65522, 2087160, 5792, 65522, 480, 3};
    } else {
        limits = {4096, 36864, 1036800, 7680, 230400, 480, 3};
    }
    // Both pairs drop to the same reduced size, so even the 7680 width becomes 3808. The frame
    // rate and n43 stay as the step set them.
    if ((QuarnHwGetFuses() & QUARN_FUSE_REDUCED_RESOLUTION) != 0) {
        limits.width = limits.widthRecord14 = 3808;
        limits.mbpf = limits.mbpfRecord14 = 31654;
        limits.mbps = 949620;
    }
    return limits;
}

} // namespace

uint32_t* QuarnCapRecordHeader(uint32_t* position, uint32_t domain, uint32_t codecMask) {
    position[0] = HFI_PROPERTY_CODEC_MASK_HEADER;
    position[1] = codecMask;
    position[2] = domain;
    return position + 3;
}

uint32_t QuarnPackCapabilities(uint32_t** position, uint32_t modeFlag) {
    const DecoderLimits lim = GetDecoderLimits();
    // The limit set here and the maximum announced in range type 3 come from the same value, so
    // they agree even when a fuse has reduced it.
    QuarnHwSetFrameSizeLimit(lim.mbpf);
    const bool hostParsed = modeFlag != 0;
    const bool earlySteps = QuarnHwIsStep266() || QuarnHwIsStep522();
    // H.265 decoding cut by the fuses disappears from every decoder mask.
    const uint32_t keep = (QuarnHwGetFuses() & QUARN_FUSE_HEVC_DECODE_DISABLED) != 0 ? ~0x2000u : ~0u;
    // Host-parsed mode drops bits 0x8 and 0x10 (0x701A becomes 0x7002). With H.265 decoding fused
    // off, 0x701A becomes 0x501A.
    const uint32_t all8 = (hostParsed ? 0x7002u : 0x701Au) & keep;
    const uint32_t hevcVp9 = 0x6000u & keep;
    // The two early steps announce smaller level values in the VP9, H.265 and H.264 profile
    // records.
    const uint32_t vp9Level = earlySteps ? 0x100 : 0x200;
    const uint32_t hevcLevel = earlySteps ? 0x20000080 : 0x20000400;
    const uint32_t avcLevel = earlySteps ? 0x8000 : 0x10000;

    CapWriter w(*position, QUARN_DOMAIN_DECODER);
    // A formats record carries one buffer type, so types 2 and 3 need separate records even where
    // the codec mask is the same.
    w.Formats(all8, 2, {{HFI_COLOR_FORMAT_NV12_KPRS, K8}});
    w.Formats(all8, 3,
              {{HFI_COLOR_FORMAT_NV12_KPRS, K8},
               {HFI_COLOR_FORMAT_NV12, L8(modeFlag)},
               {HFI_COLOR_FORMAT_NV21, L8(modeFlag)}});
    w.Formats(hevcVp9, 2, {{HFI_COLOR_FORMAT_YUV420_TP10_KPRS, K10}});
    w.Formats(hevcVp9, 3, {{HFI_COLOR_FORMAT_P010, P10}, {HFI_COLOR_FORMAT_YUV420_TP10_KPRS, K10}});
    if (!hostParsed) {
        w.Profiles(0x10 & keep, {{1, 4}, {2, 4}});
    }
    w.Profiles(0x1000 & keep, {{1, 1}, {1, 2}, {1, 4}, {1, 8}});
    w.Profiles(0x4000 & keep, {{1, vp9Level}, {4, vp9Level}});
    // When the fuse removes H.265 this mask becomes 0, but the record stays, so the returned
    // property count does not depend on that fuse.
    w.Profiles(0x2000 & keep, {{1, hevcLevel}, {2, hevcLevel}});
    w.Profiles(0x2 & keep, {{0x20, avcLevel}, {0x40, avcLevel}, {2, avcLevel}, {4, avcLevel}, {1, avcLevel}});
    w.Ranges(0x6002 & keep, {{4, 1, lim.mbpsRecord10, 1}, {5, 1, lim.fps, 1}});
    // Range type 5 is fixed at 240 here, while the 0x6002 codecs take lim.fps, which can be 480.
    // That is why the two records are not merged.
    w.Ranges(0x1000 & keep, {{4, 1, lim.mbpsRecord11, 1}, {5, 1, 240, 1}});
    w.Ranges(0x7002 & keep, {{1, 96, lim.width, 1},
                             {2, 96, lim.width, 1},
                             {3, 1, lim.mbpf, 1},
                             {8, 1, 120000000, 1},
                             {44, 1, hostParsed ? 1u : 3u, 1},
                             {6, 4096, 65536, 1},
                             {7, 4096, 65536, 1}});
    if (!hostParsed) {
        // These limits are constants that ignore steps and fuses. They fit together: 1920 x 1088
        // is 120 x 68 = 8160 blocks of 16 x 16, and 8160 x 30 = 244800.
        w.Ranges(0x10 & keep, {{4, 1, 244800, 1},
                               {5, 1, 30, 1},
                               {1, 96, 1920, 1},
                               {2, 96, 1920, 1},
                               {3, 1, 8160, 1},
                               {8, 1, 40000000, 1},
                               {44, 1, 1, 1},
                               {6, 4096, 65536, 1},
                               {7, 4096, 65536, 1}});
    }
    // This mask and the next one together cover the codecs of all8: 0x2002 | 0x5018 = 0x701A, or
    // 0x2002 | 0x5000 = 0x7002 when host-parsed.
    w.Ranges(0x2002 & keep, {{43, 1, lim.n43, 1}});
    w.Ranges((hostParsed ? 0x5000u : 0x5018u) & keep, {{43, 1, lim.n43, 1}});
    if (hostParsed) {
        // The leading 4 is the number of property ids after it; Words does not add it.
        w.Words(0x2002 & keep, HFI_PROPERTY_SUPPORTED_PROPERTIES, {4, 0x201001, 0x1001, 0x1003, 0x1002});
    }
    *position = w.position();
    return w.properties();
}

// Of the fuses, only the reduced-resolution one affects these records, through the limits. The
// fuse that cuts H.265 decoding leaves the encoder masks alone.
uint32_t QuarnPackCapabilitiesExt(uint32_t** position, uint32_t modeFlag, QuarnHostDriver* driver) {
    (void)driver;
    const EncoderLimits lim = GetEncoderLimits();
    const bool hostParsed = modeFlag != 0;
    // Host-parsed encoding offers neither VP8 nor HEIC.
    const uint32_t keep = hostParsed ? ~(0x1000u | 0x8000u) : ~0u;
    const PlaneSet l8 = L8(modeFlag);

    CapWriter w(*position, QUARN_DOMAIN_ENCODER);
    w.Formats(0x3002 & keep, 1,
              {{HFI_COLOR_FORMAT_NV12, l8},
               {HFI_COLOR_FORMAT_NV21, l8},
               {HFI_COLOR_FORMAT_NV12_KPRS, K8},
               {HFI_COLOR_FORMAT_YUV420_TP10_KPRS, K10},
               {HFI_COLOR_FORMAT_P010, P10}});
    // Masks 0x2 and 0x2000 are unaffected by keep and are written as they stand. A record naming
    // 0x1000 or 0x8000 must either be ANDed with keep or sit in a branch for !hostParsed.
    w.Profiles(0x2000, {{1, 0x20000400}, {2, 0x20000400}});
    w.Profiles(0x2, {{0x20, 0x10000}, {0x40, 0x10000}, {1, 0x10000}, {2, 0x10000}, {4, 0x10000}});
    if (!hostParsed) {
        w.Profiles(0x1000, {{1, 1}});
        w.Profiles(0x8000, {{1, 1}, {2, 1}, {4, 1}, {8, 1}});
    }
    w.Ranges(0x2002, {{5, 1, lim.frameRateRecord6, 1},
                      {6, 8192, 65536, 1},
                      {7, 8192, 65536, 1},
                      {8, 1, 120000000, 1},
                      {10, 32000, 160000000, 1},
                      {16, 0, 5, 1},
                      {17, 0, 4, 1},
                      {39, 512, 500000, 1},
                      {40, 1, 34560, 1},
                      {43, 1, lim.n43, 1},
                      {44, 1, 2, 1},
                      {35, 0x1000001, 0x1000005, 1}});
    // The upper bound depends on the mode for mask 0x2 but not for 0x2000, hence two records.
    w.Ranges(0x2, {{9, 0, hostParsed ? 2u : 1u, 1}});
    w.Ranges(0x2000, {{9, 0, 1, 1}});
    if (!hostParsed) {
        w.Ranges(0x1000, {{5, 1, 240, 1},
                          {6, 8192, 65536, 1},
                          {7, 8192, 65536, 1},
                          {8, 1, 120000000, 1},
                          {10, 32000, 160000000, 1},
                          {16, 0, 3, 1},
                          {17, 0, 2, 1},
                          {43, 1, lim.n43, 1},
                          {44, 1, 2, 1},
                          {35, 0x1000001, 0x1000005, 1}});
    }
    // Minimum equals maximum, so a single value is announced: 16 here and 32 for mask 0x2000.
    w.Ranges(0x1002 & keep, {{20, 16, 16, 1}});
    w.Ranges(0x2000, {{20, 32, 32, 1}});
    // Counting in steps of 16 from 96 reaches each width the limits can hold, for example 4096 =
    // 96 + 250 x 16.
    w.Ranges(0x2, {{1, 96, lim.width, 16},
                   {2, 96, lim.width, 16},
                   {3, 1, lim.mbpf, 1},
                   {4, 1, lim.mbps, 1},
                   {21, 0, 5, 1},
                   {32, 0, 51, 1},
                   {33, 0, 51, 1},
                   {34, 0, 51, 1}});
    w.Ranges(0x3002 & keep, {{36, 96, lim.width, 16}, {37, 96, lim.width, 16}});
    if (hostParsed) {
        // Differs from the other branch only by range type 19; a change to the shared ranges has
        // to be made in both.
        w.Ranges(0x2000, {{1, 96, lim.widthRecord14, 1},
                          {2, 96, lim.widthRecord14, 1},
                          {3, 1, lim.mbpfRecord14, 1},
                          {4, 1, lim.mbps, 1},
                          {19, 0, 1, 1},
                          {32, 0, 63, 1},
                          {33, 0, 63, 1},
                          {34, 0, 63, 1}});
    } else {
        w.Ranges(0x2000, {{1, 96, lim.widthRecord14, 1},
                          {2, 96, lim.widthRecord14, 1},
                          {3, 1, lim.mbpfRecord14, 1},
                          {4, 1, lim.mbps, 1},
                          {32, 0, 63, 1},
                          {33, 0, 63, 1},
                          {34, 0, 63, 1}});
    }
    // In host-parsed mode the mask is 0 here, yet the record is still written and counted.
    w.Ranges(0x1000 & keep, {{1, 96, lim.width, 1},
                             {2, 96, lim.width, 1},
                             {3, 1, lim.mbpf, 1},
                             {4, 1, lim.mbps, 1},
                             {32, 0, 127, 1},
                             {33, 0, 127, 1}});
    if (!hostParsed) {
        w.Ranges(0x8000, {{1, 96, 4096, 16}, {2, 96, 4096, 16}, {5, 1, 60, 1}});
    }
    w.Words(0x2, 0x100A, {1});
    w.Words(0x2000, 0x100A, {0x11});
    w.Ranges(0x3002 & keep, {{47, 1, 4, 90}, {48, 0, 2, 1}});
    if (!hostParsed) {
        w.Formats(0x8000, 1, {{HFI_COLOR_FORMAT_NV12_KPRS, K8}});
        w.Words(0x8000, 0x1016, {1});
    }
    *position = w.position();
    return w.properties();
}

// Works the limits out again from steps and fuses, so it needs no earlier packing call and does
// not set the frame-size limit.
uint32_t QuarnCaps_DecoderMaxWidth() {
    return GetDecoderLimits().width;
}
