// The generic decoder session's buffer commands on a minimal session record: what is queued, what is
// handed back at once and with which code, the held outputs returned by a flush, and the set-buffers
// packets whose size would wrap or whose address lies past the packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "decoder_test_rig.h"
#include "host_peer_decoder.h"
#include "quarn_hfi_packet.h"
#include "vdec_messages.h"
#include "video_decoder.h"

namespace {

using codecsim::RunResult;
using dectest::DecoderRig;
using dectest::Words;

constexpr uint32_t kSession = 0x51;
// Stored as the output requirement of the session, so it is the smallest length a fill command may
// offer.
constexpr uint32_t kOutputSize = 4096;

// The decoder record holds pointers to the queue and the signals beside it, so the whole struct
// has to stay at one address while the session is in use.
struct Session {
    QuarnVideoDecoder decoder;
    vsys_queue input;
    SignalEvent* event;
    SignalRef forward;
    SignalRef pixel;
};

// A session in `state` with a two-element input queue and an output pool; body runs on the task.
RunResult WithSession(DecoderRig& rig, uint8_t state, const std::function<void(Session&)>& body) {
    // Passed through statics because the task entry captures nothing. The run's result goes back
    // to the caller, which can then stop its own test and print the fatal text.
    static const std::function<void(Session&)>* g_body;
    static uint8_t g_state;
    g_body = &body;
    g_state = state;
    return rig.Run([] {
        static Session s;
        // The static record outlives a test, so it is cleared here; otherwise counters, state and
        // held buffers of the previous session would show up in this one.
        s = Session{};
        QuarnVideoDecoder& d = s.decoder;
        d.sessionId = kSession;
        d.hostDriver = DecoderRig::Driver();
        (void)QuarnMutex_Create(&d.stateMutex);
        ASSERT_EQ(QuarnSignal_CreateEvent(&s.event, nullptr), 0);
        // Both signals share one event and differ by bit: 0x1 for the forward signal, 0x2 for the
        // pixel signal. A test can therefore tell from the event's bits which one was raised.
        QuarnSignal_Bind(&s.forward, s.event, 0x1);
        QuarnSignal_Bind(&s.pixel, s.event, 0x2);
        d.forwardSignal = &s.forward;
        d.pixelSignal = &s.pixel;
        // Two elements are enough to reach the full-queue case with the third command.
        ASSERT_EQ(vsys_queue_Create(&s.input, nullptr, VDEC_EMPTY_BUFFER_CMD_SIZE, 2, nullptr, 0), 1);
        d.inputQueue = &s.input;
        d.state = g_state;
        d.primaryOutputEnabled = 1;
        d.hostOutputCount = 4;
        // The requirement is written directly, with no plane layout or format behind it, which
        // lets the tests use a round 4096 as the boundary.
        vDec_Req(&d, VDecBufferKind::Output).size = kOutputSize;
        ASSERT_EQ(vDec_CreateBufferPools(&d), 1);
        (*g_body)(s);
    });
}

// Fifteen words, hence the 60 in word 0. Flags are in word 5, the filled length in word 10, the
// tag in word 11 and the buffer address in word 12.
Words EmptyBuffer(uint32_t flags, uint32_t filled, uint32_t buffer, uint32_t tag = 0x77) {
    return {60, HFI_CMD_SESSION_EMPTY_BUFFER, kSession, 0, 0, flags, 0, 0, 16, 8192, filled, tag, buffer, 0,
            0};
}
// Eleven words, 44 bytes: the stream is in word 3, the offered length in word 5, the tag in word 7
// and the buffer address in word 8.
Words FillBuffer(uint32_t stream, uint32_t length, uint32_t buffer, uint32_t tag = 0x99) {
    return {44, HFI_CMD_SESSION_FILL_BUFFER, kSession, stream, 0, length, 0, tag, buffer, 0, 0};
}
// The answer that gives an input buffer back to the host; tag and address must be those of the
// command that brought it.
Words InputDone(uint32_t status, uint32_t tag, uint32_t buffer) {
    return codecsim::hfi::InputDoneMessage(kSession, status, tag, buffer);
}
Words Unfilled(uint32_t error, uint32_t stream, uint32_t buffer) {
    return codecsim::hfi::UnfilledOutputMessage(kSession, error, stream, buffer);
}
Words SessionError(uint32_t code, uint32_t argument) {
    return codecsim::hfi::SessionErrorMessage(kSession, code, argument);
}

TEST(VDecEmptyBuffer, QueuesDataAndTheEmptyEndOfStreamAndAnswersTheRestAtOnce) {
    DecoderRig rig;
    ASSERT_EQ(WithSession(rig, kVDecExecute,
                          [](Session& s) {
                              // An end of stream may come with no data and a null address, and it
                              // still has to take its place in the queue behind earlier input.
                              Words eos = EmptyBuffer(HFI_BUFFERFLAG_EOS, 0, 0);
                              EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, eos.data()), 1);
                              // Without the end-of-stream flag a buffer with no data has nothing
                              // to decode, so it is returned at once with status 0x1002 and never
                              // queued.
                              Words empty = EmptyBuffer(0, 0, 0x80001000);
                              EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, empty.data()), 0);
                              Words data = EmptyBuffer(0, 100, 0x80002000);
                              EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, data.data()), 1);
                              EXPECT_EQ(vsys_queue_Count(&s.input), 2u);
                              // All three commands are counted, also the one handed back, whereas
                              // the queue holds just two.
                              EXPECT_EQ(s.decoder.emptyBufferCount, 3u);
                              EXPECT_EQ(s.decoder.emptyInputCount, 1u);
                              EXPECT_EQ(QuarnSignal_GetBits(s.event) & 0x1, 0x1u);
                          }),
              RunResult::Idle)
        << rig.Fatal();
    // Queued commands send no message yet; only the empty buffer has been answered.
    EXPECT_EQ(rig.Messages(), std::vector<Words>{InputDone(0x1002, 0x77, 0x80001000)});
}

TEST(VDecEmptyBuffer, AFullInputQueueHandsTheBufferBackInsteadOfLosingIt) {
    DecoderRig rig;
    ASSERT_EQ(WithSession(rig, kVDecExecute,
                          [](Session& s) {
                              for (uint32_t tag = 1; tag <= 3; ++tag) {
                                  Words data = EmptyBuffer(0, 100, 0x80000000 + tag * 0x1000, tag);
                                  // Tags 1 and 2 fill the two-element queue and tag 3 is refused.
                                  // The answer has to carry tag 3 and its own address 0x80003000,
                                  // so the host can reuse precisely that buffer.
                                  EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, data.data()), tag <= 2 ? 1 : 0);
                              }
                          }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(rig.Messages(), std::vector<Words>{InputDone(0x1001, 3, 0x80003000)});
    EXPECT_TRUE(rig.Logged("Input Q might be Full"));
}

TEST(VDecEmptyBuffer, RefusalsBySizeStateAndProtection) {
    DecoderRig rig;
    ASSERT_EQ(WithSession(rig, kVDecIdle,
                          [](Session& s) {
                              Words data = EmptyBuffer(0, 100, 0x80002000);
                              EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, data.data()), 0); // idle
                              // The session is still idle, yet only a session error follows and no
                              // returned buffer, so the packet size is judged before the state.
                              data[0] = 56;
                              EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, data.data()), 0); // size
                              // The correct size is put back so that the next refusal can only
                              // come from the protection mode, in a state that is no longer idle.
                              data[0] = 60;
                              s.decoder.state = kVDecPaused;
                              s.decoder.protectionMode = VDEC_PROTECTION_UNKNOWN;
                              EXPECT_EQ(vDec_EmptyThisBuffer(&s.decoder, data.data()), 0);
                              // This refusal is fatal for the session: it sends a session error
                              // with the buffer address, returns the buffer with status 0x1003 and
                              // leaves the session in the error state.
                              EXPECT_EQ(s.decoder.state, kVDecError);
                              EXPECT_EQ(vsys_queue_Count(&s.input), 0u);
                          }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(rig.Messages(),
              (std::vector<Words>{InputDone(0x1006, 0x77, 0x80002000), SessionError(0x100e, 0x211004),
                                  SessionError(0x1001, 0x80002000), InputDone(0x1003, 0x77, 0x80002000)}));
}

TEST(VDecFillBuffer, TheRequiredSizeIsEnoughOneByteLessAndAnUnknownStreamAreHandedBack) {
    DecoderRig rig;
    ASSERT_EQ(WithSession(rig, kVDecExecute,
                          [](Session& s) {
                              Words exact = FillBuffer(0, kOutputSize, 0x81000000);
                              EXPECT_EQ(vDec_FillThisBuffer(&s.decoder, exact.data()), 1);
                              // 4095 bytes against a requirement of 4096 gives two messages, a
                              // session error and then the buffer itself, both with code 0x1009.
                              Words shorter = FillBuffer(0, kOutputSize - 1, 0x81100000);
                              EXPECT_EQ(vDec_FillThisBuffer(&s.decoder, shorter.data()), 0);
                              // An unknown stream costs only the buffer's return with code 0x1002;
                              // no session error is raised.
                              Words stream2 = FillBuffer(2, kOutputSize, 0x81200000);
                              EXPECT_EQ(vDec_FillThisBuffer(&s.decoder, stream2.data()), 0);
                              // With a null address there is no buffer to hand back, so the
                              // session error stands alone.
                              Words null = FillBuffer(0, kOutputSize, 0);
                              EXPECT_EQ(vDec_FillThisBuffer(&s.decoder, null.data()), 0);
                              // Only the accepted command counts here, unlike the input side,
                              // where refused commands raise the counter too.
                              EXPECT_EQ(s.decoder.outputsHeld, 1u);
                              EXPECT_EQ(s.decoder.fillBufferCount, 1u);
                          }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(rig.Messages(),
              (std::vector<Words>{SessionError(0x1009, 0x211005), Unfilled(0x1009, 0, 0x81100000),
                                  Unfilled(0x1002, 2, 0x81200000), SessionError(0x1003, 0x211005)}));
}

TEST(VDecFillBuffer, FlushOutputReturnsEveryHeldBufferWithItsTagAndLength) {
    DecoderRig rig;
    ASSERT_EQ(WithSession(rig, kVDecExecute,
                          [](Session& s) {
                              for (uint32_t i = 0; i < 3; ++i) {
                                  // Lengths, tags and addresses differ for each buffer, so a flush
                                  // that mixed them up would be noticed. All lengths are at least
                                  // the required 4096.
                                  Words fill =
                                      FillBuffer(0, kOutputSize + i, 0x82000000 + i * 0x10000, 0x40 + i);
                                  ASSERT_EQ(vDec_FillThisBuffer(&s.decoder, fill.data()), 1);
                              }
                              // One buffer is in use by a picture and released by the codec first.
                              VbufHandle* handle = nullptr;
                              uint32_t data = 0;
                              VBUF_New(s.decoder.outputPool, &handle, &data);
                              ASSERT_NE(handle, nullptr);
                              (void)VBUF_AddRef(handle);
                              // Taking a buffer out of the pool and giving it up again must not
                              // lose or double it: three messages are expected below, one for each
                              // buffer, and no buffer stays held.
                              EXPECT_EQ(vDec_ReleaseOutputBuffer(&s.decoder, handle), 1u);
                              vDec_FlushOutput(&s.decoder, 0);
                              EXPECT_EQ(s.decoder.outputsHeld, 0u);
                          }),
              RunResult::Idle)
        << rig.Fatal();
    const std::vector<Words> messages = rig.Messages();
    ASSERT_EQ(messages.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // The message has 26 words, 104 bytes. Apart from the header, only the length in word 12,
        // the tag in word 21 and the address in word 23 are set; every other word must be zero.
        // The order is that of the fill commands.
        Words expected(26, 0);
        expected[0] = 104;
        expected[1] = HFI_MSG_SESSION_OUTPUT_DONE;
        expected[2] = kSession;
        expected[12] = kOutputSize + i;
        expected[21] = 0x40 + i;
        expected[23] = 0x82000000 + i * 0x10000;
        EXPECT_EQ(messages[i], expected) << i;
    }
}

TEST(VDecSetBuffers, SizesThatWouldWrapAndInternalBuffersWithoutAnAddressAreRefused) {
    DecoderRig rig;
    ASSERT_EQ(WithSession(
                  rig, kVDecLoaded,
                  [](Session& s) {
                      // 32 + 0x40000000 x 4 wraps to 32 in 32 bits.
                      Words wrapping = {32, HFI_CMD_SESSION_SET_BUFFERS, kSession, 7, 4096, 0, 0, 0x40000000};
                      // The stated size of 32 equals the wrapped sum, so a plain 32-bit comparison
                      // would accept a packet claiming 0x40000000 addresses.
                      EXPECT_EQ(vDec_SessionSetBuffers(&s.decoder, wrapping.data()), 0);
                      for (uint32_t type : {5u, 6u, 7u}) {
                          // A count of zero with a size of 32 is consistent in itself, but these
                          // types need an address and the packet ends before one. Together with
                          // the wrapping packet this makes the four 0x100e errors.
                          Words noAddress = {32, HFI_CMD_SESSION_SET_BUFFERS, kSession, type, 4096, 0, 0, 0};
                          EXPECT_EQ(vDec_SessionSetBuffers(&s.decoder, noAddress.data()), 0) << type;
                      }
                      // The same type with one address, 32 + 4 = 36 bytes, is accepted and sends
                      // no message.
                      Words scratch1 = {36,        HFI_CMD_SESSION_SET_BUFFERS, kSession, 7, 4096, 0, 0, 1,
                                        0x83000000};
                      EXPECT_EQ(vDec_SessionSetBuffers(&s.decoder, scratch1.data()), 1);
                      // Two output buffers bring four addresses, two for each, so the size is 32 +
                      // 4 x 4 = 48. The last address is zero, and that alone has the whole command
                      // refused with 0x1003.
                      Words outputs = {48,         HFI_CMD_SESSION_SET_BUFFERS,
                                       kSession,   2,
                                       4096,       64,
                                       0,          2,
                                       0x83100000, 0x83200000,
                                       0x83300000, 0};
                      EXPECT_EQ(vDec_SessionSetBuffers(&s.decoder, outputs.data()), 0);
                      // Size and count agree here, so the type is the reason for the refusal,
                      // which has its own code, 0x1010.
                      Words unknown = {36, HFI_CMD_SESSION_SET_BUFFERS, kSession, 9, 4096, 0, 0, 1, 1};
                      EXPECT_EQ(vDec_SessionSetBuffers(&s.decoder, unknown.data()), 0);
                  }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(rig.Messages(), (std::vector<Words>{SessionError(0x100e, 0), SessionError(0x100e, 0),
                                                  SessionError(0x100e, 0), SessionError(0x100e, 0),
                                                  SessionError(0x1003, 0), SessionError(0x1010, 0x11002)}));
}

} // namespace
