// The fatal path as the host sees it: a broken invariant on a task, a rogue core interrupt and a core bus
// error each leave the failure text in the host's buffer, post the system-error event into the message
// queue, set the fatal status bit and stop the processor.
#include "host_interface_fixture.h"

#include <ostream>
#include <string>

#include "orx.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_version.h"

namespace e2e {
namespace {

// Tests call Ready() first, then provoke one failure and hand the messages the host read to
// ExpectStopped(), which relies on the interrupt count that Ready() saved.
class FatalPath : public HostInterfaceTest {
protected:
    explicit FatalPath(HostPeerConfig config = {}) : HostInterfaceTest(config) {}

    // Boots in interrupt mode with one open session.
    void Ready() {
        BootAndInit(1);
        Open(0x40);
        // Taken after boot and open, so the interrupts those steps raise cannot satisfy the
        // comparison in ExpectStopped().
        hostInterruptsBefore = peer.host_interrupts();
    }

    // Runs until the firmware stops and returns the messages the host read.
    std::vector<HostPacket> RunToHalt() {
        // EXPECT and not ASSERT, because a googletest ASSERT needs a function that returns void.
        EXPECT_EQ(peer.run(), RunResult::Halted);
        return Only(HostPacket::Queue::Message);
    }

    // A failed ASSERT in here ends only this helper; the calling test carries on.
    void ExpectStopped(const std::vector<HostPacket>& messages, uint32_t code) {
        EXPECT_TRUE(machine.halted());
        EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
        ASSERT_FALSE(messages.empty());
        // Only the last message is examined, so earlier messages may precede the event.
        const Words& event = messages.back().words;
        // Seven words are the 28 bytes that word 0 announces. Word 5 is not compared.
        ASSERT_EQ(event.size(), 7u);
        EXPECT_EQ(Words(event.begin(), event.begin() + 5),
                  (Words{28, HFI_MSG_EVENT_NOTIFY, 0xFF, HFI_EVENT_SYS_ERROR, code}));
        EXPECT_EQ(event[6], 0u);
        EXPECT_GT(peer.host_interrupts(), hostInterruptsBefore); // host mode 1
    }

    uint32_t hostInterruptsBefore = 0;
};

// A check on the host-driver task, with and without a message.
struct CheckCase {
    const char* message;
    const char* tail;
};
// googletest calls this to name the parameter in its output. The null case needs its own text,
// since streaming a null char pointer is undefined.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << (c.message != nullptr ? c.message : "(no message)");
}

class FatalCheck : public FatalPath, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FatalCheck, WritesTheReasonPostsTheEventSetsTheStatusAndHalts) {
    Ready();
    // Static, so that the lambda can use it without a capture. It is assigned separately because a
    // static's initialiser runs only once, and the second parameter would otherwise see the first
    // one's message.
    static const char* message = nullptr;
    message = GetParam().message;
    // The check fails inside the operation that serves the fill-buffer command, so the failure
    // happens in the middle of the firmware's own work.
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            assert_loop(0, 321, "e2e_frontend", message);
        }
    };
    ASSERT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Halted);
    // With a message the text ends in "e2e_frontend:321:broken invariant"; with null the second
    // colon goes as well, leaving "e2e_frontend:321".
    const std::string expected = std::string(QUARN_IMAGE_VERSION_STRING) + " Err_Fatal - " + GetParam().tail;
    EXPECT_EQ(peer.failure_reason(), expected);
    EXPECT_EQ(QuarnFatal_SfrCopy(), expected);
    ExpectStopped(Only(HostPacket::Queue::Message), 1);
    // Stopped for good: the host's next command is not served.
    EXPECT_EQ(peer.send(Ping(0x40)), RunResult::Halted);
    // The same query returned the event just above, so an empty result shows both that the ping
    // got no answer and that the event was not posted again.
    EXPECT_TRUE(Only(HostPacket::Queue::Message).empty());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutMessage, FatalCheck,
                         ::testing::Values(CheckCase{"broken invariant", "e2e_frontend:321:broken invariant"},
                                           CheckCase{nullptr, "e2e_frontend:321"}));

TEST_F(FatalPath, TheStepsArePrintedAtErrorLevel) {
    Ready();
    // Set only after Ready(), just before the failing command, because the test expects an exact
    // number of lines.
    EnableDebug(0x8u);
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            assert_loop(0, 77, "e2e_frontend", "logged");
        }
    };
    ASSERT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Halted);
    std::vector<std::string> lines;
    for (const HostPacket& packet : Only(HostPacket::Queue::Debug)) {
        const std::string text = packet.text();
        // Cuts the first 32 characters off a longer packet. The length test keeps substr from
        // throwing on a shorter one, which is kept whole.
        lines.push_back(text.size() > 32 ? text.substr(32) : text);
    }
    // Must stop the test on a mismatch, as the lines are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("): Checking status of quarn core...\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("): QUARN is idle, no HW is running \n"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("): FW Assertion - e2e_frontend:77:logged"), std::string::npos) << lines[2];
}

TEST_F(FatalPath, ACheckThatHoldsChangesNothing) {
    Ready();
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            assert_loop(1, 321, "e2e_frontend", "fine");
        }
    };
    EXPECT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Idle);
    EXPECT_EQ(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    // The buffer is not empty in a healthy firmware: it keeps this initial text until a failure
    // overwrites it.
    EXPECT_EQ(peer.failure_reason(), "Init SFR msg, NOT an error\n");
    EXPECT_EQ(SendWords(Ping(0x40)), (std::vector<Words>{{12, 0x220002, 0x40}}));
}

TEST_F(FatalPath, AFailureWhileTheTaskHoldsAUnitLockStillStops) {
    // The failing task already holds a unit lock the path wants, and a mutex of its own.
    Ready();
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            // Never released here. A fatal path that waited for this lock without limit would not
            // reach the halt expected below.
            QuarnCoreCtrl_LockVpp(0);
            // With the scheduler locked too, no other task can be relied on to run and end such a
            // wait.
            orx_sched_lock();
            assert_loop(0, 9, "e2e_frontend", "locked");
        }
    };
    ASSERT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Halted);
    EXPECT_EQ(peer.failure_reason(),
              std::string(QUARN_IMAGE_VERSION_STRING) + " Err_Fatal - e2e_frontend:9:locked");
    ExpectStopped(Only(HostPacket::Queue::Message), 1);
}

TEST_F(FatalPath, ARogueCoreInterruptIsReportedFromInterruptLevel) {
    Ready();
    // Slot 5 (status word 0x1000, bit 2) has no callback.
    machine.schedule_after(1000, [this] { core1.raise_status(codecsim::CORE_STATUS_PIXEL, 0x4); });
    // No host command is involved: the run itself carries time forward to the scheduled interrupt.
    const auto messages = RunToHalt();
    // The status raised on the pixel word appears as the third value; the other two stay zero.
    EXPECT_EQ(peer.failure_reason(), "Rogue core1 ISR: status =0x0,0x0,0x4");
    ExpectStopped(messages, 1);
}

TEST_F(FatalPath, ABusErrorHaltsAndResetsThePoweredCoresWithoutReinitialisingThem) {
    Ready();
    // Selects the core that the failure text must name.
    powerReset.set_bus_error_core(1);
    // Drops what boot wrote to core0, so that the check on 0x4508 below sees only writes from the
    // fatal path.
    core0.clear_log();
    machine.schedule_after(1000, [this] { machine.raise_line(19); });
    const auto messages = RunToHalt();
    // rfind with position 0 is a starts-with test; the program counter after the prefix is not
    // compared.
    EXPECT_EQ(peer.failure_reason().rfind("vcodec core1 NOC error & PC1:0x", 0), 0u) << peer.failure_reason();
    ExpectStopped(messages, 1);
    for (codecsim::CoreRegisterBlock* core : {&core0, &core1}) {
        EXPECT_EQ(core->core_resets(), 1u) << core->name();
        EXPECT_TRUE(core->values_written(0x4508).empty()) << core->name(); // no core initialisation
    }
}

TEST_F(FatalPath, ABusErrorWithDebugControlBitSendsEventSeventeenInstead) {
    Ready();
    // The property must be set before the error is raised, and it is accepted without a reply.
    EXPECT_TRUE(SendWords({24, HFI_CMD_SYS_SET_PROPERTY, 1, 1, 0x20000000u, 1}).empty());
    powerReset.set_bus_error_core(1);
    machine.schedule_after(1000, [this] { machine.raise_line(23); });
    const auto messages = RunToHalt();
    EXPECT_EQ(peer.failure_reason().rfind("vcodec core1 NOC error", 0), 0u) << peer.failure_reason();
    ExpectStopped(messages, 17);
    // Unlike the case without the debug bit, neither core is reset.
    EXPECT_EQ(core0.core_resets() + core1.core_resets(), 0u);
}

// The fatal exception entry, for each kind of exception: the saved context's addresses in the text.
struct ExceptionCase {
    uint32_t kind;
    const char* text;
};
void PrintTo(const ExceptionCase& c, std::ostream* out) {
    *out << "kind " << c.kind;
}

class FatalException : public FatalPath, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(FatalException, ReportsTheFaultingInstructionFaultAddressAndCause) {
    Ready();
    static uint32_t kind = 0;
    kind = GetParam().kind;
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            // Has to be in place before the exception entry runs, which reports it as FA for the
            // kinds other than a prefetch abort.
            codecsim::Machine::current().cache().fault_address = 0xABC0;
            QuarnFatal_Exception(kind, 0x2468);
        }
    };
    ASSERT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Halted);
    EXPECT_EQ(peer.failure_reason(), GetParam().text);
    EXPECT_EQ(QuarnFatal_SfrCopy(), std::string(GetParam().text));
    ExpectStopped(Only(HostPacket::Queue::Message), 1);
}

// The last row passes a kind outside the named ones and expects the cause 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FatalException,
    ::testing::Values(
        ExceptionCase{QUARN_EXC_UNDEFINED, "Exception: TID = Unknown IP = 0x2468 FA = 0xabc0 cause = 0x4"},
        // A prefetch abort faults on the instruction itself.
        ExceptionCase{QUARN_EXC_PREFETCH_ABORT,
                      "Exception: TID = Unknown IP = 0x2468 FA = 0x2468 cause = 0xc"},
        ExceptionCase{QUARN_EXC_DATA_ABORT, "Exception: TID = Unknown IP = 0x2468 FA = 0xabc0 cause = 0x10"},
        ExceptionCase{QUARN_EXC_FIQ, "Exception: TID = Unknown IP = 0x2468 FA = 0xabc0 cause = 0x14"},
        ExceptionCase{0x8, "Exception: TID = Unknown IP = 0x2468 FA = 0xabc0 cause = 0xFFFFFFFF"}));

TEST_F(FatalPath, AFailedStackCheckReportsTheStackPointer) {
    Ready();
    Rec().onOp = [](int slot, const uint32_t*) {
        if (slot == kFillBufferOp) {
            __stack_chk_fail();
        }
    };
    ASSERT_EQ(peer.send({12, kFillBufferCommand, 0x40}), RunResult::Halted);
    // The stack pointer's value is not fixed by the test, so only the text before it is compared.
    EXPECT_EQ(peer.failure_reason().rfind("Exception: Stack overflow around sp = 0x", 0), 0u)
        << peer.failure_reason();
    ExpectStopped(Only(HostPacket::Queue::Message), 1);
}

class FatalWithFullQueue : public FatalPath {
protected:
    FatalWithFullQueue() : FatalPath(Config()) {}
    // Static because it runs before the base class is constructed, when no member function may be
    // called on the object.
    static HostPeerConfig Config() {
        HostPeerConfig config;
        // A ping reply is 3 words, so 400 replies need 1200 words and cannot fit in 1024. The
        // command queue's 2048 words leave room for 400 commands of up to five words.
        config.message_words = 1024;
        config.command_words = 2048;
        return config;
    }
};

TEST_F(FatalWithFullQueue, TheEventIsLostButTheStatusAndTheReasonReachTheHost) {
    Ready();
    // The host stops reading: the host-driver task waits for room, holding the message queue.
    for (uint32_t i = 0; i < 400; ++i) {
        ASSERT_TRUE(peer.queue_command(Ping(0x40)));
    }
    // Must come before the doorbell, or the host would take the replies away and the queue would
    // not fill.
    peer.stop_reading();
    peer.ring_doorbell();
    // A full queue is no failure in itself: the firmware goes idle while its task waits.
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    ASSERT_EQ(peer.header_word(1, 9), 1u); // waiting for room
    machine.schedule_after(1000, [this] { core0.raise_status(codecsim::CORE_STATUS_PIXEL, 0x4); });
    ASSERT_EQ(peer.run(), RunResult::Halted);
    EXPECT_EQ(peer.failure_reason(), "Rogue core0 ISR: status =0x0,0x0,0x4");
    EXPECT_NE(peer.status() & codecsim::WRAPPER_STATUS_FATAL, 0u);
    peer.resume_reading();
    peer.drain();
    const auto messages = Only(HostPacket::Queue::Message);
    ASSERT_FALSE(messages.empty());
    // Each message left is a whole ping reply, so the event was neither queued nor partly written
    // over one.
    for (const HostPacket& message : messages) {
        EXPECT_EQ(message.words, (Words{12, HFI_MSG_SYS_PING_ACK, 0x40}));
    }
}

} // namespace
} // namespace e2e
