// The rate-control tests' helpers on the rig (rc_rig.h): a test body on the booted firmware platform and
// a body that must stop on one of rate control's fatal checks.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "pmx_test_machine.h"
#include "quarn_fatal.h"
#include "rc_rig.h"

namespace rctest {

// A test body on the booted firmware platform.
inline void OnFirmware(std::function<void()> body) {
    pmxtest::FirmwareRun run;
    ASSERT_EQ(run.Run(std::move(body)), codecsim::RunResult::Idle);
}

// A test body on the booted firmware platform with the rig's rate control created and initialised; the
// rate-control objects are freed after the body.
inline void OnInitialised(Rig& rig, std::function<void()> body) {
    OnFirmware([&] {
        rig.Create();
        rig.Init();
        body();
        rig.Destroy();
    });
}

// A body that must stop the firmware on one of rate control's fatal checks.
inline void ExpectRateControlStop(std::function<void()> body) {
    pmxtest::FirmwareRun run;
    EXPECT_EQ(run.Run(std::move(body)), codecsim::RunResult::Halted);
    const QuarnFatalRecord& record = quarn_fatal_record();
    EXPECT_NE(record.valid, 0u);
    EXPECT_STREQ(record.source, QUARN_VENC_RC_SOURCE);
}

} // namespace rctest
