/*
 * Splits the result of one finished hardware pass into up to four handoffs, with genTasks as the
 * entry point. A stream task or a Reorder entry goes out for each partition, while the input
 * return and the Worker's feedback wait for the last one. Ring records are filled in place in a
 * write slot and become visible to the reader only at the commit, so every field must be set
 * before it. The input return clears the task's source address, so it runs after the stream
 * handoff has taken the task's head.
 */
#include "quarn_venc_vppsg_handoff.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_reorder_entry.h"
#include "quarn_venc_session.h"

namespace {

constexpr const char* kSource = QUARN_VENC_VPPSG_SOURCE;
// Bit totals reported to the Worker are rounded up to a multiple of this many bits.
constexpr uint32_t kBitGranule = 128;

// Picks the codecs whose stream counters are reported in pipeline mode 2; for other codecs the
// estimates are reported instead.
bool StreamCodec(uint32_t codec) {
    return codec == QUARN_VENC_CODEC_H264 || codec == QUARN_VENC_CODEC_HEVC || codec == QUARN_VENC_CODEC_VP8;
}

void SignalOf(SignalRef* signal) {
    if (signal != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

} // namespace

uint8_t QuarnVencProducesBitstream(const QuarnVencSession* s, const VencFrameTask* task) {
    const VencTaskLead& lead = task->head.lead;
    // With drop 1, eosKind 0 and sendOutputForSkipped 0 the answer is 0. A dropped task with a
    // non-zero eosKind passes this test but still has to pass the next one.
    if (lead.drop != 0 && lead.eosKind == 0 && s->settings.sendOutputForSkipped == 0) {
        return 0;
    }
    if (lead.frameType == QUARN_VENC_FRAME_I && s->param.imageMode != 0) {
        return 0;
    }
    return 1;
}

void QuarnVencVppsgReturnInput(VencFrameTask* task, const VencVppResult* result, QuarnVencSession* s) {
    // The first word is the message's own size in bytes. Eleven words are set here and seven
    // result words follow, so the message needs room for at least 18 words.
    uint32_t words[QUARN_VENC_EBD_SIZE / 4] = {QUARN_VENC_EBD_SIZE,
                                               QUARN_VENC_MSG_EBD,
                                               s->nSessionId,
                                               QUARN_VENC_OK,
                                               task->head.inputOffset,
                                               task->head.inputFilledLen,
                                               task->head.inputTag,
                                               task->head.sourceBase,
                                               task->inExtradataAddr,
                                               0,
                                               task->head.lead.decisionWord};
    for (uint32_t i = 0; i < 7; ++i) {
        // A null result is allowed and sends zeros, so the host does not read leftover stack
        // contents.
        words[11 + i] = result != nullptr ? result->ebdWords[i] : 0;
    }
    QuarnVencSendMsg(s, words);
    QuarnDiag_Printf(QUARN_DBG_PERF, "encVPPSGProcess OX Session %x, EBD msg  Addr %x. size %d  flag: %x \n",
                     static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(task->head.sourceBase),
                     static_cast<int>(task->head.inputFilledLen), 0u);
    // Cleared last, because both the message and the log line above read it.
    task->head.sourceBase = 0;
}

void QuarnVencVppsgQueueReorder(VencFrameTask* task, const VencVppResult* r, QuarnVencSession* s,
                                uint32_t finalFlag) {
    // Without an output buffer there is nothing to deliver, so no entry is made. A dropped frame
    // that has a buffer still gets an entry, with size 0, so the buffer travels on with it.
    if (task->bitstreamAddr == 0) {
        return;
    }
    QuarnVencCommitReorderEntry(s, {&task->head,
                                    finalFlag,
                                    r->drop != 0 ? 0 : r->size,
                                    {r->vp8PartitionBits[0], r->vp8PartitionBits[1], r->vp8PartitionBits[2]},
                                    task->bitstreamAddr,
                                    task->outExtradataAddr,
                                    task->inExtradataAddr,
                                    r->sliceOverflow,
                                    task->partitionIndex,
                                    r->frameQp,
                                    task->sliceSizeTable,
                                    r->sliceCount,
                                    task->sei_len,
                                    task->prefix_len,
                                    task->aud_ps_len,
                                    QuarnVencTaskVp8(task)->headerBuf,
                                    false});
}

void QuarnVencVppsgQueueFeedback(VencFrameTask* task, const VencVppResult* r, QuarnVencSession* s) {
    auto* f = static_cast<VencVppFeedback*>(QuarnVencRingWriteSlot(&s->pVppsg->vpp2Worker));
    assert_loop(f != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    if (f == nullptr) {
        return;
    }
    const VencSharedParam& p = s->param;
    // Clears the whole slot, so fields that a branch below leaves out, such as the bit counts of a
    // dropped frame, read as 0 and not as data of an earlier frame.
    std::memset(f, 0, sizeof(*f));
    f->lead = task->head.lead;
    // The copied lead holds the drop state from before the hardware ran. The result's decision
    // replaces it, and the reserved byte carries the restart flag to the Worker.
    f->lead.drop = static_cast<uint8_t>(r->drop);
    f->lead.reserved = static_cast<uint8_t>(r->restart);
    if (r->drop != 0) {
        f->secondOutputAddr = task->secondOutputAddr;
    } else {
        // In mode 2 the real stream counters fill the main fields and the estimates go into fields
        // of their own. Otherwise the estimates are the only figures and take the main fields.
        if (StreamCodec(p.codec) && p.pipelineMode == 2) {
            f->headerBits = r->streamBits[0] + r->streamBits[1];
            f->textureBits = r->streamBits[2];
            f->estHeaderBits = r->estimate[0];
            f->estTextureBits = r->estimate[1];
        } else {
            f->headerBits = r->estimate[0];
            f->textureBits = r->estimate[1];
        }
        if (p.pipelineMode != 1) {
            const uint32_t sum = f->headerBits + f->textureBits;
            // Padding is charged to the texture part. With 100 header and 200 texture bits the sum
            // is 300, 300 % 128 is 44, so 84 is added and the total becomes 384. The outer modulo
            // keeps an exact multiple such as 256 unchanged. Mode 1 skips this because the VSPAP
            // rounds its own counts.
            f->textureBits += (kBitGranule - sum % kBitGranule) % kBitGranule;
        }
        f->resultSize = r->size;
    }
    f->meRefWord = task->meRefWord;
    f->statsBufAddr = task->statsBufAddr;
    f->pingPongAddr = task->pingPongAddr;
    f->pairFlag = task->pairFlag;
    // The length comes from the destination, so the result's array must be at least that long.
    std::memcpy(f->mbTypeStats, r->frameStats, sizeof(f->mbTypeStats));
    f->mvp_hor_sum = r->statsWords[0];
    f->stats152[0] = r->statsWords[1];
    f->stats152[1] = r->statsWords[2];
    f->stats152[2] = r->statsWords[3];
    f->mvp_ver_sum = r->statsWords[4];
    f->mvp_stat_int_cnt = r->statsWords[5];
    f->one = 1;
    f->skipCount = r->frameStats[1];
    if (p.pq_enable != 0) {
        if (p.pipelineMode == 2) {
            std::memcpy(f->segmentBits, r->streamPq, sizeof(f->segmentBits));
            f->pqByte = static_cast<uint8_t>(p.pqFlagB * 2 + 1);
        }
        // Each search word packs two 16-bit counts, low half first: 0x00050003 gives 3 and then 5.
        f->segmentStats[0] = r->searchPq[0] & 0xFFFFu;
        f->segmentStats[1] = r->searchPq[0] >> 16;
        f->segmentStats[2] = r->searchPq[1] & 0xFFFFu;
        f->segmentStats[3] = r->searchPq[1] >> 16;
        std::memcpy(f->regionQp, task->regionQp, sizeof(f->regionQp));
    }
    f->qpSum = r->statsWords[8];
    f->blocks8x8 = r->statsWords[9];
    f->distortionHi = r->statsWords[6];
    f->distortionLo = r->statsWords[7];
    (void)QuarnVencRingCommit(&s->pVppsg->vpp2Worker);
}

void genVSPTask(VencFrameTask* task, VencVppResult* r, QuarnVencSession* s) {
    auto* t = static_cast<VencVspTask*>(QuarnVencRingWriteSlot(&s->pVppsg->vpp2Vsp));
    assert_loop(t != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    if (t == nullptr) {
        return;
    }
    std::memset(t, 0, sizeof(*t));
    // A full copy, taken before genTasks returns the input, so the stream task keeps the source
    // address that is cleared in the original task afterwards.
    t->head = task->head;
    t->head.lead.drop = static_cast<uint8_t>(r->drop);
    t->producesBitstream = task->producesBitstream;
    t->partnerFlag = task->pairFlag;
    t->started = 0;
    t->ppList = task->ppList;
    t->hdrCmd = task->hdrCmd;
    t->dxInputEntry[0] = task->dxInputEntry[0];
    t->dxInputEntry[1] = task->dxInputEntry[1];
    t->dxOutputTag = task->dxOutputTag;
    t->descriptorWord = task->descriptorWord;
    t->inExtradataAddr = task->inExtradataAddr;
    t->sei_len = task->sei_len;
    t->prefix_len = task->prefix_len;
    t->aud_ps_len = task->aud_ps_len;
    t->frameQpWord = r->frameQp;
    t->partitionIndex = task->partitionIndex;
    // Without a bitstream these fields stay 0 from the memset, and the VSPAP neither fetches an
    // output buffer nor queues a Reorder entry. When a bitstream is due, bitstreamAddr may still
    // be 0; the VSPAP then gets the buffer itself.
    if (task->producesBitstream != 0) {
        t->secondOutputAddr = task->secondOutputAddr;
        t->bitstreamAddr = task->bitstreamAddr;
        t->outExtradataAddr = task->outExtradataAddr;
        t->resultSize = r->size;
        for (uint32_t i = 0; i < 8; ++i) {
            // Rounds up to whole bytes: 17 bits become 3 bytes.
            t->sliceBytes[i] = (r->sliceBits[i] + 7) / 8;
        }
        t->slice_sao_luma = task->slice_sao_luma;
        t->slice_sao_chroma = task->slice_sao_chroma;
        t->sliceSizeTable = task->sliceSizeTable;
        std::memcpy(t->vp8Block, task->vp8Block, sizeof(t->vp8Block));
        // Here the length comes from the source, so words160 must be at least as large as the
        // partition counters.
        std::memcpy(t->words160, r->vp8PartitionBits, sizeof(r->vp8PartitionBits));
    }
    (void)QuarnVencRingCommit(&s->pVppsg->vpp2Vsp);
}

void genTasks(VencFrameTask* task, VencVppResult* r, QuarnVencSession* s) {
    const VencSharedParam& p = s->param;
    if (p.pipelineMode == 1) {
        genVSPTask(task, r, s);
    } else if (task->producesBitstream != 0) {
        QuarnVencVppsgQueueReorder(task, r, s, 1);
    }
    // Outside grid mode each task counts as the last. With a partitionCount of 4, indices 0 to 2
    // stop below and index 3 goes on, so the input is returned and the Worker informed once per
    // image.
    const bool lastPartition = p.heicGridEnable == 0 || task->partitionIndex + 1 >= p.partitionCount;
    if (!lastPartition) {
        return;
    }
    if (task->head.lead.returnInput != 0 && p.sync_based_interrupt == 0) {
        QuarnVencVppsgReturnInput(task, r, s);
    }
    QuarnVencVppsgQueueFeedback(task, r, s);
    SignalOf(s->pWorker != nullptr ? s->pWorker->ownSignal : nullptr);
}
