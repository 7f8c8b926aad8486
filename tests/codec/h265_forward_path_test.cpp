// The forward path of an H.265 session on written streams: a task on the driver queue for each picture
// with a slice command for each slice segment, the input-done answers of inputs without a picture,
// skipping before the first IRAP picture, the end-of-stream task, and a picture with more slice segments
// than the slice command ring holds. The engines do not run here: the tasks stay queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "h265_access_units.h"
#include "h265_session_fixture.h"
#include "h265_trace_poc.h"
#include "h265_writer.h"
#include "hal_memory.h"
#include "memheap.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace {

using namespace h265suite;
using namespace codecstreams;

class H265ForwardPath : public H265Sessions {
protected:
    // Opened with the internal buffers the requirements ask for, loaded and started.
    void Run(uint32_t coresProperty = 0) {
        Start();
        heapBeforeOpen = QuarnHeap_BytesInUse();
        ASSERT_EQ(hevc->open(), 0u) << Halt();
        if (coresProperty != 0) {
            hevc->set_property(0x2002, {coresProperty});
        }
        // The host announces the stream's size, so that its buffers suffice for the first sequence.
        hevc->set_property(0x1001, {1, static_cast<uint32_t>(sps.width), static_cast<uint32_t>(sps.height)});
        Hevc()->common.colorFormat[0].nonLinear = 1;
        Hevc()->common.colorFormat[0].compressed = 1;
        const auto requirements = hevc->buffer_requirements();
        ASSERT_TRUE(requirements.has_value()) << Halt();
        for (const DecoderHostSession::Requirement& r : *requirements) {
            if ((r.type == 6 || r.type == 7) && r.size != 0) {
                hevc->set_buffers(r.type, r.size, 1);
            }
        }
        hevc->set_buffers(5, kPersist1 + 256, 1);
        hevc->load_resources();
        ASSERT_EQ(HevcReply(hfi::LOAD_RESOURCES_DONE), 0u) << Halt() << Lines();
        hevc->start();
        ASSERT_EQ(HevcReply(hfi::START_DONE), 0u) << Halt();
    }
    void Feed(const std::vector<uint8_t>& bytes, uint32_t tag, uint32_t flags = 0) {
        hevc->empty_buffer(hevc->input_buffer(bytes, tag, flags));
    }
    // Every task the driver queue was given, in sending order (the stream engine's stage passes only the
    // tasks that program no engine: the others stay queued).
    std::vector<H265PicTask*> Tasks() {
        std::vector<H265PicTask*> tasks;
        const TaskQ* q = Hevc()->pipeline.driverQueue;
        for (uint32_t i = 0; i != q->writeIndex; ++i) {
            uint32_t record = 0;
            std::memcpy(&record, q->storage + (i & (q->capacity - 1)) * q->elementSize, sizeof record);
            tasks.push_back(h265DecTaskAt(record));
        }
        return tasks;
    }
    static const uint32_t* Command(uint32_t address) {
        return static_cast<const uint32_t*>(hal_fw_ptr(address));
    }
    std::vector<uint32_t> InputDoneStatus() {
        std::vector<uint32_t> status;
        for (const codecsim::HostPacket& p : hevc->messages(hfi::INPUT_DONE)) {
            status.push_back(p.word(3));
        }
        return status;
    }

    // The stream's first picture and two P pictures, then output buffers for all of them.
    void ThreePictures();

    H265SpsFields sps;
    H265PpsFields pps;
    uint32_t heapBeforeOpen = 0;
};

H265SliceFields Idr(uint32_t address = 0);
H265SliceFields Trailing(uint32_t pocLsb, uint32_t address = 0);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

void H265ForwardPath::ThreePictures() {
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1, 0x80);
    Feed(WriteH265Slice(Idr(), pps, sps), 2);
    hevc->continue_session();
    Feed(WriteH265Slice(Trailing(1), pps, sps), 3);
    Feed(WriteH265Slice(Trailing(2), pps, sps), 4);
    // The pictures wait for output buffers, then go to the engines together.
    for (uint32_t i = 0; i < 3; ++i) {
        hevc->fill_buffer(hevc->output_buffer(Hevc()->common.outputSize, 100 + i));
    }
}

H265SliceFields Idr(uint32_t address) {
    H265SliceFields s;
    s.nalType = 19;
    s.sliceType = 2;
    s.first = address == 0;
    s.address = address;
    return s;
}

H265SliceFields Trailing(uint32_t pocLsb, uint32_t address) {
    H265SliceFields s;
    s.nalType = 1;
    s.sliceType = 1;
    s.pocLsb = pocLsb;
    s.first = address == 0;
    s.address = address;
    return s;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST_F(H265ForwardPath, EachPictureBecomesATaskWithACommandPerSliceSegment) {
    Run();
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1, 0x80);
    // 176x144 in 16x16 CTBs: 11 x 9 CTBs; the IDR picture's second segment starts at CTB 55 (row 5).
    Feed(Cat({WriteH265Slice(Idr(), pps, sps), WriteH265Slice(Idr(55), pps, sps)}), 2);
    // The stream's first picture begins a sequence: its pictures wait for the host to continue.
    ASSERT_EQ(hevc->events(0x1000003).size(), 1u) << Lines();
    EXPECT_EQ(Tasks().size(), 1u) << "the sequence-change task alone";
    hevc->continue_session();
    Feed(WriteH265Slice(Trailing(1), pps, sps), 3);
    // Two pictures in one buffer.
    Feed(Cat({WriteH265Slice(Trailing(2), pps, sps), WriteH265Slice(Trailing(3), pps, sps)}), 4);
    EXPECT_EQ(InputDoneStatus(), (std::vector<uint32_t>{0})) << "the parameter sets alone, without error";
    EXPECT_TRUE(hevc->logged("Input buffer contains more than one pic data.")) << Lines();
    std::vector<H265PicTask*> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 5u) << Lines();
    tasks.erase(tasks.begin());
    const uint32_t slices[] = {2, 1, 1, 1};
    const uint32_t pending[] = {1, 1, 0, 1};
    const uint32_t tags[] = {2, 3, 4, 4};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const H265PicTask* t = tasks[i];
        EXPECT_EQ(t->number, i);
        EXPECT_EQ(t->skip, 0u);
        ASSERT_LT(t->frame, 28u);
        EXPECT_EQ(t->sliceCount, slices[i]);
        EXPECT_EQ(t->inputPending, pending[i]) << "the last picture of an input finishes it";
        EXPECT_EQ(t->input.inputTag, tags[i]);
        EXPECT_EQ((t->firstSlice - Hevc()->pipeline.vspRing->start) % 256, 0u);
        EXPECT_EQ(Command(t->firstSlice)[0] >> 20, slices[i]) << "the slice count in the first command";
        EXPECT_EQ(Hevc()->dpb->frames[t->frame].PicOrderCntVal, static_cast<int32_t>(i));
    }
    EXPECT_EQ(Hevc()->pictures[tasks[0]->frame].flags & 1u, 1u) << "IDR";
    EXPECT_EQ(Hevc()->pictures[tasks[1]->frame].pictureType, 2u) << "P seen";
    // The first segment of the IDR picture ends before CTB 55: its last CTB is 54 (x = 160, y = 64).
    const uint32_t* first = Command(tasks[0]->firstSlice);
    EXPECT_EQ(first[6], (64u / 8) << 12 | (160u / 2));
    EXPECT_NE(first[2], 0u) << "the segment's length";
    EXPECT_EQ(Command(tasks[0]->firstSlice + 64)[0] & 0xFFFFFu, (80u / 8) << 10 | (0u / 8))
        << "the second segment at CTB 55: x 0, y 80";
}

TEST_F(H265ForwardPath, InputsWithoutAPictureAndPicturesBeforeTheFirstIrapAreAnswered) {
    Run();
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1);                // no codec-configuration flag
    Feed(Cat({WriteH265Sps(sps), WriteH265Slice(Idr(), pps, sps)}), 2, 0x80); // configuration with a slice
    Feed(WriteH265Slice(Trailing(1), pps, sps), 3);                           // a P picture first: skipped
    hevc->continue_session();
    // The skipped picture passes the engines and comes back at once (its record serves the next).
    EXPECT_EQ(InputDoneStatus(), (std::vector<uint32_t>{0x100B, 0x100B, 0}))
        << "a skipped picture's input comes back without error" << Lines();
    EXPECT_TRUE(hevc->logged("Slice error type H265_CONFIG_FLAG_MISSING"));
    EXPECT_TRUE(hevc->logged("Slice error type H265_CONFIG_FLAG_WITH_SLICE"));
    EXPECT_TRUE(hevc->logged("HW driver 0 discard frame 0"));
    EXPECT_EQ(Hevc()->control.picLastDone, 0u);
    Feed(WriteH265Slice(Idr(), pps, sps), 4);
    const std::vector<H265PicTask*> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 3u) << Lines();
    EXPECT_EQ(tasks[2]->skip, 0u);
    EXPECT_EQ(tasks[2]->number, 1u);
    // The end of stream follows the pictures with the DPB's pictures in its output list.
    hevc->end_of_stream(5);
    const std::vector<H265PicTask*> all = Tasks();
    ASSERT_EQ(all.size(), 4u) << Lines();
    EXPECT_EQ(all[3]->handle, nullptr) << "the session's end-of-stream record";
    EXPECT_EQ(all[3]->inputFlags, 1u);
    EXPECT_EQ(all[3]->outputs.outputCount, 1u) << "the IDR picture leaves with it";
    EXPECT_TRUE(hevc->logged("Forward pic num is 2 EOS."));
}

TEST_F(H265ForwardPath, APictureWithMoreSlicesThanTheRingHoldsKeepsWhatFitsAndIsMarkedCorrupt) {
    sps.width = 1920;
    sps.height = 1088; // 120 x 68 CTBs of 16
    Run();
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1, 0x80);
    const uint32_t capacity = Hevc()->pipeline.vspRing->size / 64;
    ASSERT_LT(capacity + 8, 120u * 68u) << "the picture has more segments than the ring has commands";
    std::vector<uint8_t> picture;
    for (uint32_t i = 0; i < capacity + 8; ++i) {
        const std::vector<uint8_t> segment = WriteH265Slice(Idr(i), pps, sps);
        picture.insert(picture.end(), segment.begin(), segment.end());
    }
    Feed(picture, 2);
    hevc->continue_session();
    std::vector<H265PicTask*> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 2u) << Lines();
    tasks.erase(tasks.begin());
    EXPECT_EQ(tasks[0]->slicesDropped, 1u);
    EXPECT_LE(tasks[0]->sliceCount, capacity);
    EXPECT_GT(tasks[0]->sliceCount, capacity - 8);
    EXPECT_EQ(tasks[0]->inputPending, 1u) << "the picture still finishes its input";
    EXPECT_NE(Hevc()->pictures[tasks[0]->frame].errorFlags, 0u) << "marked corrupt";
    EXPECT_TRUE(hevc->logged("has more slices than the rings hold")) << Lines();
}

TEST_F(H265ForwardPath, PicturesWithOutputBuffersRunOnThePixelEngineAndFinishTheirInputs) {
    Run();
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1, 0x80);
    Feed(WriteH265Slice(Idr(), pps, sps), 2);
    hevc->continue_session();
    for (uint32_t i = 0; i < 6; ++i) {
        hevc->fill_buffer(hevc->output_buffer(Hevc()->common.outputSize, 100 + i));
    }
    Feed(WriteH265Slice(Trailing(1), pps, sps), 3);
    Feed(WriteH265Slice(Trailing(2), pps, sps), 4);
    // 176x144 runs both engines in the pixel step (direct mode), each picture after its reference.
    EXPECT_EQ(InputDoneStatus(), (std::vector<uint32_t>{0, 0, 0, 0})) << Lines();
    uint32_t runs = 0;
    for (const std::string& line : hevc->debug_lines()) {
        runs += line.find("VPP 1s core 0") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(runs, 3u) << Lines();
    EXPECT_EQ(Hevc()->control.picLastDone, 2u) << "every picture came back";
    EXPECT_TRUE(hardware_violations().empty()) << hardware_violations()[0].line();
    for (const H265PicTask* t : Tasks()) {
        if (t->frame < 28) {
            EXPECT_EQ(Hevc()->dpb->frames[t->frame].decoded, 1u);
        }
    }
    // The end of stream outputs the pictures the DPB still holds, in order, then itself.
    hevc->fill_buffer(hevc->output_buffer(Hevc()->common.outputSize, 106));
    hevc->end_of_stream(5);
    std::vector<uint32_t> inputTags;
    std::vector<uint32_t> flags;
    for (const codecsim::HostPacket& p : hevc->messages(hfi::OUTPUT_DONE)) {
        inputTags.push_back(p.word(19));
        flags.push_back(p.word(8));
    }
    ASSERT_EQ(inputTags.size(), 4u) << Lines();
    EXPECT_EQ(inputTags, (std::vector<uint32_t>{2, 3, 4, 0}));
    EXPECT_NE(flags[0] & 0x20u, 0u) << "the IDR picture is a sync frame";
    EXPECT_EQ(flags[1] & 0x20u, 0u);
    EXPECT_EQ(flags[3] & 1u, 1u) << "the end of stream";
    for (const codecsim::HostPacket& p : hevc->messages(hfi::OUTPUT_DONE)) {
        if (p.word(19) != 0) {
            EXPECT_EQ(p.word(15), 176u);
            EXPECT_EQ(p.word(16), 144u);
            EXPECT_EQ(p.word(13), Hevc()->common.outputSize);
        }
    }
}

std::vector<codecsim::EngineRun> RunsOf(const codecsim::VideoSubsystem& sim, const std::string& unit) {
    std::vector<codecsim::EngineRun> runs;
    for (const codecsim::EngineRun& run : sim.engine_runs()) {
        if (run.unit == unit) {
            runs.push_back(run);
        }
    }
    return runs;
}

TEST_F(H265ForwardPath, WithBothPixelCoresPicturesAlternateAndWaitForReferencesOnTheOther) {
    Run(3);
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1, 0x80);
    Feed(WriteH265Slice(Idr(), pps, sps), 2);
    hevc->continue_session();
    for (uint32_t i = 0; i < 3; ++i) {
        hevc->fill_buffer(hevc->output_buffer(Hevc()->common.outputSize, 100 + i));
    }
    // Two pictures in one buffer reach the pixel cores together; the second refers to the first.
    Feed(Cat({WriteH265Slice(Trailing(1), pps, sps), WriteH265Slice(Trailing(2), pps, sps)}), 3);
    EXPECT_EQ(InputDoneStatus(), (std::vector<uint32_t>{0, 0, 0})) << Lines();
    std::vector<codecsim::EngineRun> runs = RunsOf(*this, "VPP");
    std::sort(runs.begin(), runs.end(),
              [](const codecsim::EngineRun& a, const codecsim::EngineRun& b) { return a.start < b.start; });
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(runs[1].core, runs[2].core) << "consecutive pictures on the two cores";
    EXPECT_GE(runs[2].start, runs[1].done) << "the second waits for its reference on the other core";
    EXPECT_TRUE(hevc->logged("dependency not met")) << Lines();
    EXPECT_TRUE(hardware_violations().empty());
}

TEST_F(H265ForwardPath, AStreamEngineHangIsRunAgainOnceWithTheSlicesMarked) {
    sps.width = 1920;
    sps.height = 1088; // two stages: the stream engine runs on its own
    Run();
    core0.stream_engine().hang_next_runs(1);
    ThreePictures();
    EXPECT_EQ(InputDoneStatus(), (std::vector<uint32_t>{0, 0, 0, 0})) << Lines();
    const std::vector<codecsim::EngineRun> runs = RunsOf(*this, "SDE");
    ASSERT_EQ(runs.size(), 4u) << Lines();
    EXPECT_EQ(runs[0].end, codecsim::EngineRun::End::Watchdog);
    EXPECT_EQ(runs[1].value, runs[0].value) << "the same picture again";
    const auto word3 = [&](const codecsim::EngineRun& run) {
        for (const codecsim::Window& window : run.windows) {
            if (window.id == 0x1051) {
                return machine.read32(window.base + (run.value & 0x7FFFFFFFu) + 12);
            }
        }
        ADD_FAILURE() << "no slice command ring window";
        return 0u;
    };
    EXPECT_NE(word3(runs[1]) & 0x8000u, 0u);
    EXPECT_EQ(word3(runs[2]) & 0x8000u, 0u);
    EXPECT_TRUE(hevc->logged("VSP 0 wd fired"));
    EXPECT_EQ(RunsOf(*this, "VPP").size(), 3u);
}

// 176x144 runs both engines in the pixel step: a hang there resets both engines, runs the picture again
// with its slice commands marked, and the picture comes back marked corrupt.
TEST_F(H265ForwardPath, ASingleStageHangIsRunAgainOnceWithTheSlicesMarked) {
    Run();
    core0.pixel_engine().hang_next_runs(1);
    ThreePictures();
    EXPECT_EQ(InputDoneStatus(), (std::vector<uint32_t>{0, 0, 0, 0})) << Lines();
    const std::vector<codecsim::EngineRun> pixel = RunsOf(*this, "VPP");
    const std::vector<codecsim::EngineRun> stream = RunsOf(*this, "SDE");
    ASSERT_EQ(pixel.size(), 4u) << Lines();
    ASSERT_EQ(stream.size(), 4u) << Lines();
    EXPECT_EQ(pixel[0].end, codecsim::EngineRun::End::Watchdog);
    EXPECT_TRUE(pixel[1].singleStage);
    EXPECT_EQ(stream[1].value, stream[0].value) << "the same picture again";
    ASSERT_TRUE(stream[1].h265.has_value());
    EXPECT_NE(stream[1].h265->slices[0][3] & 0x8000u, 0u) << "marked for concealment";
    EXPECT_EQ(stream[2].h265->slices[0][3] & 0x8000u, 0u);
    EXPECT_TRUE(hevc->logged("VPP 0 wd fired"));
    EXPECT_TRUE(hevc->logged("re-do VSP/VPP to conceal Bins"));
    uint32_t marked = 0;
    for (const H265PicTask* t : Tasks()) {
        if (t->pixelMark != 0) {
            ++marked;
            EXPECT_NE(Hevc()->pictures[t->frame].errorFlags, 0u) << "the hung picture is corrupt";
            EXPECT_EQ(t->number, 0u) << "the first picture hung";
        }
    }
    EXPECT_EQ(marked, 1u);
}

} // namespace

namespace {

// The tags of the buffers a message type gave back, in arrival order.
std::vector<uint32_t> TagsOf(DecoderHostSession& host, uint32_t type, uint32_t word) {
    std::vector<uint32_t> tags;
    for (const codecsim::HostPacket& p : host.messages(type)) {
        tags.push_back(p.word(word));
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

} // namespace

// A stop with pictures in flight (decoded ones waiting in the DPB, one waiting for an output buffer, one
// input not yet parsed), then release and destroy: every input and every output buffer comes back exactly
// once, the session goes, and what it took from the heap is given back.
TEST_F(H265ForwardPath, DestroyWithPicturesInFlightGivesEveryBufferBackOnceAndFreesTheSession) {
    Run();
    Feed(Cat({WriteH265Sps(sps), WriteH265Pps(pps, sps)}), 1, 0x80);
    Feed(WriteH265Slice(Idr(), pps, sps), 2);
    hevc->continue_session();
    for (uint32_t i = 0; i < 2; ++i) {
        hevc->fill_buffer(hevc->output_buffer(Hevc()->common.outputSize, 100 + i));
    }
    for (uint32_t i = 1; i <= 3; ++i) {
        Feed(WriteH265Slice(Trailing(i), pps, sps), 2 + i);
    }
    ASSERT_GE(Tasks().size(), 3u) << Lines();
    hevc->stop();
    EXPECT_EQ(HevcReply(hfi::STOP_DONE), 0u) << Halt() << Lines();
    hevc->release_resources();
    EXPECT_EQ(HevcReply(hfi::RELEASE_RESOURCES_DONE), 0u) << Halt();
    EXPECT_EQ(hevc->end(), 0u) << Halt() << Lines();
    EXPECT_EQ(TagsOf(*hevc, hfi::INPUT_DONE, 6), (std::vector<uint32_t>{1, 2, 3, 4, 5})) << Lines();
    EXPECT_EQ(TagsOf(*hevc, hfi::OUTPUT_DONE, 21), (std::vector<uint32_t>{100, 101})) << Lines();
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    ExpectEveryStepOff();
    EXPECT_EQ(QuarnHeap_BytesInUse(), heapBeforeOpen);
    EXPECT_TRUE(hardware_violations().empty());
}

namespace {

// The values of an array element of the trace ("name[0]", "name[1]", ...), in order.
std::vector<int64_t> Indexed(const codecstreams::TraceUnit& unit, const std::string& name) {
    std::vector<int64_t> values;
    for (const codecstreams::TraceElement& e : unit.elements) {
        if (e.name.rfind(name + "[", 0) == 0) {
            values.push_back(e.value);
        }
    }
    return values;
}

// Clause 8.3.4 of ITU-T H.265 on the trace of a slice segment header whose reference picture set the
// header itself codes without prediction (as x265 writes it): RefPicList0 and RefPicList1 as order counts.
std::array<std::vector<int32_t>, 2> TraceRefLists(const codecstreams::TraceUnit& header, int32_t poc,
                                                  const codecstreams::TraceUnit& pps) {
    std::vector<int32_t> before;
    std::vector<int32_t> after;
    int32_t delta = 0;
    const std::vector<int64_t> s0 = Indexed(header, "delta_poc_s0_minus1");
    const std::vector<int64_t> u0 = Indexed(header, "used_by_curr_pic_s0_flag");
    for (std::size_t i = 0; i < s0.size(); ++i) {
        delta -= static_cast<int32_t>(s0[i]) + 1;
        if (u0.at(i) != 0) {
            before.push_back(poc + delta);
        }
    }
    delta = 0;
    const std::vector<int64_t> s1 = Indexed(header, "delta_poc_s1_minus1");
    const std::vector<int64_t> u1 = Indexed(header, "used_by_curr_pic_s1_flag");
    for (std::size_t i = 0; i < s1.size(); ++i) {
        delta += static_cast<int32_t>(s1[i]) + 1;
        if (u1.at(i) != 0) {
            after.push_back(poc + delta);
        }
    }
    const bool override = header.value("num_ref_idx_active_override_flag").value_or(0) != 0;
    const int64_t sliceType = header.value("slice_type").value_or(2);
    std::array<std::vector<int32_t>, 2> lists;
    for (uint32_t list = 0; list < 2; ++list) {
        if (sliceType == 2 || (list == 1 && sliceType != 0)) {
            continue;
        }
        const std::string name = "num_ref_idx_l" + std::to_string(list);
        const int64_t active =
            (override ? header.value(name + "_active_minus1") : pps.value(name + "_default_active_minus1"))
                .value_or(0) +
            1;
        std::vector<int32_t> temp = list == 0 ? before : after;
        const std::vector<int32_t>& second = list == 0 ? after : before;
        temp.insert(temp.end(), second.begin(), second.end());
        for (int64_t i = 0; i < active && !temp.empty(); ++i) {
            lists[list].push_back(temp[static_cast<std::size_t>(i) % temp.size()]);
        }
    }
    return lists;
}

} // namespace

// An x265 stream with B pyramids decoded end to end: each slice's RefPicList0 and RefPicList1, as the
// stream engine reads them from the slice command and the slot order counts of its run, are the lists the
// trace's reference picture sets and slice headers give.
TEST_F(H265ForwardPath, EachSlicesReferenceListsAreThoseOfTheTrace) {
    const std::optional<std::string> path = codecstreams::CachedStream(
        "h265_ref_lists.265", "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -c:v libx265 "
                              "-x265-params 'log-level=error:bframes=3:b-pyramid=1:ref=3:slices=2' -f hevc");
    ASSERT_TRUE(path.has_value());
    const auto trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    Run();
    for (uint32_t i = 0; i < 24; ++i) {
        hevc->fill_buffer(hevc->output_buffer(Hevc()->common.outputSize, 100 + i));
    }
    const std::vector<std::vector<uint8_t>> units = codecsim::H265AccessUnits(codecstreams::ReadBytes(*path));
    for (std::size_t i = 0; i < units.size(); ++i) {
        Feed(units[i], static_cast<uint32_t>(1 + i));
        if (i == 0) {
            hevc->continue_session(); // after the sequence-changed event
        }
    }
    hevc->end_of_stream(99);
    // The engine's slices in decode order, and the trace's.
    std::vector<std::array<std::vector<int32_t>, 2>> engine;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (!run.h265) {
            continue;
        }
        for (const auto& command : run.h265->slices) {
            std::array<std::vector<int32_t>, 2> lists;
            const std::array<std::vector<uint32_t>, 2> slots = codecsim::H265StreamRun::sliceLists(command);
            for (uint32_t list = 0; list < 2; ++list) {
                for (const uint32_t slot : slots[list]) {
                    lists[list].push_back(run.h265->slotPoc[slot]);
                }
            }
            engine.push_back(lists);
        }
    }
    const codecstreams::TraceUnit& sps = *trace->titled("Sequence Parameter Set").front();
    const codecstreams::TraceUnit& pps = *trace->titled("Picture Parameter Set").front();
    ASSERT_EQ(sps.value("num_short_term_ref_pic_sets").value_or(0), 0) << "every set is coded in its slice";
    codecsim::H265TracePoc tracePoc(sps.value("log2_max_pic_order_cnt_lsb_minus4").value_or(0) + 4);
    std::vector<std::array<std::vector<int32_t>, 2>> expected;
    int32_t poc = 0;
    bool bFound = false;
    for (const codecstreams::TraceUnit* header : trace->titled("Slice Segment Header")) {
        if (header->value("first_slice_segment_in_pic_flag").value_or(0) != 0) {
            poc = tracePoc.next(*header);
        }
        expected.push_back(TraceRefLists(*header, poc, pps));
        bFound = bFound || header->value("slice_type").value_or(2) == 0;
    }
    EXPECT_TRUE(bFound) << "the stream has B slices";
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& lists) {
        return lists[0].size() >= 2 && lists[0] != lists[1];
    })) << "lists of several pictures, in different orders";
    ASSERT_EQ(engine.size(), expected.size()) << Lines();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(engine[i][0], expected[i][0]) << "RefPicList0 of slice " << i;
        EXPECT_EQ(engine[i][1], expected[i][1]) << "RefPicList1 of slice " << i;
    }
    EXPECT_TRUE(hardware_violations().empty());
}
