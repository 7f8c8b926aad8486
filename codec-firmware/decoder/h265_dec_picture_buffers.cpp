// The buffers of queued H.265 pictures: a co-located (motion) buffer and the output buffers for each
// picture at the driver queue's co-located and output stages, the session's next output buffers for the
// output-done message of an end of stream without data. A stage stops at the first picture it cannot
// serve and goes on after the next step.
#include "h265_dec_session.h"
#include "h26x_dec_framework.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"

namespace {

// Tasks of a picture: no end-of-stream kind other than the end of stream with data, perhaps after an
// end of sequence (8).
bool PictureTask(const H265PicTask* task) {
    const uint32_t f = task->inputFlags;
    return f == 0 || f == H265_INPUT_EOS_WITH_DATA || f == 8 || f == (8 | H265_INPUT_EOS_WITH_DATA);
}

H265PictureRecord* RecordOf(H265DecSession* s, const H265PicTask* task) {
    return task->frame < H265_DPB_RECORDS && task->skip == 0 ? &s->pictures[task->frame] : nullptr;
}

constexpr uint32_t kCodecH265 = 0x2000;
constexpr uint32_t kT35Extradata = 0x4000;
constexpr uint32_t kFramePicture = 3; // the picture-structure value of a frame, as the H.264 records have it

// The T.35 payloads recorded with the picture's access unit go into its output's extradata from offset 0,
// read back from the input buffer the session still holds; the output-done records follow them.
void CopyT35UserData(H265DecSession* s, H265PictureRecord* record) {
    record->extradataOffset = 0;
    H265PictureExtras& extras = record->extras;
    if (extras.seiBuffer == 0) {
        return;
    }
    VDecSeiBuffer& buffer = s->core.seiBuffers[extras.seiBuffer - 1];
    extras.seiBuffer = 0;
    if ((s->common.extradataEnabled & kT35Extradata) == 0 ||
        (extras.seiMask & H265_SEI_USER_DATA_REGISTERED) == 0 || record->output.extradata == 0) {
        buffer.count = 0;
        return;
    }
    const VDecT35Target target = {hal_fw_ptr_as<uint8_t>(record->output.extradata),
                                  0,
                                  s->common.extradataSize,
                                  kFramePicture,
                                  s->core.protectedSession,
                                  s->common.threadIndex,
                                  kCodecH265};
    s->cceCore = s->common.threadIndex;
    record->extradataOffset = vDec_ParseSeiUserDataT35(&buffer, &s->core.reader, &s->cceStarted, target);
}

} // namespace

bool h265DecAllocColocBuf(H265DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    bool advanced = false;
    uint32_t data = 0;
    while (TaskQPeekColStage(p.driverQueue, &data) != 0) {
        H265PicTask* task = h265DecTaskAt(data);
        H265PictureRecord* record = PictureTask(task) ? RecordOf(s, task) : nullptr;
        if (record != nullptr) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tAllocate Col buffer for pic %d\n",
                             static_cast<int>(task->number));
            if (record->coloc == nullptr &&
                (p.colocPool == nullptr || !vDec_GetColMvBuf(&p, &record->coloc))) {
                break;
            }
        }
        TaskQAdvanceColStage(p.driverQueue);
        advanced = true;
    }
    return advanced;
}

bool h265DecAllocYuvBuf(H265DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    bool advanced = false;
    uint32_t data = 0;
    while (TaskQPeekYuvStage(p.driverQueue, &data) != 0) {
        H265PicTask* task = h265DecTaskAt(data);
        if (task->inputFlags == H265_INPUT_EOS_EMPTY_BUFFER) {
            if (vDec_GetPhyYuvBufs(&s->common, &p, &s->eosOutput, &s->eosOutput2) == 0) {
                break;
            }
            s->eosOutputHeld = 1;
        } else if (H265PictureRecord* record = PictureTask(task) ? RecordOf(s, task) : nullptr) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tAllocate yuv buffer for pic %d\n",
                             static_cast<int>(task->number));
            if (record->outputAttached == 0) {
                if (vDec_PeekPhyYuvBufs(&s->common, &p, &record->output, &record->output2) == 0) {
                    break;
                }
                vDec_ConsumePhyYuvBufs(&s->common, &p);
                record->outputAttached = 1;
                record->output2Pending = H26xSecondOutputActive(&s->common) ? 1 : 0;
            }
            CopyT35UserData(s, record);
        }
        s->control.picLastYuv = task->number;
        TaskQAdvanceYuvStage(p.driverQueue);
        advanced = true;
    }
    return advanced;
}
