// A session record ready for the encoder's frame path: the parameters of a coded sequence (GOP, QPs, the
// reference picture sets), a pending-input list the host's frames are queued into, and the reference
// layer's context restarted with reconstruction buffers in every entry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quarn_venc_gop.h"
#include "quarn_venc_rps.h"
#include "quarn_venc_session.h"

namespace venctest {

struct FramePathRig {
    void Open(uint32_t codec, uint32_t period, uint8_t gopCode, uint8_t layers = 0) {
        VencSharedParam& p = s->param;
        p.codec = codec;
        p.gopLength = period;
        p.gopCode = gopCode;
        p.temporalLayers = layers;
        p.log2MaxFrameNumMinus4 = 4;
        p.reconCount = 9;
        p.initQpI = 30;
        p.initQpP = 32;
        p.initQpB = 34;
        p.minQpI = p.minQpP = p.minQpB = 1;
        p.maxQpI = p.maxQpP = p.maxQpB = 51;
        QuarnVencBuildRpsSets(&p, sets);
        p.stRps = sets;
        frames.resize(64);
        pointers.resize(64);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            frames[i].inputFrameNumber = QUARN_VENC_INPUT_FREE;
            pointers[i] = &frames[i];
        }
        s->input.ppInputFrames = pointers.data();
        s->input.nInputFrames = static_cast<uint32_t>(frames.size());
        s->input.nKindCopy = 1;
        Restart();
    }
    // The reference layer's restart, every entry with its reconstruction buffer and free.
    void Restart() {
        QuarnVencMeRestart(&s->param, nullptr, &me);
        for (uint32_t i = 0; i < QUARN_VENC_DPB_ENTRIES; ++i) {
            me.dpb[i].reconAddr = 0x60000000u + 0x10000u * i;
            me.dpb[i].poc = QUARN_VENC_POC_FREE;
        }
    }
    // Queues the next input as the host sends it; an address base of 0 gives an input without buffer.
    // False when the pending list is full.
    bool Queue(uint32_t flags, uint32_t filled, uint32_t addressBase = 0x50000000u, uint32_t extradata = 0) {
        const uint32_t tag = next++;
        const uint32_t address = addressBase != 0 ? addressBase + tag * 0x1000 : 0;
        const uint32_t packet[16] = {64, 0x211004, 1,      0, 0,   tag * 1000, flags,    0,
                                     0,  2000,     filled, 0, tag, address,    extradata};
        return QuarnVencQueueInputFrame(s.get(), &s->input, packet) != nullptr;
    }

    std::unique_ptr<QuarnVencSession> s = std::make_unique<QuarnVencSession>();
    QuarnVencStRps sets[QUARN_VENC_RPS_CAPACITY] = {};
    std::vector<VencInputFrame> frames;
    std::vector<VencInputFrame*> pointers;
    VencMeContext me{};
    uint32_t next = 0;
};

} // namespace venctest
