#include "encoder_job_record.h"

#include <cstdio>

namespace codecsim {

namespace {

constexpr uint32_t kMagic = 0x3152'4A45; // "EJR1"
constexpr uint32_t kPcmSampleBytes = 384;
constexpr uint32_t kLargestMbs = 1u << 16; // the largest picture the units code

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

uint32_t WordAt(const uint8_t* bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint32_t Padded(uint32_t bytes) {
    return (bytes + 3) & ~3u;
}

// The 16x16 block of a macroblock and its two 8x8 chroma blocks, with a visitor per sample.
template <typename Picture, typename F>
void ForEachSample(Picture& picture, uint32_t mbWidth, uint32_t mb, F&& f) {
    const uint32_t mx = mb % mbWidth, my = mb / mbWidth;
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            f(picture.y[(my * 16 + y) * picture.width + mx * 16 + x]);
        }
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                f(picture.chroma(plane)[(my * 8 + y) * (picture.width / 2) + mx * 8 + x]);
            }
        }
    }
}

} // namespace

std::vector<uint8_t> WriteJobRecord(const EncoderJob& job, const Picture420& input) {
    const H264SliceCoder& coder = *job.coder;
    const H264CodingSetup& setup = coder.setup();
    std::vector<uint8_t> out;
    for (uint32_t word :
         {kMagic, job.codec, static_cast<uint32_t>(setup.kind), static_cast<uint32_t>(setup.qp),
          uint32_t{setup.cabac}, static_cast<uint32_t>(setup.cabacInitIdc),
          static_cast<uint32_t>(setup.disableDeblocking), static_cast<uint32_t>(setup.alphaOffset),
          static_cast<uint32_t>(setup.betaOffset), coder.mb_width(), coder.mb_height(),
          static_cast<uint32_t>(job.sliceFirsts.size())}) {
        PutWord(out, word);
    }
    for (uint32_t first : job.sliceFirsts) {
        PutWord(out, first);
    }
    for (uint32_t mb = 0; mb < coder.mb_count(); ++mb) {
        out.push_back(coder.pcm(mb) ? 1 : 0);
    }
    out.resize(Padded(static_cast<uint32_t>(out.size())));
    for (uint32_t mb = 0; mb < coder.mb_count(); ++mb) {
        if (coder.pcm(mb)) {
            ForEachSample(input, coder.mb_width(), mb, [&](uint8_t sample) { out.push_back(sample); });
        }
    }
    return out;
}

uint32_t JobRecordSize(const uint8_t* header) {
    const uint32_t mbs = WordAt(header, 36) * WordAt(header, 40);
    const uint32_t slices = WordAt(header, 44);
    if (WordAt(header, 0) != kMagic || mbs == 0 || mbs > kLargestMbs || slices == 0 || slices > mbs) {
        return 0;
    }
    return JOB_RECORD_HEADER_BYTES + 4 * slices + Padded(mbs);
}

uint32_t JobRecordSampleBytes(const std::vector<uint8_t>& front) {
    const uint32_t size = front.size() >= JOB_RECORD_HEADER_BYTES ? JobRecordSize(front.data()) : 0;
    if (size == 0 || front.size() < size) {
        return 0;
    }
    const uint32_t flagsAt = JOB_RECORD_HEADER_BYTES + 4 * WordAt(front.data(), 44);
    const uint32_t mbs = WordAt(front.data(), 36) * WordAt(front.data(), 40);
    uint32_t pcmMbs = 0;
    for (uint32_t mb = 0; mb < mbs; ++mb) {
        pcmMbs += front[flagsAt + mb] != 0 ? 1 : 0;
    }
    return pcmMbs * kPcmSampleBytes;
}

std::shared_ptr<EncoderJob> ReadJobRecord(const std::vector<uint8_t>& record, std::string& error) {
    if (record.size() < JOB_RECORD_HEADER_BYTES || JobRecordSize(record.data()) == 0 ||
        record.size() < JobRecordSize(record.data())) {
        error = "the intermediate record's header is not one";
        return nullptr;
    }
    const uint8_t* bytes = record.data();
    H264CodingSetup setup;
    const uint32_t kind = WordAt(bytes, 8);
    setup.kind = kind == 2 ? SliceKind::B : kind == 1 ? SliceKind::P : SliceKind::I;
    setup.qp = static_cast<int>(WordAt(bytes, 12) & 0x3F);
    setup.cabac = WordAt(bytes, 16) != 0;
    setup.cabacInitIdc = static_cast<int>(WordAt(bytes, 20) & 3);
    setup.disableDeblocking = static_cast<int>(WordAt(bytes, 24) % 3);
    setup.alphaOffset = static_cast<int32_t>(WordAt(bytes, 28));
    setup.betaOffset = static_cast<int32_t>(WordAt(bytes, 32));
    const uint32_t mbWidth = WordAt(bytes, 36), mbHeight = WordAt(bytes, 40), slices = WordAt(bytes, 44);
    const uint32_t mbs = mbWidth * mbHeight;
    auto job = std::make_shared<EncoderJob>();
    job->codec = WordAt(bytes, 4);
    job->kind = setup.kind;
    job->qp = setup.qp;
    std::size_t at = JOB_RECORD_HEADER_BYTES;
    for (uint32_t i = 0; i < slices; ++i, at += 4) {
        const uint32_t first = WordAt(bytes, at);
        if (first >= mbs || (i == 0 ? first != 0 : first <= job->sliceFirsts.back())) {
            error = "the intermediate record's slices are not in order";
            return nullptr;
        }
        job->sliceFirsts.push_back(first);
    }
    std::vector<uint8_t> pcm(bytes + at, bytes + at + mbs);
    at += Padded(mbs);
    uint32_t pcmMbs = 0;
    for (uint8_t flag : pcm) {
        pcmMbs += flag != 0 ? 1 : 0;
    }
    if (record.size() < at + std::size_t{pcmMbs} * kPcmSampleBytes) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the intermediate record ends before the samples of its %u PCM blocks", pcmMbs);
        error = text;
        return nullptr;
    }
    job->samples = std::make_unique<Picture420>(mbWidth * 16, mbHeight * 16);
    for (uint32_t mb = 0; mb < mbs; ++mb) {
        if (pcm[mb] != 0) {
            ForEachSample(*job->samples, mbWidth, mb, [&](uint8_t& sample) { sample = bytes[at++]; });
        }
    }
    job->coder = std::make_unique<H264SliceCoder>(setup, *job->samples, std::move(pcm));
    return job;
}

} // namespace codecsim
