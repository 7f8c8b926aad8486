/*
 * Serialises an encoder job to bytes and rebuilds an equivalent job from them. A record is a
 * header of twelve words, the first block of each slice, one decision byte per block padded to a
 * word, and then the raw samples of the PCM blocks alone. A reader can fetch it in steps:
 * JobRecordSize takes the header and gives the length up to the samples, and JobRecordSampleBytes
 * takes that front part and gives the length of the rest. ReadJobRecord validates the whole before
 * it constructs a coder.
 */
#include "encoder_job_record.h"

#include <algorithm>
#include <cstdio>

namespace codecsim {

namespace {

constexpr uint32_t kMagic = 0x3152'4A45;      // "EJR1"
constexpr uint32_t kLargestBlocks = 1u << 16; // the largest picture the units code
constexpr uint32_t kHevc = 9;                 // the 0x3800 codec code of H.265

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

uint32_t WordAt(const uint8_t* bytes, std::size_t at) {
    // The top byte is cast first because shifting a promoted int by 24 could reach its sign bit.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint32_t Padded(uint32_t bytes) {
    // Rounds up to a whole word: 97 gives 100, and 100 stays 100.
    return (bytes + 3) & ~3u;
}

// The block of the codec (a macroblock, a coding tree block), the bytes of its samples, and whether a
// decision byte of the record is PCM.
uint32_t BlockSize(uint32_t codec) {
    return codec == kHevc ? H265SliceCoder::CTB : 16;
}
uint32_t SampleBytes(uint32_t codec) {
    // Luma plus two quarter-size chroma blocks: a 16x16 macroblock has 256 + 128 = 384 bytes.
    return BlockSize(codec) * BlockSize(codec) * 3 / 2;
}
bool IsPcm(uint32_t codec, uint8_t decision) {
    return codec == kHevc ? decision == static_cast<uint8_t>(H265SliceCoder::Mode::Pcm) : decision != 0;
}

// The luma block and its two chroma blocks of block `index`, with a visitor per sample.
template <typename Picture, typename F>
void ForEachSample(Picture& picture, uint32_t size, uint32_t blocksWide, uint32_t index, F&& f) {
    // Writer and reader share this order: luma by rows, then chroma plane 0, then plane 1. With 4
    // blocks per row, index 5 gives bx 1 and by 1, so a 16-sample block starts at column 16 of row
    // 16.
    const uint32_t bx = index % blocksWide, by = index / blocksWide;
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            f(picture.y[(by * size + y) * picture.width + bx * size + x]);
        }
    }
    const uint32_t half = size / 2;
    for (int plane = 0; plane < 2; ++plane) {
        for (uint32_t y = 0; y < half; ++y) {
            for (uint32_t x = 0; x < half; ++x) {
                f(picture.chroma(plane)[(by * half + y) * (picture.width / 2) + bx * half + x]);
            }
        }
    }
}

} // namespace

// The job must hold one of the two coders; without hevc, coder is dereferenced. The input picture
// must cover every PCM block, as its samples are copied from there.
std::vector<uint8_t> WriteJobRecord(const EncoderJob& job, const Picture420& input) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> decisions;
    uint32_t blocksWide = 0;
    if (job.hevc) {
        const H265SliceCoder& coder = *job.hevc;
        const H265CodingSetup& setup = coder.setup();
        blocksWide = coder.ctb_width();
        // ReadJobRecord unpacks these bits in the same positions, so both must change together.
        const uint32_t flags = uint32_t{setup.cabacInitFlag} | uint32_t{setup.pcm} << 1 |
                               uint32_t{setup.transquantBypass} << 2 | uint32_t{setup.saoLuma} << 3 |
                               uint32_t{setup.saoChroma} << 4 | uint32_t{setup.splitTransformCoded} << 5;
        // Both codecs write twelve words and keep width, height and slice count in the last three,
        // at bytes 36, 40 and 44, where the size functions look for them. In the tile word, 2
        // columns, 1 row, width 5, height 4 and acrossTiles give 0x84050102; the height is cut to
        // 7 bits to leave bit 31 free.
        for (uint32_t word :
             {kMagic, kHevc, static_cast<uint32_t>(setup.kind), static_cast<uint32_t>(setup.qp), flags,
              static_cast<uint32_t>(setup.pcmBitsLuma), static_cast<uint32_t>(setup.pcmBitsChroma),
              static_cast<uint32_t>(setup.maxMergeCand),
              setup.tileColumns | setup.tileRows << 8 | setup.tileWidth << 16 |
                  (setup.tileHeight & 0x7Fu) << 24 | uint32_t{setup.acrossTiles} << 31,
              blocksWide, coder.ctb_count() / blocksWide, static_cast<uint32_t>(job.sliceFirsts.size())}) {
            PutWord(out, word);
        }
        for (uint32_t ctb = 0; ctb < coder.ctb_count(); ++ctb) {
            decisions.push_back(static_cast<uint8_t>(coder.mode(ctb)));
        }
    } else {
        const H264SliceCoder& coder = *job.coder;
        const H264CodingSetup& setup = coder.setup();
        blocksWide = coder.mb_width();
        for (uint32_t word :
             {kMagic, job.codec, static_cast<uint32_t>(setup.kind), static_cast<uint32_t>(setup.qp),
              uint32_t{setup.cabac}, static_cast<uint32_t>(setup.cabacInitIdc),
              static_cast<uint32_t>(setup.disableDeblocking), static_cast<uint32_t>(setup.alphaOffset),
              static_cast<uint32_t>(setup.betaOffset), coder.mb_width(), coder.mb_height(),
              static_cast<uint32_t>(job.sliceFirsts.size())}) {
            PutWord(out, word);
        }
        for (uint32_t mb = 0; mb < coder.mb_count(); ++mb) {
            decisions.push_back(coder.pcm(mb) ? 1 : 0);
        }
    }
    for (uint32_t first : job.sliceFirsts) {
        PutWord(out, first);
    }
    out.insert(out.end(), decisions.begin(), decisions.end());
    // Everything before the decisions is whole words, so padding the total equals padding the
    // decisions alone, as JobRecordSize counts it.
    out.resize(Padded(static_cast<uint32_t>(out.size())));
    const uint32_t codec = job.hevc ? kHevc : job.codec;
    for (uint32_t block = 0; block < decisions.size(); ++block) {
        if (IsPcm(codec, decisions[block])) {
            ForEachSample(input, BlockSize(codec), blocksWide, block,
                          [&](uint8_t sample) { out.push_back(sample); });
        }
    }
    return out;
}

// Reads up to byte 47, so the caller must supply the full header. A result of 0 means that the
// header was rejected.
uint32_t JobRecordSize(const uint8_t* header) {
    const uint32_t width = WordAt(header, 36), height = WordAt(header, 40);
    const uint32_t slices = WordAt(header, 44), codec = WordAt(header, 4);
    // Width is tested for 0 before it divides. Comparing height with the quotient bounds the
    // product without computing it, so width * height cannot overflow: width 256 allows heights up
    // to 256.
    if (WordAt(header, 0) != kMagic || (codec != 0 && codec != kHevc) || width == 0 || height == 0 ||
        width > kLargestBlocks || height > kLargestBlocks / width || slices == 0 || slices > width * height) {
        return 0;
    }
    return JOB_RECORD_HEADER_BYTES + 4 * slices + Padded(width * height);
}

// Returns 0 both for an incomplete or invalid front part and for a valid one without PCM blocks,
// so the result alone does not tell them apart.
uint32_t JobRecordSampleBytes(const std::vector<uint8_t>& front) {
    const uint32_t size = front.size() >= JOB_RECORD_HEADER_BYTES ? JobRecordSize(front.data()) : 0;
    if (size == 0 || front.size() < size) {
        return 0;
    }
    const uint32_t flagsAt = JOB_RECORD_HEADER_BYTES + 4 * WordAt(front.data(), 44);
    const uint32_t blocks = WordAt(front.data(), 36) * WordAt(front.data(), 40);
    const uint32_t codec = WordAt(front.data(), 4);
    uint32_t pcmBlocks = 0;
    for (uint32_t block = 0; block < blocks; ++block) {
        pcmBlocks += IsPcm(codec, front[flagsAt + block]) ? 1 : 0;
    }
    return pcmBlocks * SampleBytes(codec);
}

// On failure returns null and sets error; on success error is left as it was. Bytes beyond the
// last needed sample are ignored.
std::shared_ptr<EncoderJob> ReadJobRecord(const std::vector<uint8_t>& record, std::string& error) {
    // The length test must come first, since JobRecordSize reads the header without a bound.
    if (record.size() < JOB_RECORD_HEADER_BYTES || JobRecordSize(record.data()) == 0 ||
        record.size() < JobRecordSize(record.data())) {
        error = "the intermediate record's header is not one";
        return nullptr;
    }
    const uint8_t* bytes = record.data();
    const uint32_t codec = WordAt(bytes, 4);
    const uint32_t kindWord = WordAt(bytes, 8);
    const SliceKind kind = kindWord == 2 ? SliceKind::B : kindWord == 1 ? SliceKind::P : SliceKind::I;
    const int qp = static_cast<int>(WordAt(bytes, 12) & 0x3F);
    const uint32_t blocksWide = WordAt(bytes, 36), blocksHigh = WordAt(bytes, 40), slices = WordAt(bytes, 44);
    const uint32_t blocks = blocksWide * blocksHigh;
    auto job = std::make_shared<EncoderJob>();
    job->codec = codec;
    job->kind = kind;
    job->qp = qp;
    std::size_t at = JOB_RECORD_HEADER_BYTES;
    for (uint32_t i = 0; i < slices; ++i, at += 4) {
        const uint32_t first = WordAt(bytes, at);
        // The first slice starts at block 0 and each later one strictly after its predecessor: 0,
        // 33, 66 passes, while 0, 33, 33 is refused.
        if (first >= blocks || (i == 0 ? first != 0 : first <= job->sliceFirsts.back())) {
            error = "the intermediate record's slices are not in order";
            return nullptr;
        }
        job->sliceFirsts.push_back(first);
    }
    std::vector<uint8_t> decisions(bytes + at, bytes + at + blocks);
    at += Padded(blocks);
    uint32_t pcmBlocks = 0;
    for (uint8_t decision : decisions) {
        // These bytes are cast to Mode further down, so values above Pcm, the highest accepted,
        // are stopped here. For H.264 any nonzero byte counts as PCM.
        if (codec == kHevc && decision > static_cast<uint8_t>(H265SliceCoder::Mode::Pcm)) {
            error = "the intermediate record holds a coding decision that is not one";
            return nullptr;
        }
        pcmBlocks += IsPcm(codec, decision) ? 1 : 0;
    }
    // The copy loop below advances through the record without checks, so the full sample length
    // has to be proven here.
    if (record.size() < at + std::size_t{pcmBlocks} * SampleBytes(codec)) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the intermediate record ends before the samples of its %u PCM blocks", pcmBlocks);
        error = text;
        return nullptr;
    }
    const uint32_t size = BlockSize(codec);
    // The job owns the picture that the coder is built on. Its member is declared before both
    // coders and is therefore destroyed after them. The dimensions are whole blocks, and only PCM
    // blocks are filled from the record.
    job->samples = std::make_unique<Picture420>(blocksWide * size, blocksHigh * size);
    for (uint32_t block = 0; block < blocks; ++block) {
        if (IsPcm(codec, decisions[block])) {
            ForEachSample(*job->samples, size, blocksWide, block,
                          [&](uint8_t& sample) { sample = bytes[at++]; });
        }
    }
    if (codec == kHevc) {
        H265CodingSetup setup;
        setup.kind = kind;
        setup.qp = qp;
        const uint32_t flags = WordAt(bytes, 16);
        setup.cabacInitFlag = (flags & 1u) != 0;
        setup.pcm = (flags & 2u) != 0;
        setup.transquantBypass = (flags & 4u) != 0;
        setup.saoLuma = (flags & 8u) != 0;
        setup.saoChroma = (flags & 16u) != 0;
        setup.splitTransformCoded = (flags & 32u) != 0;
        setup.pcmBitsLuma = static_cast<int>(WordAt(bytes, 20) & 0xF);
        setup.pcmBitsChroma = static_cast<int>(WordAt(bytes, 24) & 0xF);
        setup.maxMergeCand = static_cast<int>(WordAt(bytes, 28) & 7);
        const uint32_t tiles = WordAt(bytes, 32);
        // A stored 0 is raised to 1, so there is at least one tile column and row.
        setup.tileColumns = std::max(tiles & 0xFFu, 1u);
        setup.tileRows = std::max((tiles >> 8) & 0xFFu, 1u);
        setup.tileWidth = (tiles >> 16) & 0xFFu;
        setup.tileHeight = (tiles >> 24) & 0x7Fu;
        setup.acrossTiles = (tiles >> 31) != 0;
        // The depths are checked only when PCM is enabled; otherwise they pass through unused by
        // this test.
        if (setup.pcm && (setup.pcmBitsLuma < 1 || setup.pcmBitsLuma > 8 || setup.pcmBitsChroma < 1 ||
                          setup.pcmBitsChroma > 8)) {
            error = "the intermediate record's PCM sample depths are outside 1..8";
            return nullptr;
        }
        std::vector<H265SliceCoder::Mode> modes;
        for (uint8_t decision : decisions) {
            modes.push_back(static_cast<H265SliceCoder::Mode>(decision));
        }
        job->hevc = std::make_unique<H265SliceCoder>(setup, *job->samples, std::move(modes));
        job->hevc->use_slices(job->sliceFirsts);
        return job;
    }
    H264CodingSetup setup;
    setup.kind = kind;
    setup.qp = qp;
    setup.cabac = WordAt(bytes, 16) != 0;
    setup.cabacInitIdc = static_cast<int>(WordAt(bytes, 20) & 3);
    // The remainder keeps the value within 0 to 2.
    setup.disableDeblocking = static_cast<int>(WordAt(bytes, 24) % 3);
    // The signed cast restores negative offsets: -2 is stored as 0xFFFFFFFE and comes back as -2.
    setup.alphaOffset = static_cast<int32_t>(WordAt(bytes, 28));
    setup.betaOffset = static_cast<int32_t>(WordAt(bytes, 32));
    // The decision bytes are handed over as they are, and the slice starts stay in the job.
    job->coder = std::make_unique<H264SliceCoder>(setup, *job->samples, std::move(decisions));
    return job;
}

} // namespace codecsim
