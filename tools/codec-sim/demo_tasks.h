// Demonstration tasks that the start-up hook creates: a producer and a consumer that signal each other and
// share a counter under a mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codecsimtool {

struct DemoOutcome {
    std::vector<std::string> created; // task names, in creation order
    uint32_t rounds_done = 0;         // rounds the consumer saw
    uint32_t shared_counter = 0;
    bool failed = false;
};

void SetDemoRounds(uint32_t rounds);
// The kernel's start-up hook: creates the demonstration tasks.
int DemoStartupHook();
int DemoIdleHook();
const DemoOutcome& DemoResult();

} // namespace codecsimtool
