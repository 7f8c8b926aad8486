// A fresh simulated machine for each test whose dead-loop hook releases every stop at once, so that a test of
// a library call made in the test process sees each assertion it causes and goes on.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "machine.h"

class AssertionsReleasedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
    }
    void TearDown() override { simvm::machine().set_dead_loop_handler(nullptr); }

    static unsigned Assertions() { return simvm::machine().dead_loop_entries(); }
    static std::string Output() { return simvm::machine().debug_console().output(); }
};
