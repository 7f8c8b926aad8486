// The image's own reset vector: the start-up routine creates the real components (core controller,
// eight round-robin tasks, hardware-reset task, host driver) and the core controller registers its unit
// locks for the idle loop and the fatal path.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host_peer.h"
#include "machine.h"
#include "orx.h"
#include "pmx.h"
#include "quarn_host_driver.h"
#include "quarn_hwreset.h"
#include "quarn_idle_units.h"
#include "quarn_main_task.h"
#include "quarn_rrtask.h"
#include "quarn_start.h"
#include "video_subsystem.h"

namespace {

using codecsim::RunResult;

class ImageStartTest : public ::testing::Test, protected codecsim::VideoSubsystem {
protected:
    ImageStartTest() : VideoSubsystem(&QuarnStart_ImageReset) {}
};

TEST_F(ImageStartTest, CreatesEveryComponentAndRegistersTheUnits) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    const QuarnMainTasks& tasks = QuarnMain_Tasks();
    for (uint32_t core = 0; core < 2; ++core) {
        for (void* task : tasks.rr[core]) {
            EXPECT_NE(task, nullptr);
        }
    }
    EXPECT_NE(tasks.hwReset, nullptr);
    EXPECT_NE(tasks.hostDriver, nullptr);
    EXPECT_NE(QuarnUnits_Get(), nullptr);
    // Every created task ran up to its first wait.
    std::set<std::string> ran;
    for (const codecsim::TraceEvent& event : machine.trace()) {
        if (event.kind == codecsim::TraceKind::TaskSwitch) {
            ran.insert(event.to);
        }
    }
    for (const char* name : {"HostDr", "HwRset", "WrkCr0", "WrkCr1", "RrdCr0", "RrdCr1", "SdeCr0", "SdeCr1",
                             "VppCr0", "VppCr1"}) {
        EXPECT_EQ(ran.count(name), 1u) << name;
    }
    // The host driver serves the queues once they are ready.
    peer.setup_queues();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    ASSERT_EQ(peer.send({12, 0x10001, 1}), RunResult::Idle);
    ASSERT_FALSE(peer.messages().empty());
    EXPECT_EQ(peer.messages().back().type(), 0x20001u);
}

// The kernel record of a firmware thread: the control block heads the work loop's thread memory.
const OrxTcb* Tcb(const QuarnThread* thread) {
    return thread == nullptr || thread->loop == nullptr
               ? nullptr
               : static_cast<const OrxTcb*>(thread->loop->thread_memory);
}

TEST_F(ImageStartTest, EveryTaskHasItsNamePriorityAndStack) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    const QuarnMainTasks& tasks = QuarnMain_Tasks();
    struct Expected {
        const OrxTcb* tcb;
        const char* name;
        uint32_t priority;
        uint32_t stack;
    };
    auto rr = [&tasks](uint32_t core, QuarnRRKind kind) {
        return Tcb(static_cast<RoundRobinTask*>(tasks.rr[core][static_cast<uint32_t>(kind)])->thread);
    };
    const Expected expected[] = {
        {rr(0, QuarnRRKind::Worker), "WrkCr0", 120, 8192},
        {rr(1, QuarnRRKind::Worker), "WrkCr1", 120, 8192},
        {rr(0, QuarnRRKind::Backward), "RrdCr0", 130, 8192},
        {rr(1, QuarnRRKind::Backward), "RrdCr1", 130, 8192},
        {rr(0, QuarnRRKind::StreamEngine), "SdeCr0", 160, 8192},
        {rr(1, QuarnRRKind::StreamEngine), "SdeCr1", 160, 8192},
        {rr(0, QuarnRRKind::PixelEngine), "VppCr0", 170, 8192},
        {rr(1, QuarnRRKind::PixelEngine), "VppCr1", 170, 8192},
        {Tcb(static_cast<QuarnHwResetTask*>(tasks.hwReset)->thread), "HwRset", 180, 1024},
        {Tcb(static_cast<QuarnHostDriver*>(tasks.hostDriver)->thread), "HostDr", 140, 8192},
    };
    for (const Expected& e : expected) {
        ASSERT_NE(e.tcb, nullptr) << e.name;
        EXPECT_STREQ(e.tcb->name, e.name);
        EXPECT_EQ(e.tcb->priority, e.priority) << e.name;
        EXPECT_EQ(e.tcb->stack_size, e.stack) << e.name;
    }
}

} // namespace
