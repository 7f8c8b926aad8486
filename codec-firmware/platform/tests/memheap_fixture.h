// The heap test fixture: a heap machine booted over the whole region, with heap calls that run in the
// kernel task and must finish without a fatal stop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "memheap.h"
#include "memheap_harness.h"

namespace memheap_test {

// A machine booted over the whole heap region; heap calls run in the kernel task and must not stop.
class BootedHeapTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(machine.boot()); }

    // Runs body in the kernel task and expects it to finish without a fatal stop.
    void task(const std::function<void()>& body) {
        const Outcome outcome = machine.in_task(body);
        ASSERT_FALSE(outcome) << "fatal stop in " << outcome->source << ":" << outcome->line;
    }

    void* allocate(uint32_t size) {
        void* memory = nullptr;
        task([&] { memory = QuarnHeap_Malloc(size); });
        return memory;
    }

    void release(void* memory) {
        task([&] { QuarnHeap_Free(memory); });
    }

    HeapMachine machine;
};

} // namespace memheap_test
