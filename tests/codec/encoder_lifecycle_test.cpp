// Encode sessions through the host peer: creation, the main road to session end, the state table of the
// lifecycle commands and the components' acknowledgements of stop, flush, suspend and abort.
#include "encoder_session_fixture.h"

#include "quarn_hwver.h"
#include "quarn_main_task.h"
#include "quarn_rrtask.h"
#include "quarn_venc_components.h"

namespace e2e {
namespace {

// Drives an encode session one command at a time and compares the complete list of answers, so an
// extra, missing or reordered message fails a test as surely as a wrong status. After the answers,
// the tests look into the session object, the driver's table and the round-robin tasks for the
// effect of the command. The usual order is open, configure, register scratch buffers, load and
// start, then stop, release and session end on the way back. The fixture's helpers bring a session
// to a given point on that road, and each test departs from there.
class EncoderLifecycle : public EncoderSessionTest {
protected:
    // The arguments are in the reverse order of the words: Flushed(0xfff, 0x1002) expects 0x1002
    // as the fourth word and 0xfff as the fifth. The first word is the size in bytes, five words
    // of four.
    Words Flushed(uint32_t code, uint32_t status = 0) {
        return {20, venc::MSG_FLUSH, kSession, status, code};
    }
    // Which round-robin tasks of core 0 hold a step of the session's slot (Worker, Reorder, VSPAP, VPPSG).
    std::vector<bool> Registered() {
        std::vector<bool> held;
        // The core and slot come from the session itself, so this can be called after a release
        // but not after a session end or abort, when Session() is null.
        for (uint32_t kind = 0; kind < QUARN_RR_TASKS_PER_CORE; ++kind) {
            auto* task = static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[Session()->nEncoderIndex][kind]);
            held.push_back(task->slots[Session()->nSlot] != nullptr);
        }
        return held;
    }
};

TEST_F(EncoderLifecycle, MainRoadFromCreationToSessionEnd) {
    Executing();
    const venc::EmptyBuffer frame = Frame(7, 1000);
    // The pre-processing stage takes the frame at once and gives its input back; the stream stage waits
    // for a bitstream buffer.
    EXPECT_EQ(SendWords(venc::Etb(frame)), std::vector<Words>{Ebd(frame)});
    // The frame is already waiting at the stream stage, so this buffer alone is enough to get one
    // coded picture back.
    const venc::FillBuffer bitstream = Bitstream(9);
    const std::vector<Words> coded = SendWords(venc::Ftb(bitstream));
    ASSERT_EQ(coded.size(), 1u);
    EXPECT_EQ(coded[0][1], venc::MSG_FBD);
    EXPECT_EQ(coded[0][14], 9u) << "the frame comes back in the buffer";
    // Both the input and the bitstream buffer have gone back to the host by now, so the flush has
    // nothing to return and only its completion is expected.
    EXPECT_EQ(SendWords(venc::Flush(kSession, venc::FLUSH_ALL)),
              (std::vector<Words>{Flushed(venc::FLUSH_ALL)}));
    // Stop, release and session end have to come in this order: a release while executing and a
    // session end before the release are both refused with 0x1006.
    EXPECT_EQ(Lifecycle(venc::CMD_STOP), std::vector<Words>{Status(venc::MSG_STOP, 0)});
    EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
              std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
    EXPECT_EQ(SendWords(SessionEnd(kSession)),
              (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, kSession, 0}}));
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    EXPECT_FALSE(machine.halted());
}

TEST_F(EncoderLifecycle, CreationRecordsTheCodecTagAndTurnsAStillImageIntoHevc) {
    struct Case {
        uint32_t codec;
        uint8_t tag;
        uint32_t sessionCodec;
        uint8_t imageMode;
    };
    // The third row is the still image: it shares tag 12 and session codec 0x2000 with the second
    // row, and only imageMode 2 tells them apart.
    const Case cases[] = {
        {0x2, 11, 0x2, 0}, {0x2000, 12, 0x2000, 0}, {0x8000, 12, 0x2000, 2}, {0x1000, 13, 0x1000, 0}};
    BootAndInit();
    // The sessions are not ended between rows, so each needs an id of its own: 0x60 to 0x63.
    uint32_t id = 0x60;
    for (const Case& c : cases) {
        ASSERT_EQ(SendWords(venc::SessionInit(id, c.codec)),
                  (std::vector<Words>{{24, HFI_MSG_SESSION_INIT_DONE, id, 0, 0, 0}}));
        const QuarnVencSession* s = Session(id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->param.codec, c.sessionCodec) << c.codec;
        EXPECT_EQ(s->param.imageMode, c.imageMode) << c.codec;
        // The table is searched by session id because the four sessions are open together and lie
        // in different entries; unused entries are null.
        for (SessionBinding* binding : Driver()->sessions) {
            if (binding != nullptr && binding->sessionId == id) {
                EXPECT_EQ(binding->codecIndex, c.tag) << c.codec;
            }
        }
        ++id;
    }
}

TEST_F(EncoderLifecycle, Vp9IsConfiguredButRefusedAtLoadWithoutStopping) {
    OpenEncoder(QUARN_CODEC_VP9);
    Configure();
    // Buffer requirements are still answered for this codec; the refusal comes only with the load.
    EXPECT_FALSE(Requirements().empty());
    EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES),
              std::vector<Words>{SessionError(kSession, 0x1007, 0x4000)});
    // The refused load leaves the state as it was, which is what lets the session end below
    // succeed without a release.
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_LOADED);
    EXPECT_EQ(SendWords(SessionEnd(kSession)),
              (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, kSession, 0}}));
    EXPECT_FALSE(machine.halted());
}

TEST_F(EncoderLifecycle, FrameSizeLimitAppliesOnlyWithConfigurationBitZero) {
    // With bit 0 of the configuration register the core takes 31,654 macroblocks: 3808 x 2128 is exactly
    // that (238 x 133), 3824 x 2128 one column of macroblocks more.
    powerReset.set_fuses(1);
    OpenEncoder();
    // 3824 / 16 = 239 columns by 133 rows is 31,787 macroblocks, 133 above the limit.
    Configure(3824, 2128);
    RegisterScratch();
    EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{SessionError(kSession, 0x100d)});
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_LOADED);
    // A refused load does not spoil the session: it takes a new size and new scratch buffers and
    // can be loaded again.
    Configure(3808, 2128);
    RegisterScratch();
    EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    // Brings the session back to the loaded state, from which it can be configured and loaded once
    // more.
    EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
              std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
    // The bit is read at every load.
    powerReset.set_fuses(0);
    // The same size that was refused at the start, in the same session and without a new boot;
    // only the register has changed.
    Configure(3824, 2128);
    RegisterScratch();
    EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
}

TEST_F(EncoderLifecycle, StateTableAnswersEveryCommandInEveryStableState) {
    struct Row {
        const char* state;
        uint32_t command;
        uint32_t reply;
        uint32_t status;
    };
    // Two statuses recur in these tables. 0x1001002 answers a command whose result is already in
    // force, such as a release with nothing loaded or a stop when idle; 0x1006 answers one that
    // the state does not allow.
    const Row loaded[] = {
        {"loaded", venc::CMD_START, venc::MSG_START, 0x1006},
        {"loaded", venc::CMD_STOP, venc::MSG_STOP, 0x1006},
        {"loaded", venc::CMD_SUSPEND, venc::MSG_SUSPEND, 0x1006},
        {"loaded", venc::CMD_RESUME, venc::MSG_RESUME, 0x1006},
        {"loaded", venc::CMD_RELEASE_RESOURCES, venc::MSG_RELEASE_RESOURCES, 0x1001002},
    };
    // Start and suspend are left out because they succeed from idle and would move the session on.
    const Row idle[] = {
        {"idle", venc::CMD_LOAD_RESOURCES, venc::MSG_LOAD, 0x1001002},
        {"idle", venc::CMD_STOP, venc::MSG_STOP, 0x1001002},
        {"idle", venc::CMD_RESUME, venc::MSG_RESUME, 0x1006},
    };
    // Stop and suspend are left out for the same reason: both are accepted while executing.
    const Row executing[] = {
        {"executing", venc::CMD_START, venc::MSG_START, 0x1001002},
        {"executing", venc::CMD_RESUME, venc::MSG_RESUME, 0x1001002},
        {"executing", venc::CMD_LOAD_RESOURCES, venc::MSG_LOAD, 0x1006},
        {"executing", venc::CMD_RELEASE_RESOURCES, venc::MSG_RELEASE_RESOURCES, 0x1006},
    };
    OpenEncoder();
    Configure();
    RegisterScratch();
    // One session serves the whole table, so each row also relies on the rows before it having
    // left the state unchanged.
    for (const Row& r : loaded) {
        EXPECT_EQ(Lifecycle(r.command), std::vector<Words>{Status(r.reply, r.status)})
            << r.state << r.command;
    }
    // A refused flush still names the requested code after the status.
    EXPECT_EQ(SendWords(venc::Flush(kSession, venc::FLUSH_ALL)),
              std::vector<Words>{Flushed(venc::FLUSH_ALL, 0x1006)});
    // Despite the name of the state, "loaded" is the one before this command; a successful load
    // leads to idle.
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    for (const Row& r : idle) {
        EXPECT_EQ(Lifecycle(r.command), std::vector<Words>{Status(r.reply, r.status)})
            << r.state << r.command;
    }
    ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
    for (const Row& r : executing) {
        EXPECT_EQ(Lifecycle(r.command), std::vector<Words>{Status(r.reply, r.status)})
            << r.state << r.command;
    }
    // A wrong size is an event and nothing else.
    EXPECT_EQ(SendWords({16, venc::CMD_START, kSession, 0}),
              std::vector<Words>{SessionError(kSession, 0x100e)});
    // The badly sized start and the refused rows before it have not disturbed the running session.
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_EXECUTING);
}

TEST_F(EncoderLifecycle, SuspendFromIdleSendsTwoRepliesAndEndsPaused) {
    Loaded();
    // One command, two messages, both with status 0: a host that pairs each command with a single
    // reply would fall out of step here.
    EXPECT_EQ(Lifecycle(venc::CMD_SUSPEND),
              (std::vector<Words>{Status(venc::MSG_SUSPEND, 0), Status(venc::MSG_SUSPEND, 0)}));
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_PAUSED);
    // Already paused, so the second suspend gets one reply.
    EXPECT_EQ(Lifecycle(venc::CMD_SUSPEND), std::vector<Words>{Status(venc::MSG_SUSPEND, 0x1001002)});
    // Resume leads to executing although the session was idle before the suspend, so no start
    // command is needed.
    EXPECT_EQ(Lifecycle(venc::CMD_RESUME), std::vector<Words>{Status(venc::MSG_RESUME, 0)});
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_EXECUTING);
}

TEST_F(EncoderLifecycle, StopInPausedFlushesWithoutAFlushMessage) {
    Executing();
    // Suspending an executing session gives two replies as well.
    ASSERT_EQ(Lifecycle(venc::CMD_SUSPEND).size(), 2u);
    const venc::EmptyBuffer frame = Frame(3);
    // While paused the frame is accepted but not answered, unlike in the executing state, so the
    // stop has an input to give back.
    ASSERT_TRUE(SendWords(venc::Etb(frame)).empty());
    // The held frame has to come back before the stop's reply, and no flush message may appear
    // between them.
    EXPECT_EQ(Lifecycle(venc::CMD_STOP), (std::vector<Words>{Ebd(frame), Status(venc::MSG_STOP, 0)}));
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_IDLE);
    // The components stay created and registered: a new start needs only the start command.
    EXPECT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
}

TEST_F(EncoderLifecycle, AnUnknownFlushCodeIsAnsweredAtOnceAndStillFlushesWithThePreviousType) {
    Executing();
    // With no frame to code, the bitstream buffer stays queued and gives the later output flush
    // something to return.
    const venc::FillBuffer bitstream = Bitstream(4);
    ASSERT_TRUE(SendWords(venc::Ftb(bitstream)).empty());
    // Before any flush or stop no type is in force: the code is answered and nothing is flushed.
    EXPECT_EQ(SendWords(venc::Flush(kSession, 0xfff)), (std::vector<Words>{Flushed(0xfff, 0x1002)}));
    EXPECT_FALSE(machine.halted());
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_EXECUTING);
    // The buffer is returned before the completion, so once the host sees the completion it has
    // its output back.
    EXPECT_EQ(SendWords(venc::Flush(kSession, venc::FLUSH_OUTPUT)),
              (std::vector<Words>{Fbd(bitstream), Flushed(venc::FLUSH_OUTPUT)}));
    // The previous type is the output flush: the completion names it.
    EXPECT_EQ(SendWords(venc::Flush(kSession, 0x1234)),
              (std::vector<Words>{Flushed(0x1234, 0x1002), Flushed(venc::FLUSH_OUTPUT)}));
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_EXECUTING);
}

TEST_F(EncoderLifecycle, ACommandArrivingDuringAFlushWaitsForItsEnd) {
    Executing();
    const venc::EmptyBuffer frame = Frame(5);
    // The input is given back at once, so the input flush below has no frame to return and its
    // completion stands alone.
    ASSERT_EQ(SendWords(venc::Etb(frame)), std::vector<Words>{Ebd(frame)});
    // Both commands are queued before the doorbell rings, so the start is already waiting when the
    // flush begins. Sent one after the other, the flush would be over before the start arrived.
    ASSERT_TRUE(peer.queue_command(venc::Flush(kSession, venc::FLUSH_INPUT)));
    ASSERT_TRUE(peer.queue_command(venc::Lifecycle(venc::CMD_START, kSession)));
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    std::vector<Words> messages;
    for (const HostPacket& p : Only(HostPacket::Queue::Message)) {
        messages.push_back(p.words);
    }
    // The start's status is the one for a session already executing, so it was judged after the
    // flush had returned the session to that state.
    EXPECT_EQ(messages, (std::vector<Words>{Flushed(venc::FLUSH_INPUT), Status(venc::MSG_START, 0x1001002)}));
}

TEST_F(EncoderLifecycle, ReleaseTwiceAndSessionEndOnlyWhenLoaded) {
    Loaded();
    // The load has left the session idle, and a session end is refused there; it is answered with
    // 0x1006 and the session survives.
    EXPECT_EQ(SendWords(SessionEnd(kSession)),
              (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, kSession, 0x1006}}));
    EXPECT_NE(Session(), nullptr);
    EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
              std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
    // The second release finds nothing to release and says so with 0x1001002, without changing
    // anything.
    EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
              std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0x1001002)});
    // Has to be read before the session end, while there is still a session to take the core and
    // slot from.
    EXPECT_EQ(Registered(), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(SendWords(SessionEnd(kSession)),
              (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, kSession, 0}}));
}

TEST_F(EncoderLifecycle, AbortFreesALoadedSessionAtOnceAndAnExecutingOneAfterTheAcknowledgements) {
    OpenEncoder();
    EXPECT_EQ(SendWords({12, 0x210001, kSession}),
              (std::vector<Words>{{16, HFI_MSG_SESSION_ABORT_DONE, kSession, 0}}));
    EXPECT_EQ(Session(), nullptr);
    // The id can be used again as soon as the abort has been answered.
    ASSERT_EQ(SendWords(venc::SessionInit(kSession, QUARN_CODEC_H264)).size(), 1u);
    Configure();
    RegisterScratch();
    const uint32_t core = 1; // the default core choice
    // Taken before the load so that the checks compare differences and do not depend on what the
    // core already carried.
    const uint32_t load = QuarnCoreLoadGet(core);
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    // The checks after the abort use the constant, since the session that knows its core is gone
    // by then.
    ASSERT_EQ(Session()->nEncoderIndex, core);
    EXPECT_EQ(QuarnCoreLoadGet(core), load + 1);
    ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
    EXPECT_EQ(SendWords({12, 0x210001, kSession}),
              (std::vector<Words>{{16, HFI_MSG_SESSION_ABORT_DONE, kSession, 0}}));
    EXPECT_EQ(Session(), nullptr);
    auto* worker = static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][0]);
    // Slot 0 is written out because nSlot can no longer be read. A pointer left here would make
    // the worker step a destroyed session.
    EXPECT_EQ(worker->slots[0], nullptr);
    // The abort also takes back the session's share of the core load, although no stop or release
    // was sent.
    EXPECT_EQ(QuarnCoreLoadGet(core), load);
    EXPECT_FALSE(machine.halted());
}

TEST_F(EncoderLifecycle, ComponentsFollowThePipelineMode) {
    // 1280 wide H.264: a stream stage of its own; HEVC and 960 wide: three components, the missing one
    // counted as acknowledged.
    Loaded();
    EXPECT_EQ(Session()->param.pipelineMode, 1);
    // The order is Worker, Reorder, VSPAP, VPPSG, so in the three-component case below it is the
    // third entry that turns false.
    EXPECT_EQ(Registered(), (std::vector<bool>{true, true, true, true}));
    EXPECT_NE(Session()->pVspap, nullptr);
    // The mode is chosen anew at the next load, so the resources have to be released before the
    // smaller size is configured.
    EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES).size(), 1u);
    Configure(960, 544);
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    EXPECT_EQ(Session()->param.pipelineMode, 2);
    EXPECT_EQ(Session()->pVspap, nullptr);
    EXPECT_EQ(Registered(), (std::vector<bool>{true, true, false, true}));
    ASSERT_EQ(Lifecycle(venc::CMD_START).size(), 1u);
    // The stop is answered only once its acknowledgements are complete, so this reply shows that
    // the absent stream stage does not hold it up.
    EXPECT_EQ(Lifecycle(venc::CMD_STOP), std::vector<Words>{Status(venc::MSG_STOP, 0)});
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_IDLE);
}

TEST_F(EncoderLifecycle, SyncMarksTheNewestQueuedFrameAndNeedsItsValueWord) {
    Suspended();                                                // the queued frames stay in their descriptors
    EXPECT_TRUE(SendWords(venc::Sync(kSession, 0x77)).empty()); // nothing queued: only a print
    ASSERT_TRUE(SendWords(venc::Etb(Frame(1))).empty());
    ASSERT_TRUE(SendWords(venc::Etb(Frame(2))).empty());
    EXPECT_TRUE(SendWords(venc::Sync(kSession, 0x99)).empty());
    // Frames are held in the order they were queued, so with two of them index 1 is the newest.
    const VencInputFrame* newest = Session()->input.ppInputFrames[1];
    EXPECT_EQ(newest->syncValue, 0x99u);
    EXPECT_EQ(newest->nFlags & 0x20u, 0x20u);
    // Bit 0x20 is clear on the older frame, so the 0x77 sync sent while nothing was queued was not
    // kept for the next frame to arrive.
    EXPECT_EQ(Session()->input.ppInputFrames[0]->nFlags & 0x20u, 0u);
    // A 12-byte sync does not hold the value word: refused as a wrong size.
    EXPECT_EQ(SendWords({12, venc::CMD_SYNC, kSession}), std::vector<Words>{SessionError(kSession, 0x100e)});
}

} // namespace
} // namespace e2e
