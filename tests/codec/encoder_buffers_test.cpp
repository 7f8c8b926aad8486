// Encoder buffer commands through the host peer: SET_BUFFERS and RELEASE_BUFFER with every check, the
// empty-buffer and fill-buffer commands with their refusals, and the secure-input buffer table with the
// other processor's side of its lock.
#include "encoder_session_fixture.h"

#include "secure_input_region.h"

namespace e2e {
namespace {

using codecsim::SecureInputRegion;

// Sends buffer commands to an encoder session and compares the whole list of messages that comes
// back, so a missing or an extra message fails as surely as a wrong one. Where silence means
// success, the tests read the session's own fields instead. Several tests suspend the session so
// that accepted frames stay queued, then flush it: the flush returns the frames in order, which
// shows what was really kept. The secure-input tests repeat the empty and fill commands with a
// shared buffer table enabled, and check both the entry states and the lock.
class EncoderBuffers : public EncoderSessionTest {
protected:
    std::vector<Words> FlushAll() { return SendWords(venc::Flush(kSession, venc::FLUSH_ALL)); }
    // Five words make the 20 bytes of the length word; the last word echoes the kind of flush
    // asked for.
    static Words FlushDone() { return {20, venc::MSG_FLUSH, kSession, 0, venc::FLUSH_ALL}; }
};

// Each refused packet breaks one rule and must give exactly one event. An accepted one gives no
// message, so its effect is read from the session's slots.
TEST_F(EncoderBuffers, SetBuffersChecksEveryField) {
    OpenEncoder();
    struct Case {
        const char* what;
        Words packet;
        Words event;
    };
    const uint32_t a = hostBuffers.allocate(4096);
    // The last two packets are written out word by word so that their length or count disagrees
    // with what follows. One address after eight leading words needs 36 bytes, not 40, and the
    // count of 0x20000000 comes in a 32-byte packet that carries no address.
    const Case cases[] = {
        {"second output", venc::SetBuffers(kSession, 3, 4096, {a}), SessionError(kSession, 0x1010)},
        {"persist of size 0", venc::SetBuffers(kSession, 4, 0, {a}), SessionError(kSession, 0x1001)},
        {"unknown type", venc::SetBuffers(kSession, 5, 4096, {a}), SessionError(kSession, 0x1002)},
        {"two internal", venc::SetBuffers(kSession, 7, 4096, {a, a}), SessionError(kSession, 0x1002)},
        {"wrong size",
         {40, venc::CMD_SET_BUFFERS, kSession, 7, 4096, 0, 0, 1, a, 0},
         SessionError(kSession, 0x100e)},
        {"output count overflow",
         {32, venc::CMD_SET_BUFFERS, kSession, 2, 4096, 0, 0, 0x20000000},
         SessionError(kSession, 0x1008)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SendWords(c.packet), std::vector<Words>{c.event}) << c.what;
    }
    // Nothing has been accepted yet, so a non-zero address here could only have come from a
    // refused packet.
    for (const VencInternalBufferSlot& slot : Session()->internalBufs) {
        EXPECT_EQ(slot.address, 0u);
    }
    EXPECT_TRUE(SendWords(venc::SetBuffers(kSession, 7, 4096, {a})).empty());
    // Type 7 is kept in slot 2; the release test below relies on the same slot.
    EXPECT_EQ(Session()->internalBufs[2].address, a);
    EXPECT_EQ(Session()->internalBufs[2].size, 4096u);
    EXPECT_TRUE(SendWords(venc::SetBuffers(kSession, 2, 4096, {a, a})).empty()); // output: nothing stored
}

TEST_F(EncoderBuffers, SetBuffersOnlyWhileLoaded) {
    // This helper leaves the session idle, already past load resources, which is why a
    // registration that is accepted after OpenEncoder alone is refused here.
    Loaded();
    EXPECT_EQ(SendWords(venc::SetBuffers(kSession, 7, 4096, {hostBuffers.allocate(4096)})),
              std::vector<Words>{SessionError(kSession, 0x1006)});
}

TEST_F(EncoderBuffers, ReleaseBufferRepliesOnlyWhenAskedAndRefusesAReplyThatWouldNotFit) {
    OpenEncoder();
    const uint32_t a = hostBuffers.allocate(4096);
    ASSERT_TRUE(SendWords(venc::SetBuffers(kSession, 7, 4096, {a})).empty());
    // The argument 0 asks for no reply, so the cleared slot is the only sign that the release
    // happened.
    EXPECT_TRUE(SendWords(venc::ReleaseBuffers(kSession, 7, 4096, 0, {a})).empty());
    EXPECT_EQ(Session()->internalBufs[2].address, 0u);
    // Type 8 was never registered in this test, yet its release is answered normally, with the
    // count and the address echoed.
    EXPECT_EQ(SendWords(venc::ReleaseBuffers(kSession, 8, 4096, 1, {a})),
              (std::vector<Words>{{24, venc::MSG_RELEASE_BUFFERS, kSession, 0, 1, a}}));
    // A reply is five words and then the addresses: 20 + 4 * 508 = 2052 bytes, just over 2048.
    const std::vector<uint32_t> many(508, a);
    EXPECT_EQ(SendWords(venc::ReleaseBuffers(kSession, 6, 4096, 1, many)),
              std::vector<Words>{SessionError(kSession, 0x1008)});
    EXPECT_EQ(SendWords(venc::ReleaseBuffers(kSession, 3, 4096, 1, {a})),
              std::vector<Words>{SessionError(kSession, 0x1002)});
    EXPECT_EQ(SendWords(venc::ReleaseBuffers(kSession, 5, 4096, 1, {a})),
              std::vector<Words>{SessionError(kSession, 0x1002, 0x20003)});
}

// Refusals come in three shapes: a session error alone, a done message alone, or both with the
// error first. The exact lists below fix which check gives which.
TEST_F(EncoderBuffers, EmptyBufferRefusalsBeforeAndAfterTheStateCheck) {
    Loaded();
    venc::EmptyBuffer frame = Frame(1);
    // Idle: refused with its done message.
    EXPECT_EQ(SendWords(venc::Etb(frame)), std::vector<Words>{Ebd(frame, 0x1006)});
    ASSERT_EQ(Lifecycle(venc::CMD_START).size(), 1u);
    // Suspended, the Worker takes no frames: what is accepted stays queued until the flush.
    ASSERT_EQ(Lifecycle(venc::CMD_SUSPEND).size(), 2u);
    venc::EmptyBuffer shortFrame = frame;
    // Frame() gives the smallest allocation the session takes, so one byte less is already too
    // short.
    shortFrame.allocLen -= 1;
    EXPECT_EQ(SendWords(venc::Etb(shortFrame)), std::vector<Words>{SessionError(kSession, 0x1008)});
    venc::EmptyBuffer offset = frame;
    // Sixteen bytes more but a start 17 bytes in leaves one byte less than the frame needs.
    offset.allocLen += 16;
    offset.offset = 17;
    EXPECT_EQ(SendWords(venc::Etb(offset)), std::vector<Words>{SessionError(kSession, 0x1008)});
    // A frame laid over the host's queue table is refused: the units would write over the queues.
    venc::EmptyBuffer overQueues = frame;
    // The allocation is valid, so only the address can cause the refusal. The error carries that
    // address, and the done message then returns the frame.
    overQueues.address = peer.table_address();
    EXPECT_EQ(
        SendWords(venc::Etb(overQueues)),
        (std::vector<Words>{SessionError(kSession, 0x1002, overQueues.address), Ebd(overQueues, 0x1002)}));
    venc::EmptyBuffer noExtradata = frame;
    noExtradata.flags = 0x40;
    EXPECT_EQ(SendWords(venc::Etb(noExtradata)), std::vector<Words>{SessionError(kSession, 0x1003)});
    venc::EmptyBuffer noFrame = frame;
    // A zero address is an error only for a packet without the end-of-stream flag; the one further
    // down has no frame either and is accepted.
    noFrame.address = 0;
    EXPECT_EQ(SendWords(venc::Etb(noFrame)),
              (std::vector<Words>{SessionError(kSession, 0x1003), Ebd(noFrame, 0x1002)}));
    // Fifteen words and a length word of 60 agree with each other, so the refusal comes from the
    // size this command requires, not from a damaged packet.
    Words sixty = venc::Etb(frame);
    sixty.resize(15);
    sixty[0] = 60;
    EXPECT_EQ(SendWords(sixty), std::vector<Words>{SessionError(kSession, 0x100e)});
    // End of stream with no frame and no allocation is valid.
    venc::EmptyBuffer eos;
    eos.session = kSession;
    eos.flags = 1;
    eos.tag = 2;
    EXPECT_TRUE(SendWords(venc::Etb(eos)).empty());
    // The end of stream alone comes back, which proves that none of the refused frames above was
    // left in the queue.
    EXPECT_EQ(FlushAll(), (std::vector<Words>{Ebd(eos), FlushDone()}));
}

TEST_F(EncoderBuffers, TimestampsGoingBackAreRefusedWithRateControlUnlessTheStreamRestarted) {
    OpenEncoder();
    Configure();
    ASSERT_TRUE(SetProperties({{0x2005004, {0x1000005}}}).empty()); // constant bit rate: frame mode 1
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES).size(), 1u);
    ASSERT_EQ(Lifecycle(venc::CMD_START).size(), 1u);
    // The backward-time refusal depends on rate control, so make sure the property reached the
    // live parameters before testing it.
    ASSERT_NE(Session()->param.rcFrameMode, 0);
    const venc::EmptyBuffer first = Frame(1, 5000);
    const venc::EmptyBuffer back = Frame(2, 4000);
    ASSERT_TRUE(SendWords(venc::Etb(first)).empty());
    // A time of 4000 after 5000 gives only the done message, with no session error.
    EXPECT_EQ(SendWords(venc::Etb(back)), std::vector<Words>{Ebd(back, 0x1002)});
    // An end of stream going back is taken with no data; after it any time is.
    venc::EmptyBuffer eos = Frame(3, 3000);
    eos.flags = 1;
    EXPECT_TRUE(SendWords(venc::Etb(eos)).empty());
    // The very frame refused above is now accepted, because the end of stream in between restarted
    // the timeline.
    EXPECT_TRUE(SendWords(venc::Etb(back)).empty());
    // The second frame appears once: its refused copy was already answered and never joined the
    // queue.
    EXPECT_EQ(FlushAll(), (std::vector<Words>{Ebd(first), Ebd(eos, 0, 0), Ebd(back), FlushDone()}));
}

TEST_F(EncoderBuffers, AFrameWithNoFreeDescriptorIsReturnedNeverWrittenOverAQueuedOne) {
    OpenEncoder();
    Configure();
    ASSERT_TRUE(SetProperties({{0x201001, {1, 1, 0}}}).empty()); // one input buffer: two descriptors
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES).size(), 1u);
    ASSERT_EQ(Lifecycle(venc::CMD_START).size(), 1u);
    // Suspended, the Worker takes no frames: every one queued stays in its descriptor.
    ASSERT_EQ(Lifecycle(venc::CMD_SUSPEND).size(), 2u);
    // Taken from the session rather than written as 2, so the loop fills exactly the descriptors
    // that exist.
    const uint32_t descriptors = Session()->input.nInputFrames;
    std::vector<venc::EmptyBuffer> frames;
    for (uint32_t i = 0; i < descriptors; ++i) {
        // Different numbers give each frame its own done message, so an overwritten descriptor
        // would show up in the flush.
        frames.push_back(Frame(10 + i));
        ASSERT_TRUE(SendWords(venc::Etb(frames.back())).empty());
    }
    const venc::EmptyBuffer extra = Frame(99);
    EXPECT_EQ(SendWords(venc::Etb(extra)), std::vector<Words>{Ebd(extra, 0x1002)});
    std::vector<Words> expected;
    for (const venc::EmptyBuffer& f : frames) {
        expected.push_back(Ebd(f));
    }
    expected.push_back(FlushDone());
    // Every queued frame must return unchanged and in the order sent. Had the extra frame taken
    // over a descriptor, one of these would be missing.
    EXPECT_EQ(FlushAll(), expected);
}

TEST_F(EncoderBuffers, FillBufferShrinksTheOutputSizeButNeverPastTheBuffer) {
    Executing();
    const uint32_t size = Session()->param.outputBufferSize;
    venc::FillBuffer small = Bitstream(1);
    // The session adopts the smaller allocation: both the output size and the bitstream size drop
    // by 4096.
    small.allocLen = size - 4096;
    EXPECT_TRUE(SendWords(venc::Ftb(small)).empty());
    EXPECT_EQ(Session()->param.outputBufferSize, size - 4096);
    EXPECT_EQ(Session()->param.bitstreamBufSize, size - 4096);
    venc::FillBuffer past = Bitstream(2);
    past.allocLen = 4096;
    // The offset lies beyond the allocation. In unsigned 32-bit arithmetic 4096 - 8192 is
    // 0xFFFFF000, which would look like a huge buffer, so this must be refused before any size is
    // taken from it.
    past.offset = 8192;
    EXPECT_EQ(SendWords(venc::Ftb(past)), std::vector<Words>{SessionError(kSession, 0x1008)});
    venc::FillBuffer tiny = Bitstream(3);
    // This one has no bad offset; 1024 bytes are simply too few for an output buffer.
    tiny.allocLen = 1024;
    EXPECT_EQ(SendWords(venc::Ftb(tiny)), std::vector<Words>{SessionError(kSession, 0x1008)});
    // Neither refused buffer may change the size set by the first.
    EXPECT_EQ(Session()->param.outputBufferSize, size - 4096);
    // The session still holds this buffer, so a second hand-over is refused and the error names
    // its address.
    EXPECT_EQ(SendWords(venc::Ftb(small)), std::vector<Words>{SessionError(kSession, 0x1002, small.address)});
    Words forty = venc::Ftb(small);
    forty.resize(10);
    forty[0] = 40;
    EXPECT_EQ(SendWords(forty), std::vector<Words>{SessionError(kSession, 0x100e)});
    // Of the five commands only the first was accepted, so one buffer is held.
    EXPECT_EQ(Session()->nOutputBufsHeld, 1u);
}

TEST_F(EncoderBuffers, Vp8ShrinkKeepsTheTokenPartitionInsideTheBuffer) {
    Executing(QUARN_CODEC_VP8);
    venc::FillBuffer small = Bitstream(1);
    small.allocLen = 2304; // the first partition would take it all
    EXPECT_EQ(SendWords(venc::Ftb(small)), std::vector<Words>{SessionError(kSession, 0x1008)});
    // The same buffer is taken once its size is enough, so the refusal did not leave it marked as
    // held.
    small.allocLen = 16384;
    EXPECT_TRUE(SendWords(venc::Ftb(small)).empty());
    // Strictly less, because the token partition needs room after the first one in the same
    // buffer.
    EXPECT_LT(Session()->param.firstPartitionSize, 16384u);
}

TEST_F(EncoderBuffers, FillBufferRefusedByStateOrMissingPool) {
    OpenEncoder();
    // Sets both picture sizes and the input format by hand instead of calling Configure(), so that
    // the output buffer count stays unset for the missing-pool check below.
    ASSERT_TRUE(
        SetProperties({{0x1001, {1, 1280, 720}}, {0x1001, {2, 1280, 720}}, {0x1003, {1, 2}}}).empty());
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES).size(), 1u);
    const venc::FillBuffer bitstream = Bitstream(5);
    EXPECT_EQ(SendWords(venc::Ftb(bitstream)), std::vector<Words>{Fbd(bitstream, 0x1006)});
    ASSERT_EQ(Lifecycle(venc::CMD_START).size(), 1u);
    // No output buffer count was given: there is no pool to hold the buffer.
    EXPECT_EQ(SendWords(venc::Ftb(bitstream)), std::vector<Words>{Fbd(bitstream, 0x1002)});
    // A bitstream buffer laid over the host's queues is refused before anything else is asked of it.
    venc::FillBuffer overQueues = bitstream;
    // The pool is still missing here, so the session error ahead of the done message shows that
    // the address check runs first.
    overQueues.address = peer.queue_start(0);
    EXPECT_EQ(
        SendWords(venc::Ftb(overQueues)),
        (std::vector<Words>{SessionError(kSession, 0x1002, overQueues.address), Fbd(overQueues, 0x1002)}));
}

class SecureInput : public EncoderBuffers {
protected:
    // The base fixture's machine and ranges are built before this member, and the table is enabled
    // before a test body opens its session.
    SecureInput() : region(machine, secureRanges) { region.enable(); }
    SecureInputRegion region;
};

TEST_F(SecureInput, OnlyRegisteredFreeBuffersAreTakenAndMarkedHanded) {
    Suspended();
    const venc::EmptyBuffer frame = Frame(1);
    const venc::FillBuffer bitstream = Bitstream(2);
    // Neither address is in the table yet; after they are added, the identical commands are
    // accepted.
    EXPECT_EQ(SendWords(venc::Etb(frame)), std::vector<Words>{SessionError(kSession, 0x1010)});
    EXPECT_EQ(SendWords(venc::Ftb(bitstream)), std::vector<Words>{SessionError(kSession, 0x1010)});
    region.add_input(frame.address);
    region.add_output(bitstream.address);
    EXPECT_TRUE(SendWords(venc::Etb(frame)).empty());
    EXPECT_TRUE(SendWords(venc::Ftb(bitstream)).empty());
    EXPECT_EQ(region.input_state(0), SecureInputRegion::HANDED);
    EXPECT_EQ(region.output_state(0), SecureInputRegion::HANDED);
    // Handed once: the same buffer again is unknown.
    EXPECT_EQ(SendWords(venc::Etb(frame)), std::vector<Words>{SessionError(kSession, 0x1010)});
    // The lock must be free again after refused lookups as well as successful ones, or the other
    // side would be shut out.
    EXPECT_FALSE(region.firmware_holds());
}

TEST_F(SecureInput, EntryCountsBeyondTheTableAreNotRead) {
    Suspended();
    const venc::EmptyBuffer frame = Frame(1);
    region.add_input(frame.address);
    // The counts claim about four billion entries. The input in the first entry must still be
    // found, while the bitstream was never added, so its search has to stop at the end of the
    // table and then refuse.
    region.set_counts(0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_TRUE(SendWords(venc::Etb(frame)).empty());
    const venc::FillBuffer bitstream = Bitstream(2);
    EXPECT_EQ(SendWords(venc::Ftb(bitstream)), std::vector<Words>{SessionError(kSession, 0x1010)});
}

TEST_F(SecureInput, TheFirmwareWaitsWhileTheOtherSideHoldsTheLock) {
    Suspended();
    const venc::EmptyBuffer frame = Frame(1);
    region.add_input(frame.address);
    region.hold_lock_for(200'000);
    const uint64_t start = machine.now();
    EXPECT_TRUE(SendWords(venc::Etb(frame)).empty());
    // The clock must pass the whole hold time, which shows that the command waited for the lock
    // instead of going ahead without it.
    EXPECT_GE(machine.now() - start, 200'000u);
    EXPECT_EQ(region.input_state(0), SecureInputRegion::HANDED);
    // Never released: the command does not complete and the entry stays as it was.
    const venc::EmptyBuffer second = Frame(2);
    region.add_input(second.address);
    region.hold_lock_forever();
    // Queued and started by hand, since this command never finishes and the run needs a time
    // limit.
    ASSERT_TRUE(peer.queue_command(venc::Etb(second)));
    peer.ring_doorbell();
    EXPECT_EQ(peer.run(1'000'000), RunResult::TimeLimit);
    EXPECT_EQ(region.input_state(1), SecureInputRegion::INPUT_FREE);
    // The firmware's own claim on the lock stays raised while it waits for the other side.
    EXPECT_TRUE(region.firmware_holds());
}

} // namespace
} // namespace e2e
