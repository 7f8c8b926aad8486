// The rate-control rig of the tests and benchmarks: a session record with the parameter block, tuning block,
// Worker and ME contexts that rate control reads; a synthetic plant that codes a frame at a QP (bits
// proportional to 2^(-QP/6) times the frame's complexity, with the per-QP coefficient histogram, the row map,
// the motion sums and the distortion in the layout the hardware statistics buffer and the feedback records
// carry); and the closed loop that runs frames through frame start, plant and feedback.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hal_memory.h"
#include "hrd_checker.h"
#include "pmx_test_machine.h"
#include "quarn_mem.h"
#include "quarn_venc_rate_control.h"
#include "quarn_venc_rc_steps.h"
#include "quarn_venc_session.h"

namespace rctest {

inline constexpr uint32_t kI = QUARN_RC_I;
inline constexpr uint32_t kP = QUARN_RC_P;
inline constexpr uint32_t kB = QUARN_RC_B;

// What a test configures of a session; the rest of the parameter block stays 0.
struct Config {
    uint32_t codec = QUARN_VENC_CODEC_H264;
    uint32_t width = 176;
    uint32_t height = 144;
    uint32_t fpsQ16 = 30u << 16;
    uint32_t bitrate = 256000;
    uint8_t rcType = 1;      // the host mapping: 0 none, 1 CBR, 2 MBR, 3 VBR
    uint8_t rcFrameMode = 1; // 1 constant, 2 variable frame rate
    uint32_t delayMs = 1000; // the CBR delay factor
    uint32_t pFrames = 29;   // per intra period
    uint32_t bFrames = 0;
    uint32_t vbv = 0;
    uint32_t peak = 0;
    uint8_t bitDepth10 = 0;
    uint8_t pipelineMode = 2;  // 1: stream processing in a stage of its own
    uint8_t pipelineExtra = 0; // frames in flight beyond one
    uint8_t gopCode = 0;
    uint8_t layerStructure = 0;
    uint8_t hierP = 0;
    uint8_t layers = 1; // hier-P: the temporal layer count
    uint8_t layerWiseRc = 0;
    uint8_t layerBitrateGiven = 0;
    uint32_t layerRates[QUARN_RC_LAYERS] = {};
    uint8_t qpTableEnable = 0;
    uint8_t rcInitQpI = 0;
    uint16_t hostQp[3] = {0, 0, 0};
    uint8_t qpMask = 0;
    uint8_t adaptiveGop = 0;
    uint8_t longTermMode = 0;
    uint8_t segmentMode = 0;
    uint32_t level = 0;
};

// The session and the contexts rate control reads, kept on the host side; the rate-control objects and
// the statistics buffer come from the firmware heap (create them inside a firmware run).
class Rig {
public:
    explicit Rig(const Config& c) : config(c) {
        session = std::make_unique<QuarnVencSession>();
        tuning = std::make_unique<VencTuning>();
        worker = std::make_unique<VencWorkerContext>();
        me = std::make_unique<VencMeContext>();
        VencSharedParam& p = session->param;
        p.codec = c.codec;
        p.outputWidth = p.inputWidth = c.width;
        p.outputHeight = p.inputHeight = c.height;
        const uint32_t block = c.codec == QUARN_VENC_CODEC_HEVC ? 32 : 16;
        p.mbWide = (c.width + 15) / 16;
        p.mbHigh = (c.height + 15) / 16;
        p.mbCount = p.mbWide * p.mbHigh;
        p.blockCount = ((c.width + block - 1) / block) * ((c.height + block - 1) / block);
        p.frameRateQ16 = c.fpsQ16;
        p.frameRateInt = c.fpsQ16 >> 16;
        p.targetBitrate = c.bitrate;
        p.rcFrameMode = c.rcFrameMode;
        p.rcType = c.rcType;
        p.timingWindow = c.delayMs;
        p.gopLength = c.pFrames + c.bFrames + 1;
        p.bFrames = c.bFrames;
        p.vbvBufferSize = c.vbv;
        p.peakBitrate = c.peak;
        p.bitDepth10 = c.bitDepth10;
        p.pipelineMode = c.pipelineMode;
        p.pipelineExtra = c.pipelineExtra;
        p.gopCode = c.gopCode;
        p.layerStructure = c.layerStructure;
        p.hierPEnable = c.hierP;
        p.temporalLayers = c.layers;
        p.layerWiseRc = c.layerWiseRc;
        p.layerBitrateGiven = c.layerBitrateGiven;
        p.initQpI = c.hostQp[0];
        p.initQpP = c.hostQp[1];
        p.initQpB = c.hostQp[2];
        p.initQpMask = c.qpMask;
        p.rcAdaptiveGop = c.adaptiveGop;
        p.adaptiveB = c.adaptiveGop;
        p.iframeSizeLimit = 3;
        p.tileColumns = 1;
        p.cabacEnable = 1;
        p.level = c.level;
        p.rc.longTermMode = c.longTermMode;
        p.rc.segmentMode = c.segmentMode;
        // The statistics the hardware writes: histogram, totals and count, then the row map.
        p.win_p2b8_size = ((64 + 3) * 4 + p.tileColumns * ((p.mbHigh + 7) / 8 * 8) * 2 + 255) & ~255u;
        tuning->qpTableEnable = c.qpTableEnable;
        tuning->rcInitQpI = c.rcInitQpI;
        tuning->qpMaxDelta = 10;
        tuning->qpMinDelta = 10;
        p.tuning = tuning.get();
        worker->me = me.get();
        me->adaptiveByte = 1;
        me->gopLength = 1;
        me->previousGopLength = 1;
        session->pWorker = worker.get();
        run.runFrameRateQ16 = c.fpsQ16;
        run.runPeriodP = c.pFrames;
        run.runPeriodB = c.bFrames;
        run.runLayerBitrate[0] = c.bitrate;
        for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
            if (c.layerRates[l] != 0) {
                run.runLayerBitrate[l] = c.layerRates[l];
            }
        }
        run.runHierPLayers = 0;
    }

    // Firmware side: the rate-control objects and the statistics buffer.
    void Create() {
        rc = QuarnRCCreate();
        stats = static_cast<uint32_t*>(QuarnMem_Alloc(kStatsBytes));
        std::memset(stats, 0, kStatsBytes);
        worker->rc = rc;
    }
    void Init() { QuarnRCInit(&session->param, &run, rc); }
    void Destroy() {
        QuarnRCDestroy(rc);
        QuarnMem_Free(stats);
    }
    VencSharedParam& param() { return session->param; }

    VencRcDecision Start(uint32_t counter, uint32_t type, uint32_t layer = 0, uint32_t nextLayer = 0,
                         uint32_t durationUs = 0) {
        VencRcDecision d{};
        d.frameCounter = counter;
        d.frameType = static_cast<uint8_t>(type);
        d.layerId = static_cast<uint8_t>(layer);
        d.nextLayerId = static_cast<uint8_t>(nextLayer);
        d.frameDurationUs = durationUs;
        QuarnRCFrameStart(rc, &d, 0, durationUs == 0 ? 1 : 0, session.get());
        return d;
    }

    static constexpr uint32_t kStatsBytes = 16384;
    Config config;
    std::unique_ptr<QuarnVencSession> session;
    std::unique_ptr<VencTuning> tuning;
    std::unique_ptr<VencWorkerContext> worker;
    std::unique_ptr<VencMeContext> me;
    VencRunConfig run{};
    RCCtrl* rc = nullptr;
    uint32_t* stats = nullptr;
};

// One scene of the plant: the frame's coded texture bits at QP 0 per pixel (I frames; P and B frames take
// the inter share), and its motion.
struct Scene {
    double intraBitsPerPixel = 40.0; // texture bits per pixel at QP 0
    double interShare = 0.15;        // P frames: the share of the intra texture
    double motion = 2.0;             // motion per inter 8x8 block in quarter pixels
    double interFraction = 0.9;      // inter 8x8 blocks of a P frame
};

// What the plant produced for one frame.
struct Coded {
    uint32_t headerBits = 0;
    uint32_t textureBits = 0;
    uint32_t estHeaderBits = 0;
    uint32_t estTextureBits = 0;
    uint32_t coefficients = 0;
    uint64_t sse = 0;
    uint32_t horSum = 0;
    uint32_t verSum = 0;
    uint32_t interBlocks = 0;
    uint32_t skipBlocks = 0;
    uint32_t blocks8x8 = 0;
    uint32_t qpSum = 0;
    uint32_t total() const { return headerBits + textureBits; }
};

// The synthetic plant: texture bits = complexity x 2^(-QP/6) (VP8 indices count 51/127 of a QP), five
// texture bits per non-zero coefficient, the distortion of a uniform quantiser with the QP's step.
class Plant {
public:
    explicit Plant(const Rig& rig) : rig_(rig) {}

    double QpEquivalent(uint32_t qp) const {
        return rig_.config.codec == QUARN_VENC_CODEC_VP8 ? qp * 51.0 / 127.0 : static_cast<double>(qp);
    }
    double Texture(uint32_t qp, uint32_t type, const Scene& scene) const {
        const double pixels = static_cast<double>(rig_.config.width) * rig_.config.height;
        double perPixel = scene.intraBitsPerPixel;
        if (type == kP) {
            perPixel *= scene.interShare;
        } else if (type == kB) {
            perPixel *= scene.interShare * 0.6;
        }
        return pixels * perPixel * std::pow(2.0, -QpEquivalent(qp) / 6.0);
    }
    uint32_t MaxQp() const {
        if (rig_.config.codec == QUARN_VENC_CODEC_VP8) {
            return 127;
        }
        return rig_.config.codec == QUARN_VENC_CODEC_HEVC && rig_.config.bitDepth10 != 0 ? 63 : 51;
    }

    // Codes a frame; writes the statistics buffer (histogram, totals, coefficient count, row map).
    Coded Code(uint32_t qp, uint32_t type, const Scene& scene, uint32_t vp8WindowTop, uint32_t* stats) const {
        const VencSharedParam& p = rig_.session->param;
        const uint32_t mbs = p.mbWide * p.mbHigh;
        Coded c;
        c.textureBits = static_cast<uint32_t>(Texture(qp, type, scene));
        c.headerBits = type == kI ? 6 * mbs + 200 : 2 * mbs + 100;
        c.estHeaderBits = c.headerBits;
        c.estTextureBits = c.textureBits * 19 / 20;
        c.coefficients = c.textureBits / 5;
        const double step = 0.625 * std::pow(2.0, QpEquivalent(qp) / 6.0);
        c.sse = static_cast<uint64_t>(static_cast<double>(rig_.config.width) * rig_.config.height * step *
                                      step / 12.0);
        c.blocks8x8 = 4 * mbs;
        c.interBlocks = type == kI ? 0 : static_cast<uint32_t>(c.blocks8x8 * scene.interFraction);
        c.horSum = static_cast<uint32_t>(c.interBlocks * scene.motion);
        c.verSum = static_cast<uint32_t>(c.interBlocks * scene.motion / 2);
        c.skipBlocks = type == kI ? 0 : c.blocks8x8 / 10;
        c.qpSum = qp * c.blocks8x8;
        // The histogram: one count per QP of the coefficients that vanish from the next QP on.
        const bool vp8 = rig_.config.codec == QUARN_VENC_CODEC_VP8;
        const uint32_t entries = vp8 ? 64 : MaxQp() + 1;
        const uint32_t first = vp8 && vp8WindowTop > 63 ? vp8WindowTop - 63 : 0;
        const auto count = [&](uint32_t q) { return static_cast<uint32_t>(Texture(q, type, scene) / 5); };
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t q = first + i;
            const uint32_t here = count(q);
            const uint32_t next = i + 1 < entries ? count(q + 1) : 0;
            stats[i] = here - std::min(here, next);
        }
        stats[entries] = c.textureBits / 3;
        stats[entries + 1] = c.headerBits / 3;
        stats[entries + 2] = c.coefficients;
        auto* map = reinterpret_cast<uint16_t*>(stats + entries + 3);
        const uint32_t rows = (p.mbHigh + 7) / 8 * 8;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t perRow = p.mbHigh != 0 ? c.textureBits / p.mbHigh / 64 : 0;
            map[r] = static_cast<uint16_t>(r < p.mbHigh ? std::min<uint32_t>(perRow * (1 + r % 3), 511) : 0);
        }
        return c;
    }

private:
    const Rig& rig_;
};

// The pre-processing feedback of a coded frame in the record's layout: with the stream stage apart the
// first pair of bit counts holds the unit's estimates; otherwise the stream's counts with the texture
// raised to make the sum a multiple of 128, followed by the estimates.
inline VencVppFeedback VppFeedback(const Rig& rig, const VencRcDecision& d, uint32_t frameNumber,
                                   const Coded& c, uint32_t statsAddr) {
    VencVppFeedback f{};
    f.lead.frameType = d.frameType;
    f.lead.qp = d.frameQp;
    f.lead.temporal_id = d.layerId;
    f.lead.frameNumber = frameNumber;
    if (rig.config.pipelineMode == 1) {
        f.headerBits = c.estHeaderBits;
        f.textureBits = c.estTextureBits;
    } else {
        f.headerBits = c.headerBits;
        f.textureBits = (c.headerBits + c.textureBits + 127) / 128 * 128 - c.headerBits;
        f.estHeaderBits = c.estHeaderBits;
        f.estTextureBits = c.estTextureBits;
    }
    f.statsBufAddr = statsAddr;
    f.mvp_hor_sum = c.horSum;
    f.mvp_ver_sum = c.verSum;
    f.mvp_stat_int_cnt = c.interBlocks;
    f.one = 1;
    f.skipCount = c.skipBlocks;
    f.qpSum = c.qpSum;
    f.blocks8x8 = c.blocks8x8;
    f.distortionHi = static_cast<uint32_t>(c.sse >> 32);
    f.distortionLo = static_cast<uint32_t>(c.sse);
    return f;
}

inline VencVspFeedback VspFeedback(const VencRcDecision& d, uint32_t frameNumber, const Coded& c) {
    VencVspFeedback f{};
    f.lead.frameType = d.frameType;
    f.lead.qp = d.frameQp;
    f.lead.temporal_id = d.layerId;
    f.lead.frameNumber = frameNumber;
    f.headerBits = c.headerBits;
    f.textureBits = (c.headerBits + c.textureBits + 127) / 128 * 128 - c.headerBits;
    f.streamBits = f.headerBits + f.textureBits;
    return f;
}

// What the loop records of every frame.
struct FrameRecord {
    uint32_t type = 0;
    uint32_t layer = 0;
    uint32_t target = 0;
    uint32_t qp = 0;
    uint32_t bits = 0;
    int64_t window = 0;
    int64_t fullness = 0;
    int64_t bufferSize = 0;
    uint32_t bitsPerFrame = 0;
    bool transition = false;
    uint8_t skip = 0;
    bool bumped = false; // adaptive B: the frame is a bumped anchor
};

// Frame types of a fixed GOP: an I frame every period frames, B frames between references when bFrames is
// set (in coding order P then its B frames).
inline uint32_t GopType(uint32_t n, uint32_t period, uint32_t bFrames) {
    const uint32_t position = n % period;
    if (position == 0) {
        return kI;
    }
    return bFrames != 0 && (position - 1) % (bFrames + 1) != 0 ? kB : kP;
}

// Runs frames through frame start, the plant and the feedback. The feedback of frame n reaches rate control
// before frame n + lag starts (lag = frames in flight). A frame rate control skips is dropped. Every
// frame's hardware QP table is kept as the frame start left it and compared when the frame's feedback
// comes back: a table rewritten while its frame was in flight is counted.
class ClosedLoop {
public:
    ClosedLoop(Rig& rig, Plant& plant) : rig_(rig), plant_(plant) {}

    std::function<Scene(uint32_t)> scene = [](uint32_t) { return Scene{}; };
    std::function<uint32_t(uint32_t)> type = [this](uint32_t n) {
        return GopType(n, rig_.config.pFrames + rig_.config.bFrames + 1, rig_.config.bFrames);
    };
    std::function<uint32_t(uint32_t)> layer = [](uint32_t) { return 0u; };
    std::function<void(uint32_t)> beforeFrame = [](uint32_t) {};
    uint32_t lag = 1;
    uint32_t durationUs = 0; // 0: the nominal duration

    std::vector<FrameRecord> records;
    std::vector<std::vector<uint32_t>> tables; // each frame's hardware QP table as the frame start wrote it
    uint32_t tableRewrites = 0;

    // One frame: the feedback now due, then the frame's start and coding.
    void Step(uint32_t n) {
        while (flight_.size() >= lag) {
            Feed();
        }
        beforeFrame(n);
        const uint32_t l = layer(n);
        const VencRcDecision d = rig_.Start(n, type(n), l, layer(n + 1), durationUs);
        std::vector<uint32_t> statistics(Rig::kStatsBytes / 4, 0);
        const Coded c = plant_.Code(d.frameQp, d.frameType, scene(n), d.qpHigh, statistics.data());
        FrameRecord r;
        r.type = d.frameType;
        r.layer = l;
        r.target = d.targetBits;
        r.qp = d.frameQp;
        r.bits = (c.total() + 127) / 128 * 128;
        r.window = rig_.rc->windowBits;
        r.fullness = rig_.rc->buffer.fullness;
        r.bufferSize = rig_.rc->buffer.size;
        r.bitsPerFrame = rig_.rc->bitsPerFrame;
        r.transition = rig_.rc->pending.windowTransition.active != 0 ||
                       rig_.rc->pending.bufferTransition.active != 0 ||
                       rig_.rc->pending.peakTransition.active != 0;
        r.skip = d.skip;
        r.bumped = rig_.rc->adapB.gopDetected != 0 && rig_.rc->adapB.bumpAnchor != 0 && d.frameType == kP;
        tables.push_back(Table(d));
        if (d.skip != 0) {
            // A skipped frame is dropped: no bits and no feedback.
            r.bits = 0;
            records.push_back(r);
            return;
        }
        records.push_back(r);
        flight_.push_back({d, c, n, std::move(statistics)});
    }
    // The feedback of every frame still in flight.
    void Finish() {
        while (!flight_.empty()) {
            Feed();
        }
    }
    std::vector<FrameRecord> Run(uint32_t frames) {
        for (uint32_t n = 0; n < frames; ++n) {
            Step(n);
        }
        Finish();
        return records;
    }

private:
    struct InFlight {
        VencRcDecision decision;
        Coded coded;
        uint32_t frameNumber;
        std::vector<uint32_t> statistics;
    };

    std::vector<uint32_t> Table(const VencRcDecision& d) const {
        const uint32_t words = rig_.config.codec == QUARN_VENC_CODEC_VP8    ? QUARN_RC_VP8_TABLE_WORDS
                               : rig_.config.codec == QUARN_VENC_CODEC_HEVC ? QUARN_RC_HEVC_TABLE_WORDS
                                                                            : 0;
        if (d.qpTableAddr == 0 || words == 0) {
            return {};
        }
        const auto* table = hal_fw_ptr_as<const uint32_t>(d.qpTableAddr);
        return std::vector<uint32_t>(table, table + words);
    }

    void Feed() {
        InFlight& f = flight_.front();
        if (Table(f.decision) != tables[f.frameNumber]) {
            ++tableRewrites;
        }
        std::memcpy(rig_.stats, f.statistics.data(), f.statistics.size() * sizeof(uint32_t));
        const VencVppFeedback vpp =
            VppFeedback(rig_, f.decision, f.frameNumber, f.coded, hal_fw_addr(rig_.stats));
        QuarnRCFrameDone(rig_.rc, &vpp);
        if (rig_.config.pipelineMode == 1) {
            const VencVspFeedback vsp = VspFeedback(f.decision, f.frameNumber, f.coded);
            QuarnRCFrameDoneSplit(rig_.rc, &vsp);
        }
        flight_.erase(flight_.begin());
    }

    Rig& rig_;
    Plant& plant_;
    std::vector<InFlight> flight_;
};

// The mean rate of a run of records in bits per second.
inline double MeanRate(const std::vector<FrameRecord>& records, size_t first, size_t count, double fps) {
    double bits = 0.0;
    for (size_t i = first; i < first + count && i < records.size(); ++i) {
        bits += records[i].bits;
    }
    return bits * fps / static_cast<double>(count);
}

} // namespace rctest
