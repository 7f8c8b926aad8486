// One H.264 decode session of the image through the host peer, as a test fixture: every test begins with
// the image booted and the host interface ready.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "h264_session_host.h"
#include "quarn_frontend_table.h"
#include "quarn_rrtask.h"

namespace h264e2e {

using codecsim::DecoderHostSession;
using codecsim::HostPacket;
using codecsim::RunResult;
using h264host::kSessionId;
using h264host::kSliceMemory;
using Words = std::vector<uint32_t>;
namespace hfi = codecsim::hfi;

class H264SessionTest : public ::testing::Test, protected h264host::H264SessionHost {
protected:
    void SetUp() override { ASSERT_TRUE(Boot()) << Halt(); }

    void Open() { ASSERT_TRUE(H264SessionHost::Open()) << Halt(); }
    void ToIdle() { ASSERT_TRUE(H264SessionHost::ToIdle()) << Halt(); }
    void ToExecuting() { ASSERT_TRUE(H264SessionHost::ToExecuting()) << Halt(); }
    RoundRobinTask* Task(uint32_t core, QuarnRRKind kind) {
        return static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][static_cast<uint32_t>(kind)]);
    }
};

} // namespace h264e2e
