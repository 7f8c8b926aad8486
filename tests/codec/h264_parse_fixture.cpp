/*
 * Parse cuts a stream into access units, and ParseInputs puts ParseStep into the session's forward
 * closure, then queues one input buffer per chunk. In the worker, ParseStep drains the queue and
 * ParseInput walks each buffer, calling CompletePicture and NewPicture at a picture boundary and
 * PrepareSlice for each slice. The FixtureRun on the stack of ParseInputs is shared by them all
 * and collects the ParseRun that is returned. A picture can stay open past the end of its input:
 * it is completed when the next one starts or, after the last input, just before the DPB is
 * flushed.
 */
#include "h264_parse_fixture.h"

#include <cstring>
#include <deque>

#include "cce_reader.h"
#include "h264_access_units.h"
#include "h264_errors.h"
#include "h264_nal_walk.h"
#include "h264_parse_mode.h"
#include "h264_slice_parser.h"
#include "hal_memory.h"
#include "quarn_corectrl_units.h"
#include "quarn_hfi_packet.h"
#include "task_queue.h"

namespace h264e2e {

namespace {

constexpr uint32_t kWeightAreaSize = 0x10000;

// What the forward-path step of the fixture works with; it lives in test memory, the step runs in the
// firmware's worker task.
struct FixtureRun {
    H264DecSession* session = nullptr;
    uint32_t weightArea = 0;
    // Counts down to the final flush in ParseStep, so it has to hold the full number of inputs
    // before the first one is queued.
    uint32_t inputsLeft = 0;
    ParseRun run;
    std::map<uint32_t, uint32_t> storeIndex; // store -> decode index of the picture it holds
    uint32_t nextDecodeIndex = 0;
    bool pictureOpen = false;
    H264OutputList list{};
    // A deque because core.sliceEntry points at its last element, and push_back on a deque leaves
    // pointers to earlier elements valid, which a growing vector would not.
    std::deque<H264SliceEntry> entries;
    // The address last recorded for each slot; a set is copied again only when its slot's pointer
    // changes.
    const void* seenSps[H264_MAX_SPS] = {};
    const void* seenPps[H264_MAX_PPS] = {};
};

FixtureRun* g_run = nullptr;

// Called through the sink as a store leaves the DPB. The decode index is looked up at once because
// storeIndex is overwritten when the next picture takes the same store.
void OnReturn(void* context, uint32_t store, bool stillReference) {
    auto* run = static_cast<FixtureRun*>(context);
    const H264Dpb* dpb = run->session->core.dpb;
    // Without display records a picture counts as shown.
    const bool notShown = dpb->displayRecords != nullptr && dpb->displayRecords[store].notShown != 0;
    run->run.outputs.push_back(
        {run->storeIndex[store], stillReference, notShown, dpb->stores[store].viewIndex});
}

// Runs after every h264DecProcessNAL call and copies the sets by value, so the record keeps what
// was parsed even if a later set takes the slot. Scaling lists are held as firmware addresses and
// need hal_fw_ptr before they can be read.
void NoteParameterSets(FixtureRun& r) {
    const H264ParamSetStore& params = r.session->core.params;
    for (uint32_t i = 0; i < H264_MAX_SPS; ++i) {
        if (params.sps[i] != nullptr && params.sps[i] != r.seenSps[i]) {
            r.seenSps[i] = params.sps[i];
            r.run.sps.push_back(*params.sps[i]);
            if (params.sps[i]->scalingListAddress != 0) {
                const auto* lists =
                    static_cast<const uint8_t*>(hal_fw_ptr(params.sps[i]->scalingListAddress));
                r.run.scalingLists.emplace_back(lists, lists + H264_SCALING_BUFFER_SIZE);
            }
        }
    }
    for (uint32_t i = 0; i < H264_MAX_PPS; ++i) {
        if (params.pps[i] != nullptr && params.pps[i] != r.seenPps[i]) {
            r.seenPps[i] = params.pps[i];
            r.run.pps.push_back(*params.pps[i]);
            if (params.pps[i]->scalingListAddress != 0) {
                const auto* lists =
                    static_cast<const uint8_t*>(hal_fw_ptr(params.pps[i]->scalingListAddress));
                r.run.scalingLists.emplace_back(lists, lists + H264_SCALING_BUFFER_SIZE);
            }
        }
    }
}

// Does nothing when no picture is open, as before the first picture of a run, so callers need not
// check.
void CompletePicture(FixtureRun& r) {
    H264Decoder& core = r.session->core;
    if (!r.pictureOpen) {
        return;
    }
    r.run.pictures.back().markResult = h264DpbMarkAndStore(core.dpb, &core.picture);
    r.run.pictures.back().referenceLoss = core.dpb->referenceLoss;
    // currentPicture counts two per store: both 6 and 7 mean store 3.
    h264DecMarkPic(&core, &r.list, static_cast<int32_t>(core.dpb->currentPicture / 2));
    core.pictureInProgress = 0;
    r.pictureOpen = false;
}

void FlushDpb(FixtureRun& r) {
    H264Decoder& core = r.session->core;
    h264DpbSetOutputList(core.dpb, &r.list, false);
    h264DpbFlush(core.dpb, nullptr);
    // -1 stands where CompletePicture passes a store, since a flush belongs to no current picture.
    h264DecMarkPic(&core, &r.list, -1);
}

// Expects the previous picture to have been completed, so that a flush for a new sequence finds it
// already stored.
void NewPicture(FixtureRun& r) {
    H264Decoder& core = r.session->core;
    if ((core.params.newSequencePending & 1u) != 0) {
        // A new sequence: every picture of the old one leaves, then the DPB is set up for the new SPS.
        FlushDpb(r);
        h264DecInitDpb(&core);
        core.params.newSequencePending = 0;
        core.newSequenceResume = 0;
    }
    h264DecSavePrevSliceInfo(&core, 1);
    h264DpbSetOutputList(core.dpb, &r.list, false);
    const uint32_t index = h264DecParseModeHooks().SetupNewPicFrmInfo(&core);
    PictureRecord picture;
    picture.store = index / 2;
    picture.secondField = core.dpb->secondFieldPaired != 0;
    // A second field shares the store and the decode index of the first. If a frame takes index 0,
    // both fields of the next pair get 1 and the picture after them gets 2.
    if (!picture.secondField) {
        r.storeIndex[picture.store] = r.nextDecodeIndex++;
    }
    picture.decodeIndex = r.storeIndex[picture.store];
    picture.structure = core.picture.slice.structure;
    picture.poc = core.poc.unrebased[0];
    picture.topPoc = core.poc.unrebased[1];
    picture.bottomPoc = core.poc.unrebased[2];
    r.run.pictures.push_back(picture);
    core.pictureInProgress = 1;
    core.sliceCount = 0;
    core.pictureInputBytes = 0;
    r.pictureOpen = true;
}

// Adds to the last entry of run.pictures, so NewPicture must have run first. The slice entry is
// set and the header copied before h264DecPreparePicture; the lists are read after it.
void PrepareSlice(FixtureRun& r, uint32_t nalType) {
    H264Decoder& core = r.session->core;
    r.entries.push_back(H264SliceEntry{core.sliceDataAddress, 0, 0});
    core.sliceEntry = &r.entries.back();
    SliceRecord slice;
    slice.nalType = nalType;
    slice.errorCode = core.reader.errorCode;
    slice.header = core.slice;
    h264DecPreparePicture(&core, nullptr);
    const H264Dpb* dpb = core.dpb;
    for (uint32_t list = 0; list < 2; ++list) {
        slice.listLength[list] = dpb->listLength[list];
        for (uint32_t i = 0; i < dpb->listLength[list]; ++i) {
            const int32_t entry = dpb->list[list][i];
            const uint32_t store = entry >= 0 ? static_cast<uint32_t>(entry) / 2 : ~0u;
            // An entry in the current picture's own store, as when a second field refers to the
            // first, is recorded as ~0.
            slice.list[list].push_back(store == dpb->currentPicture / 2 ? ~0u : r.storeIndex[store]);
        }
    }
    r.run.pictures.back().slices.push_back(slice);
}

// One input buffer of the input queue, walked to its end.
void ParseInput(FixtureRun& r, const VDecEmptyBufferCmd& input) {
    H264DecSession& s = *r.session;
    H264Decoder& core = s.core;
    core.bufferStart = input.packetBuffer;
    core.bufferSize = input.allocLength;
    core.readPosition = input.packetBuffer + input.offset;
    core.remaining = input.filledLength;
    core.sliceCount = 0; // counted again for each input, as the forward path does
    // Each round handles one h264DecProcessNAL call. Recording an error does not end the walk;
    // only the watchdog error returns at once.
    for (;;) {
        const uint32_t result = h264DecProcessNAL(&core, core.bufferStart, core.bufferSize);
        NoteParameterSets(r);
        if (core.reader.errorCode != 0 && core.reader.errorCode != 42) {
            r.run.errors.push_back(core.reader.errorCode);
        }
        if (core.reader.errorCode == H264_ERR_WATCHDOG) {
            return;
        }
        // Result 1 means a slice that starts a new picture; any other result with bytes remaining
        // is a further slice of the open one. With neither, the input is used up.
        const bool slice = result == 1 || core.remaining != 0;
        if (!slice) {
            return;
        }
        const uint32_t nalType = core.slice.IdrPicFlag != 0 ? 5 : 1;
        if (result == 1) {
            // The old picture is marked and stored before the new one is set up, because the
            // set-up works on the DPB that marking leaves behind.
            CompletePicture(r);
            NewPicture(r);
        } else {
            h264DecSavePrevSliceInfo(&core, 0);
        }
        PrepareSlice(r, nalType);
        core.prevSliceEndRecorded = 0;
    }
}

// The fixture's forward-path step: every queued input, then (after the last) the DPB flushed.
void ParseStep(void* object) {
    // The signal is cleared before the queue is drained: an input arriving later raises it again,
    // while clearing afterwards could lose that wake-up.
    FixtureRun& r = *static_cast<FixtureRun*>(object);
    H264DecSession& s = *r.session;
    (void)QuarnSignal_Clear(&s.control.signals[kStepForward]);
    H264Decoder& core = s.core;
    core.reader.core = s.common.threadIndex;
    core.reader.doneSignal = s.control.cceDone;
    core.weightRing = r.weightArea;
    core.weightRingSize = kWeightAreaSize;
    core.weightOffset = 0;
    core.sink = H264OutputSink{&r, OnReturn, nullptr};
    VDecEmptyBufferCmd input{};
    // Takes everything queued, since one wake-up may stand for several inputs. Each input is
    // parsed between its own start and done calls for the core.
    while (TaskQGet(s.pipeline.inputQueue, &input) != 0) {
        QuarnCoreCtrl_CceDecStart(s.common.threadIndex, s.common.threadIndex, QUARN_CODEC_H264);
        ParseInput(r, input);
        QuarnCoreCtrl_CceDecDone(s.common.threadIndex, QUARN_CODEC_H264);
        // No later slice will close the last picture, so it is completed here, and before the
        // flush so that it leaves the DPB with the others.
        if (--r.inputsLeft == 0) {
            CompletePicture(r);
            FlushDpb(r);
            r.run.sei = core.sei;
            // The copied SEI state holds only a pointer to the frame packing data, so the data
            // itself is copied too.
            if (core.sei.framePacking != nullptr) {
                r.run.framePacking = *core.sei.framePacking;
            }
        }
    }
}

} // namespace

// A negative view takes all views. Outputs with decode indexes 0, 2, 1, where 2 is not shown, give
// {0, 1}.
std::vector<uint32_t> ParseRun::OutputOrder(int view) const {
    std::vector<uint32_t> order;
    for (const OutputRecord& output : outputs) {
        if (!output.notShown && (view < 0 || output.viewIndex == view)) {
            order.push_back(output.decodeIndex);
        }
    }
    return order;
}

namespace {} // namespace

ParseRun H264ParseTest::Parse(const std::vector<uint8_t>& stream) {
    return ParseInputs(codecstreams::AccessUnits(stream));
}

ParseRun H264ParseTest::ParseInputs(const std::vector<std::vector<uint8_t>>& chunks) {
    ToExecuting();
    FixtureRun run;
    g_run = &run;
    run.session = Session();
    run.weightArea = hostBuffers.allocate("weights", kWeightAreaSize);
    // The closure must be replaced before the first empty_buffer, or the firmware's own forward
    // step would take the input.
    TaskClosure& forward = run.session->control.closures[kStepForward];
    forward.object = &run;
    forward.step = ParseStep;
    std::vector<DecoderHostSession::Input> inputs;
    for (const std::vector<uint8_t>& chunk : chunks) {
        // Buffers are numbered from 1: the size is read before the new element is added.
        inputs.push_back(host->input_buffer(chunk, static_cast<uint32_t>(inputs.size() + 1)));
    }
    run.inputsLeft = static_cast<uint32_t>(inputs.size());
    for (const DecoderHostSession::Input& input : inputs) {
        host->empty_buffer(input);
    }
    EXPECT_FALSE(machine.halted()) << Halt();
    g_run = nullptr;
    return run.run;
}

std::vector<std::string> H264ParseTest::Violations() {
    std::vector<std::string> lines;
    for (const codecsim::HardwareViolation& v : hardware_violations()) {
        lines.push_back(v.line());
    }
    return lines;
}

} // namespace h264e2e
