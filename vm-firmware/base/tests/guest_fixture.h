// A fresh simulated machine of a chosen guest kind for each test, with a dead-loop hook that records
// every stop and releases the module after a few pause hints.
#pragma once

#include <gtest/gtest.h>

#include "guest_module.h"
#include "machine.h"

class GuestFixture : public ::testing::Test {
protected:
    static constexpr std::uint64_t kPausesBeforeRelease = 3;

    void boot(simvm::GuestKind kind) { boot(simvm::GuestConfig::of(kind)); }
    void boot(const simvm::GuestConfig& config) {
        simvm::machine().reset(config);
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop& stop) {
            LastPauses = stop.Pauses;
            return stop.Pauses >= kPausesBeforeRelease;
        });
    }
    void SetUp() override { boot(simvm::GuestKind::Plain); }

    static simvm::Machine& vm() { return simvm::machine(); }
    static std::string console(const GuestModule& module) {
        return vm().debug_console().output(module.name());
    }

    std::uint64_t LastPauses = 0;
};
