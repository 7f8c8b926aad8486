// The MPEG-1/MPEG-2 stream and pixel driver on the pixel-engine task: output buffers for the parsed
// pictures, the reference choice and the corrupt marks, one single-stage engine run per picture, field
// pairing, the two reference pictures, user-data extradata and the hand-over to the reverse path.
#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "mp2_decoder.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_sys.h"
#include "vdec_messages.h"

namespace {

constexpr const char* kSource = "mpeg2_dec_sp";
constexpr uint32_t kGoOn = 0;
// Returned when the driver cannot go on for now. If spStep was not changed, the next run repeats
// the same step.
constexpr uint32_t kStop = 1;
constexpr uint32_t kModeIntraWithReference = 0x20000000u;
constexpr uint32_t kModeInter = 0x8000000u;
constexpr uint32_t kPollLimit = 10000;
constexpr uint32_t kDmaUnitLimit = 0x750;

uint32_t Reg(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

bool HasData(const Mpeg2Picture* p) {
    return p->noData == 0 && p->filledLength != 0;
}

bool Marked(const Mpeg2Picture* p) {
    return p->markTarget != 0 || p->markData != 0;
}

uint32_t BufferOf(const VbufHandle* handle) {
    uint32_t data = 0;
    if (handle != nullptr) {
        VBUF_GetData(handle, &data);
    }
    return data;
}

// Hands the record over by address. The reverse path may release it from here on, so callers clear
// their own pointer to it first.
void PushToReverse(Mpeg2Decoder* d, Mpeg2Picture* p) {
    const uint32_t address = hal_fw_addr(p);
    if (vsys_queue_Push(&d->reorderQueue, &address) == 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): MPEG2Decoder: Reorder TaskQ is full!", __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    vDec_Wake(d->base, kVDecStepReverse);
}

// The newest reference sits in refBackward. With I0 and P3 held, P6 moves P3 to refForward, takes
// refBackward itself and carries I0 away in releaseAfter; the count on I0 moves with the handle,
// and the reverse path drops it.
void UpdateReferences(Mpeg2Decoder* d, Mpeg2Picture* p) {
    if (d->base->thumbnail != 0 || p->output == nullptr) {
        return;
    }
    if (p->codingType == kMp2I || p->codingType == kMp2P) {
        p->releaseAfter = d->refForward;
        d->refForward = d->refBackward;
        d->refBackward = p->output;
        (void)VBUF_AddRef(p->output);
        d->corruptForward = d->corruptBackward;
        // The corrupt marks move along with the slots. An intra picture stores 0, which ends the
        // chain for the predicted pictures after it.
        d->corruptBackward = p->codingType == kMp2P && p->dataCorrupt != 0 ? 1 : 0;
    } else {
        // A bidirectional picture takes its own count on both references, since later pictures may
        // displace them before the reverse path has shown it. RemoveFrameReferences returns these
        // counts.
        p->bRefs[0] = d->refForward;
        p->bRefs[1] = d->refBackward;
        for (VbufHandle* reference : p->bRefs) {
            if (reference != nullptr) {
                (void)VBUF_AddRef(reference);
            }
        }
    }
}

// Step 0.
uint32_t GetTask(Mpeg2Decoder* d) {
    uint32_t address = 0;
    if (vsys_queue_Pop(&d->spQueue, &address) == 0) {
        return kStop;
    }
    Mpeg2Picture* p = mpeg2Dec_RecordAt(address);
    QuarnDiag_Printf(QUARN_DBG_LOW, "MPEG2 Decoder: Number %d in VPPDriver!", static_cast<int>(p->number));
    d->spPicture = p;
    // Marks and the end of stream need an output buffer to travel in, so such records go to step 1
    // even when nothing will be decoded. A flush record, or a dropped picture without either, goes
    // straight to step 4.
    const bool decoded =
        p->flushReason == 0 && ((HasData(p) && (p->decode != 0 || Marked(p))) || p->eos != 0);
    d->spStep = decoded ? 1 : 4;
    return kGoOn;
}

uint32_t AfterBuffers(const Mpeg2Picture* p) {
    return HasData(p) && p->decode != 0 ? 3u : 4u;
}

// A held first field whose second field did not come goes on alone.
void PassLoneField(Mpeg2Decoder* d) {
    Mpeg2Picture* field = d->heldField;
    QuarnDiag_Printf(QUARN_DBG_ERROR, "Hit error case: no 2nd field for pic idx %d",
                     static_cast<int>(field->number));
    UpdateReferences(d, field);
    // Clears the pairing state but leaves spPicture and spStep alone, so the record that exposed
    // the gap runs through step 1 again and gets a buffer of its own.
    d->heldField = nullptr;
    d->fieldsDecoded = 0;
    d->secondFieldToggle = 0;
    d->heldInputDoneSent = 0;
    PushToReverse(d, field);
}

// Step 1.
uint32_t GetOutputBuffer(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    Mpeg2Picture* p = d->spPicture;
    if (d->heldField != nullptr) {
        const Mpeg2Picture* first = d->heldField;
        // A second field has data and the opposite parity: top then bottom pairs, top then top
        // does not, nor does a frame or a bare end of stream.
        const bool pairs = HasData(p) && p->structure != kMp2Frame && p->structure != first->structure;
        if (!pairs) {
            // A frame, or a field of the held field's own parity, is not its second field.
            PassLoneField(d);
            return kGoOn;
        }
        p->output = first->output;
        p->output2 = first->output2;
        p->firstFieldTag = first->inputTag;
        // Row 0 of the statistics and checksums comes from the first field; setting field to 1
        // makes Decode store this picture's own in row 1. The extradata offset carries over too,
        // so new user data lands behind the first field's.
        std::memcpy(p->stats[0], first->stats[0], sizeof p->stats[0]);
        std::memcpy(p->misrs[0], first->misrs[0], sizeof p->misrs[0]);
        p->field = 1;
        p->extradataOffset = first->extradataOffset;
        d->spStep = base->secondOutputEnabled != 0 && p->output2 == nullptr ? 2 : AfterBuffers(p);
        return kGoOn;
    }
    uint32_t data = 0;
    VBUF_New(base->outputPool, &p->output, &data);
    // An empty pool leaves spPicture and step 1 in place, so the request is repeated at the next
    // run.
    if (p->output == nullptr) {
        return kStop;
    }
    d->spStep = base->secondOutputEnabled != 0 ? 2 : AfterBuffers(p);
    return kGoOn;
}

// Step 2.
uint32_t GetSecondOutputBuffer(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    Mpeg2Picture* p = d->spPicture;
    // Copied under the mutex so that the layout cannot change halfway; the delivery later adds up
    // its plane sizes for the filled length.
    QuarnMutex_Lock(base->output2Mutex);
    p->layout[1] = base->layouts[1];
    QuarnMutex_Unlock(base->output2Mutex);
    uint32_t data = 0;
    VBUF_New(base->output2Pool, &p->output2, &data);
    if (p->output2 == nullptr) {
        return kStop;
    }
    d->spStep = AfterBuffers(p);
    return kGoOn;
}

// Picks the reference addresses and decides how a loss is reported. Where no reference exists the
// picture's own buffer stands in. dataCorrupt marks the output as damaged; skip is added when
// there is nothing to predict from and the picture is not a second field.
void ChooseReferences(Mpeg2Decoder* d, Mpeg2Picture* p) {
    const uint32_t own = BufferOf(p->output);
    const uint32_t forward = BufferOf(d->refForward);
    const uint32_t backward = BufferOf(d->refBackward);
    const bool frameOrFirst = p->secondField == 0;
    // UpdateReferences keeps nothing for thumbnails, so both addresses point at the picture
    // itself. A second field is let through, as its first field lies in the same buffer.
    if (d->base->thumbnail != 0) {
        p->refForward = p->refBackward = own;
        if (p->codingType != kMp2I && p->secondField == 0) {
            p->dataCorrupt = 1;
            p->skip = 1;
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): data corrupt flag set for non I frame in thumbnail mode\n", __func__,
                             __LINE__);
        }
        return;
    }
    switch (p->codingType) {
    case kMp2I:
        p->refForward = forward != 0 ? forward : backward;
        p->referenceMode = p->refForward != 0 ? kModeIntraWithReference : 0;
        if (p->refForward == 0) {
            p->refForward = own;
        }
        break;
    case kMp2P:
        p->referenceMode = kModeInter;
        p->refBackward = own;
        // A predicted picture reads the newest reference, which is refBackward: after I0 and P3,
        // P6 predicts from P3.
        if (backward == 0) {
            p->refForward = own;
            if (frameOrFirst) {
                p->dataCorrupt = 1;
                p->skip = 1;
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 "%s(%d): data corrupt set for P frame because of reference loss\n", __func__,
                                 __LINE__);
            } else if (p->firstFieldIntra == 0) {
                // A second field can still predict from its own buffer, which holds the first
                // field. That field had no reference either, so it is usable just when it was
                // intra.
                p->dataCorrupt = 1;
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): data corrupt set because first filed was not I\n",
                                 __func__, __LINE__);
            }
        } else {
            p->refForward = backward;
            if (d->corruptBackward != 0 && p->firstFieldIntra == 0) {
                p->dataCorrupt = 1;
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 "%s(%d): data corrupt set because reference frame is corrupted\n", __func__,
                                 __LINE__);
            }
        }
        break;
    case kMp2B:
    default: {
        p->referenceMode = kModeInter;
        auto missing = [p]() {
            if (p->bWithoutForward == 0) {
                p->dataCorrupt = 1;
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): data corrupt set as reference frame is missing\n",
                                 __func__, __LINE__);
            }
        };
        if (forward != 0) {
            p->refForward = forward;
            if (d->corruptForward != 0) {
                p->dataCorrupt = 1;
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 "%s(%d): data corrupt set because reference frame is corrupted\n", __func__,
                                 __LINE__);
            }
        } else {
            // Falls back to the other reference, then to the picture's own buffer; skip is set
            // only when both are gone and this is not a second field.
            p->refForward = backward != 0 ? backward : own;
            if (backward == 0 && frameOrFirst) {
                p->skip = 1;
            }
            missing();
        }
        if (backward != 0) {
            p->refBackward = backward;
            if (d->corruptBackward != 0) {
                p->dataCorrupt = 1;
            }
        } else if (p->bWithoutForward != 0) {
            p->refBackward = own;
        } else {
            p->refBackward = forward != 0 ? forward : own;
            if (forward == 0 && frameOrFirst) {
                p->skip = 1;
            }
            missing();
        }
        break;
    }
    }
}

void ConfigureDma(Mpeg2Decoder* d, const Mpeg2Picture* p) {
    QuarnVideoDecoder* base = d->base;
    QuarnDmaStreamConfig& config = d->dmaConfig;
    config = QuarnDmaStreamConfig{};
    QuarnKprs_SetDefaults(&config);
    config.lineWidth = p->widthMbs * 16;
    config.pictureHeight = p->heightMbs * 16;
    config.sizeValues[0] = 4;
    config.sizeValues[1] = 4;
    config.lcuSizeCode = 4;
    config.kprs.compressionEnable =
        base->constraints[0].compressed != 0 || base->secondOutputEnabled != 0 ? 1 : 0;
    config.secondaryOutput = base->secondOutputEnabled != 0 ? 1 : 0;
    const uint32_t used = DMAConfigDec(&config, &d->dmaImage);
    // One unit per 16 pixels of width for each of the two line buffers. At 1920 pixels lines is
    // 120; with used at 512 they start at 512 and 632 and end at 752, under the limit of 1872. The
    // start sits in the low half of the word and the length above it.
    const uint32_t lines = (p->widthMbs * 16 + 15) / 16;
    config.outputLines[0] = used | (lines << 16);
    config.outputLines[1] = (used + lines) | (lines << 16);
    QUARN_ASSERT(used + 2 * lines <= kDmaUnitLimit, kSource);
    d->dmaConfigured = 1;
}

// Writes the record's user data into the output's extradata area: only what the area has left after the
// records already written and the ones the delivery writes, and only bytes inside the picture's data.
void WriteUserData(Mpeg2Decoder* d, Mpeg2Picture* p) {
    QuarnVideoDecoder* base = d->base;
    if ((base->extradataMask & 0x4000u) == 0 || p->output == nullptr || base->extradataEnabled[0] == 0) {
        p->userDataCount = 0;
        return;
    }
    uint32_t area = 0;
    uint32_t secondAddress = 0;
    VBUF_GetAddrs(p->output, &area, &secondAddress);
    uint32_t areaSize = 0;
    uint32_t privateWord = 0;
    VBUF_GetSizeAndPrivate(p->output, &areaSize, &privateWord);
    // The extradata area is the buffer's second address and its size is the private word; the
    // first address and size are overwritten.
    area = secondAddress;
    areaSize = privateWord;
    // The delivery's records, or at least its closing record.
    const uint32_t others = vDec_CalcExtradataSize(base->extradataMask & ~0x4000u);
    // Holds back room for what WriteExtradata adds later, at least the 24 bytes of its closing
    // record, on which the extradata flag depends.
    const uint32_t reserve = others > 24 ? others : 24;
    const uint32_t kind = p->structure == kMp2Top ? 2u : p->structure == kMp2Bottom ? 3u : 1u;
    for (uint32_t i = 0; i < p->userDataCount && area != 0; ++i) {
        const Mpeg2UserData& entry = p->userData[i];
        const uint64_t taken = uint64_t{p->extradataOffset} + reserve + 24;
        if (taken >= areaSize || entry.start >= p->streamLength) {
            break;
        }
        uint32_t copied = entry.size;
        const uint32_t room = static_cast<uint32_t>(areaSize - taken);
        copied = copied < room ? copied : room;
        const uint32_t inside = p->streamLength - entry.start;
        copied = copied < inside ? copied : inside;
        const uint32_t size = (24 + copied + 3) & ~3u;
        // Checked again because rounding up to a whole word can add three bytes: with 5 bytes of
        // room and 5 copied, the record takes 32 bytes instead of 29 and no longer fits.
        if (uint64_t{p->extradataOffset} + size + reserve > areaSize) {
            break;
        }
        auto* record = static_cast<uint32_t*>(hal_fw_ptr(area + p->extradataOffset));
        const uint32_t header[6] = {size, VDEC_EXTRADATA_VERSION, VDEC_PORT_OUTPUT, 0xE, copied + 4, kind};
        std::memcpy(record, header, sizeof header);
        std::memcpy(record + 6, hal_fw_ptr(p->streamStart + entry.start), copied);
        QuarnCache_CleanRange(area + p->extradataOffset, size);
        p->extradataOffset += size;
    }
    p->userDataCount = 0;
}

// Step 3.
uint32_t Decode(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    Mpeg2Picture* p = d->spPicture;
    const uint32_t core = base->coreIndex;
    ChooseReferences(d, p);
    // The DMA setup follows from the picture size and the output settings, so it is reused until
    // the next sequence header.
    if (p->seqHeaderSeen != 0 || d->dmaConfigured == 0) {
        ConfigureDma(d, p);
    }
    QuarnFrameInfo frame{};
    frame.width = p->frameWidth;
    frame.height = p->frameHeight;
    // The session's register values behind the shared DMA table: the internal-memory partition and the
    // two line buffers placed behind it.
    static_assert(QUARN_DMA_PARTITION_ENTRIES + 2 == QUARN_DMA_SESSION_WORDS);
    std::memcpy(frame.dmaWords, d->dmaConfig.partition, sizeof d->dmaConfig.partition);
    std::memcpy(frame.dmaWords + QUARN_DMA_PARTITION_ENTRIES, d->dmaConfig.outputLines,
                sizeof d->dmaConfig.outputLines);
    QuarnCoreCtrl_VppDecStart(core, core, 0, QUARN_CODEC_MPEG2, &frame, base->protectionMode == 1 ? 1u : 0u);
    QuarnDiag_Printf(QUARN_DBG_LOW, "\nVPP:picIdx=%d, %s, %s\n", static_cast<int>(p->number),
                     p->codingType == kMp2I   ? "I"
                     : p->codingType == kMp2P ? "P"
                                              : "B",
                     p->structure == kMp2Frame ? "frame" : "field");
    ZrmMp2HwIfcVspProg(core, d, p);
    ZrmMp2HwIfcVppProg(core, d, p);
    (void)QuarnSignal_Clear(base->corePixel20);
    const uint32_t start = QuarnCoreCtrl_ReadTimer();
    QuarnSys_IntLock();
    // The budget grows with the picture: 1620 macroblocks, as in 720 by 576, give 988200 + 5000000
    // = 5988200.
    QuarnCoreCtrl_SetVppWatchdog(core, p->mbCount * 610 + 5000000);
    hal_reg_write(Reg(core, 0x1404), 1);
    hal_reg_write(Reg(core, 0xC30), p->streamStart + p->firstSliceByte);
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(base->corePixel20);
    (void)QuarnSignal_Clear(base->corePixel20);
    QuarnDiag_Printf(QUARN_DBG_PERF, "FW MPEG2d : Session %x Frame %x VPP start %x VPP end %x.\n",
                     static_cast<unsigned>(base->sessionId), static_cast<unsigned>(p->number),
                     static_cast<unsigned>(start), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    // The end of the wait does not tell success from a timeout, so the watchdog is asked first;
    // once it has fired, the status bit is not polled.
    if (QuarnCoreCtrl_VppWatchdogFired(core) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "VSP HW WD fired for frame %d\n", static_cast<int>(p->number));
        p->dataCorrupt = 1;
        hal_reg_write(Reg(core, 0x410), 2);
        hal_reg_write(Reg(core, 0x1008), 0x3F);
    } else {
        uint32_t polls = 0;
        // Bounded so that a unit which does not get ready marks the picture corrupt instead of
        // hanging the task.
        while ((hal_reg_read(Reg(core, QUARN_SDE_STATUS)) & 1u) == 0 && polls < kPollLimit) {
            ++polls;
        }
        if (polls == kPollLimit) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HW polling reached max iterations.", __func__,
                             __LINE__);
            p->dataCorrupt = 1;
        }
    }
    uint32_t statistics[QUARN_KPRS_STATS_WORDS] = {};
    QuarnCoreCtrl_ReadKprsStats(core, 0, 0, statistics);
    std::memcpy(p->stats[p->field], statistics, sizeof p->stats[p->field]);
    p->lastStat = statistics[QUARN_KPRS_STATS_WORDS - 1];
    uint32_t errors = QuarnCoreCtrl_ReadErrorLcuCount(core);
    // For hwStandard 4, an error count of exactly one macroblock row is put down to padding when
    // the height is not a multiple of 32. At 1920 by 1080 a count of 120 becomes 0, while 121
    // marks the picture corrupt.
    if (p->hwStandard == 4 && p->frameHeight % 32 != 0 && errors == (p->frameWidth + 15) / 16) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): NOTE Error LCU num due to padding, set to 0", __func__,
                         __LINE__);
        errors = 0;
    } else if (errors != 0) {
        p->dataCorrupt = 1;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): data corrupt flag set due to error LCU num %d\n", __func__,
                         __LINE__, static_cast<int>(errors));
    }
    p->errorMbs += errors;
    QuarnCoreCtrl_VppDecDone(core, 0, 0, p->misrs[p->field]);

    // A frame counts as both fields and completes at once; single fields collect in fieldsDecoded
    // until both parities are there. With eos set no partner will follow, so a lone field goes on.
    const uint32_t structure = p->structure == kMp2Frame ? 3u : p->structure;
    d->fieldsDecoded |= structure;
    d->secondFieldToggle ^= 1u;
    if (d->fieldsDecoded != 3 && p->eos == 0) {
        d->heldField = p;
        WriteUserData(d, p);
        if (p->inputConsumed != 0 && d->heldInputDoneSent == 0) {
            mpeg2Dec_sendEbd(d, p);
            d->heldInputDoneSent = 1;
        }
        d->spPicture = nullptr;
        d->spStep = 0;
        // The step returns kStop, so this wake is what gets the next record fetched.
        vDec_Wake(base, kVDecStepPixel);
        return kStop;
    }
    d->fieldsDecoded = 0;
    if (Mpeg2Picture* first = d->heldField) {
        // The second field's record stands for the pair: it takes over the sums and corruption of
        // the first, whose record is then released.
        p->parsedBits += first->parsedBits;
        p->firstSliceBit += first->firstSliceBit;
        p->sliceCount += first->sliceCount;
        p->qscaleSum += first->qscaleSum;
        p->errorMbs += first->errorMbs;
        p->dataCorrupt |= first->dataCorrupt;
        mpeg2Dec_ReleaseRecord(d, first);
        d->heldField = nullptr;
        d->heldInputDoneSent = 0;
    }
    p->averageQp = p->sliceCount != 0 ? p->qscaleSum / p->sliceCount : 0;
    // Runs after the merge so that the corrupt mark stored with the reference covers both fields.
    UpdateReferences(d, p);
    WriteUserData(d, p);
    d->spStep = 4;
    return kGoOn;
}

// Step 4.
uint32_t PassOn(Mpeg2Decoder* d) {
    Mpeg2Picture* p = d->spPicture;
    // Sent before the push, since the reverse path may release the record as soon as it is queued.
    if (p->inputConsumed != 0 && p->flushReason == 0) {
        mpeg2Dec_sendEbd(d, p);
    }
    d->spPicture = nullptr;
    d->spStep = 0;
    PushToReverse(d, p);
    vDec_Wake(d->base, kVDecStepPixel);
    return kGoOn;
}

} // namespace

// Runs one step of the state kept in spStep. A decoded picture goes through 0, 1, 3 and 4, with 2
// after 1 when it needs a second output buffer; a record that needs no buffer goes from 0 to 4.
// kGoOn means another step can run at once.
uint32_t mpeg2Dec_RunDriverStep(Mpeg2Decoder* d) {
    switch (d->spStep) {
    case 0:
        return GetTask(d);
    case 1:
        return GetOutputBuffer(d);
    case 2:
        return GetSecondOutputBuffer(d);
    case 3:
        return Decode(d);
    case 4:
        return PassOn(d);
    default:
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): MPEG2Decoder: Invalid SP driver state!", __func__,
                         __LINE__);
        QUARN_ASSERT(false, kSource);
        return kStop;
    }
}
