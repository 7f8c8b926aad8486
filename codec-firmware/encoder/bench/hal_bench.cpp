// The hardware layer's per-frame costs, each also as a ratio to libavcodec's h264_metadata or
// hevc_metadata bitstream filter (its CBS read and write) on the same access unit, measured in the same run:
// - header writing per frame of a 1920 x 1080 session: the parameter sets on an I frame (once per GOP),
//   the slice NAL header, the slice header and one later slice's tail on every frame; H.264 and H.265;
// - programming a 1080p H.264 P frame: QuarnVencHalProgramFrame, QuarnVencHalProgramPreproc and
//   QuarnVencHalProgramFrameQp on a loaded session, and the replay of its lists into a plain array.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "encode_session_rig.h"
#include "hal_memory.h"
#include "metadata_filter.h"
#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_rps.h"
#include "venc_header_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using venctest::HeaderParams;

// A frame of a 1080p session and the parameter blocks its headers come from.
struct HeaderFrame {
    explicit HeaderFrame(bool hevc, bool intra) : h(hevc ? QUARN_VENC_CODEC_HEVC : QUARN_VENC_CODEC_H264) {
        h.p.stRps = sets;
        if (hevc) {
            QuarnVencBuildRpsSets(&h.p, sets);
        }
        f.frame_type = intra ? QUARN_VENC_FRAME_I : QUARN_VENC_FRAME_P;
        f.idr = intra ? 1 : 0;
        f.is_ref = 1;
        f.num_ref_idx_active = 1;
        f.num_ref_idx_l0 = intra ? 0 : 1;
        f.frame_num = intra ? 0 : 1;
        f.poc = intra ? 0 : 2;
        f.poc_lsb = static_cast<uint32_t>(f.poc);
        f.nal_unit_type = intra ? 19 : 1;
        f.num_neg_pics = intra ? 0 : 1;
        f.slice_qp = 30;
    }

    // What the firmware writes for the frame, as the header commands hold it: parameter sets (I frames)
    // into w, the slice NAL header (with H.265's first-slice fields) into nal, the slice header into w
    // and a later slice's tail into tail (on the second buffer).
    void Write(QuarnVencBitWriter* w, QuarnVencBitWriter* nal, QuarnVencBitWriter* tail,
               std::vector<uint8_t>& second) {
        WriteParamSets(w);
        if (Hevc()) {
            QuarnVencHevcWriteSliceNalHeader(&h.p, &f, nal);
        } else {
            QuarnVencH264WriteSliceNalHeader(&h.p, &f, nal);
        }
        WriteSliceHeader(w);
        Retarget(tail, second);
        if (Hevc()) {
            QuarnVencHevcWriteSliceTail(&h.p, 28, 0, 0, tail);
        } else {
            QuarnVencH264WriteSliceTail(&h.p, 28, tail);
        }
    }

    // The frame's access unit as a decoder gets it: the parameter sets (I frames), the slice NAL unit with
    // the fields the stream processor inserts (H.264 first_mb_in_slice; H.265 writes its first-slice
    // fields with the NAL header), then slice data of a skip run over every macroblock (H.264 P) or a
    // byte (the filters do not read slice data) and the trailing bits.
    std::vector<uint8_t> AccessUnit() {
        std::vector<uint8_t> bytes(4096);
        QuarnVencBitWriter w;
        QuarnVencBitWriterInit(&w, bytes.data(), static_cast<uint32_t>(bytes.size()), 1);
        WriteParamSets(&w);
        QuarnVencPutStartCode(&w, 0);
        if (Hevc()) {
            QuarnVencHevcWriteNalHeader(f.nal_unit_type, f.temporal_id, &w);
            QuarnVencPutBits(&w, 1, 1); // first_slice_segment_in_pic_flag
            if (f.nal_unit_type >= 16 && f.nal_unit_type <= 23) {
                QuarnVencPutBits(&w, 0, 1); // no_output_of_prior_pics_flag
            }
            QuarnVencPutUe(&w, 0); // slice_pic_parameter_set_id
        } else {
            QuarnVencH264WriteSliceNalHeader(&h.p, &f, &w);
            QuarnVencPutUe(&w, 0); // first_mb_in_slice
        }
        // The slice header without the zero bits that pad its header-command entry.
        std::vector<uint8_t> header(256);
        QuarnVencBitWriter sh;
        QuarnVencBitWriterInit(&sh, header.data(), static_cast<uint32_t>(header.size()), 0);
        WriteSliceHeader(&sh);
        for (uint32_t bit = 0; bit < sh.bitsOut - sh.alignBits; ++bit) {
            QuarnVencPutBits(&w, (header[bit / 8] >> (7 - bit % 8)) & 1u, 1);
        }
        if (Hevc()) {
            QuarnVencPutBits(&w, 1, 1); // byte_alignment() of the slice segment header
            QuarnVencBitWriterAlign(&w, 0);
            QuarnVencPutBits(&w, 0xA5, 8);
        } else if (f.frame_type == QUARN_VENC_FRAME_P) {
            QuarnVencPutUe(&w, h.p.mbWide * h.p.mbHigh); // mb_skip_run
        } else {
            QuarnVencPutBits(&w, 0xA5, 8);
        }
        QuarnVencPutBits(&w, 1, 1); // rbsp_stop_one_bit
        QuarnVencBitWriterAlign(&w, 0);
        QuarnVencBitWriterFlush(&w);
        bytes.resize(QuarnVencBitWriterBytes(&w));
        return bytes;
    }

private:
    bool Hevc() const { return h.p.codec == QUARN_VENC_CODEC_HEVC; }
    void WriteParamSets(QuarnVencBitWriter* w) {
        if (f.frame_type != QUARN_VENC_FRAME_I) {
            return;
        }
        if (Hevc()) {
            QuarnVencH265WriteParamSetsTo(&h.p, w);
        } else {
            QuarnVencH264WriteSps(w, &h.p, 1);
            QuarnVencH264WritePps(w, &h.p, 0, 1);
        }
    }
    void WriteSliceHeader(QuarnVencBitWriter* w) {
        if (Hevc()) {
            (void)QuarnVencHevcWriteSliceHeader(&h.p, &f, w, nullptr);
        } else {
            (void)QuarnVencH264WriteSliceHeader(&h.p, &f, w);
        }
    }
    // The slice-header writer saved before slice_qp_delta, moved onto the second buffer.
    void Retarget(QuarnVencBitWriter* tail, std::vector<uint8_t>& second) const {
        *tail = f.slice_hdr_snapshot;
        tail->start = second.data();
        tail->cursor = second.data() + (f.slice_hdr_snapshot.cursor - f.slice_hdr_snapshot.start);
        tail->capacity = static_cast<uint32_t>(second.size());
    }

public:
    HeaderParams h;
    QuarnVencStRps sets[QUARN_VENC_RPS_CAPACITY] = {};
    VencFrameDecision f{};
};

enum class Kind { H264I, H264P, H265I, H265P };
bool Hevc(Kind k) {
    return k == Kind::H265I || k == Kind::H265P;
}
bool Intra(Kind k) {
    return k == Kind::H264I || k == Kind::H265I;
}

// The filter's time for the kind's access unit, measured once per run; a P frame's filter has read the I
// frame's parameter sets.
double FilterNanosOf(Kind kind) {
    static double nanos[4] = {-1.0, -1.0, -1.0, -1.0};
    double& n = nanos[static_cast<int>(kind)];
    if (n < 0.0) {
        HeaderFrame intra(Hevc(kind), true);
        HeaderFrame frame(Hevc(kind), Intra(kind));
        n = encbench::FilterNanos(Hevc(kind) ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, {intra.AccessUnit()},
                                  {frame.AccessUnit()}, 20000);
    }
    return n;
}

void BM_HeaderWritingPerFrame(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const double reference = FilterNanosOf(kind);
    HeaderFrame frame(Hevc(kind), Intra(kind));
    std::vector<uint8_t> bytes(4096);
    std::vector<uint8_t> nalBytes(16);
    std::vector<uint8_t> second(4096);
    const auto start = Clock::now();
    for (auto _ : state) {
        QuarnVencBitWriter w;
        QuarnVencBitWriter nal;
        QuarnVencBitWriter tail;
        QuarnVencBitWriterInit(&w, bytes.data(), static_cast<uint32_t>(bytes.size()), 1);
        QuarnVencBitWriterInit(&nal, nalBytes.data(), static_cast<uint32_t>(nalBytes.size()), 0);
        frame.Write(&w, &nal, &tail, second);
        benchmark::DoNotOptimize(QuarnVencBitWriterBits(&w) + QuarnVencBitWriterBits(&nal) +
                                 QuarnVencBitWriterBits(&tail));
        benchmark::ClobberMemory();
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (reference > 0.0 && state.iterations() > 0) {
        state.counters[Hevc(kind) ? "x_hevc_metadata_unit" : "x_h264_metadata_unit"] =
            nanos / static_cast<double>(state.iterations()) / reference;
    } else {
        state.SkipWithError("the reference filter refused the access unit");
    }
}
BENCHMARK(BM_HeaderWritingPerFrame)
    ->ArgName("kind")
    ->Arg(static_cast<int>(Kind::H264I))
    ->Arg(static_cast<int>(Kind::H264P))
    ->Arg(static_cast<int>(Kind::H265I))
    ->Arg(static_cast<int>(Kind::H265P));

// Replays a {pointer, count} list slot into the register array.
void Replay(std::array<uint32_t, 0x2000>& registers, const VencListSlot& slot) {
    const auto* pairs = hal_fw_ptr_as<const QuarnVencCmdPair>(slot.address);
    for (uint32_t i = 0; i < slot.count; ++i) {
        registers[(pairs[i].offset & 0x7FFF) / 4] = pairs[i].value;
    }
}

void BM_ProgramP1080Frame(benchmark::State& state) {
    const double reference = FilterNanosOf(Kind::H264P);
    encodefuzz::Rig rig;
    if (!rig.Prepare(QUARN_CODEC_H264, encodefuzz::Stage::Loaded, 1920, 1080)) {
        state.SkipWithError("the 1080p session did not load");
        return;
    }
    QuarnVencSession* s = encodefuzz::Rig::Session();
    VencSharedParam& p = s->param;
    VencFrameDecision& d = s->pWorker->decision;
    VencInputFrame input{};
    input.inputAddr = rig.hostBuffers.allocate(p.inputYuvSize);
    d.frame_type = QUARN_VENC_FRAME_P;
    d.is_ref = 1;
    d.slice_qp = 30;
    d.num_ref_idx_active = 1;
    d.num_ref_idx_l0 = 1;
    d.frame_num = 1;
    d.inputDesc = &input;
    d.reconAddr = rig.hostBuffers.allocate(p.recon9SizeA);
    d.refAddr0 = rig.hostBuffers.allocate(p.recon9SizeA);
    d.win_p2b8_addr = rig.hostBuffers.allocate(p.win_p2b8_size);
    d.qpTable = rig.hostBuffers.allocate(256);
    static std::array<uint32_t, 0x2000> registers{};
    const auto start = Clock::now();
    for (auto _ : state) {
        QuarnVencHalProgramFrame(s, &d, &p);
        if (!QuarnVencHalProgramPreproc(s, &d, &p)) {
            state.SkipWithError("the frame's headers did not fit");
            return;
        }
        VencFrameTask task{};
        task.head.lead.frameType = d.frame_type;
        task.head.lead.qp = d.slice_qp;
        task.cachedList = d.cachedList;
        task.dynListA = d.dynListA;
        task.ppList = d.ppList;
        task.qpTable = d.qpTable;
        QuarnVencHalProgramFrameQp(&task, &p);
        Replay(registers, task.cachedList);
        Replay(registers, task.dynListA);
        Replay(registers, task.ppList);
        benchmark::DoNotOptimize(registers.data());
        benchmark::ClobberMemory();
    }
    const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (reference > 0.0 && state.iterations() > 0) {
        state.counters["x_h264_metadata_unit"] = nanos / static_cast<double>(state.iterations()) / reference;
    }
}
BENCHMARK(BM_ProgramP1080Frame);

} // namespace
