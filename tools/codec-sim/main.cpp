// codec-sim: boots the codec firmware's platform layers (driver layer, heap, interrupt controller, kernel)
// on the simulated control processor, lets demonstration tasks signal each other and share a mutex, and
// prints what happened: tasks created and switched, and the heap statistics.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo_tasks.h"
#include "machine.h"
#include "memheap.h"
#include "orx.h"
#include "quarn_sys.h"

namespace {

constexpr const char* kUsage =
    "usage: codec-sim [--rounds N] [--help]\n"
    "\n"
    "Boots the codec firmware's platform layers in the simulator: reset context, system start (driver\n"
    "layer, heap, interrupt controller, kernel), the idle task, and a start-up hook that creates a producer\n"
    "and a consumer task which signal each other and share a counter under a mutex.\n"
    "Prints the tasks created, every task switch, and the heap statistics.\n"
    "\n"
    "  --rounds N   rounds of work the producer hands out (default 3, 1..1000)\n"
    "  --help       this text\n"
    "\n"
    "Exit status: 0 when the run ends with every task waiting, 1 when it fails, 2 for bad arguments.\n";

MemHeapStats g_stats{};

bool ParseRounds(const char* text, uint32_t& rounds) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 1000) {
        return false;
    }
    rounds = static_cast<uint32_t>(value);
    return true;
}

int StartupHook() {
    codecsimtool::DemoStartupHook();
    return 0;
}

int IdleHook() {
    // Every demonstration task waits again: take the statistics while the heap is quiet.
    memheap_GetStats(&quarn_system_heap, &g_stats);
    return codecsimtool::DemoIdleHook();
}

} // namespace

int main(int argc, char** argv) {
    uint32_t rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            if (!ParseRounds(argv[++i], rounds)) {
                std::fprintf(stderr, "codec-sim: --rounds wants a number from 1 to 1000, not '%s'\n",
                             argv[i]);
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "codec-sim: unknown argument '%s' (see --help)\n", argv[i]);
        return 2;
    }

    codecsimtool::SetDemoRounds(rounds);
    codecsim::Machine machine;
    machine.boot([] {
        orx_set_startup_hook(&StartupHook);
        orx_set_idle_hook(&IdleHook);
        QuarnSys_Start(0);
    });
    const codecsim::RunResult result = machine.run_until_idle();

    const codecsimtool::DemoOutcome& outcome = codecsimtool::DemoResult();
    std::printf("== tasks created\n");
    for (const std::string& name : outcome.created) {
        std::printf("  %s\n", name.c_str());
    }
    std::printf("== trace\n");
    for (const codecsim::TraceEvent& event : machine.trace()) {
        std::printf("  %s\n", event.to_string().c_str());
    }
    std::printf("== demonstration\n");
    std::printf("  rounds handed out %u, rounds acknowledged %u, shared counter %u\n", rounds,
                outcome.rounds_done, outcome.shared_counter);
    std::printf("== heap\n");
    std::printf("  total %u, blocks %u (allocated %u), headers %u, requested %u, free %u, slack %u\n",
                g_stats.total_bytes, g_stats.block_count, g_stats.allocated_count, g_stats.header_bytes,
                g_stats.requested_bytes, g_stats.free_bytes, g_stats.slack_bytes);
    std::printf("  largest free %u, high-water %u, largest request %u\n", g_stats.largest_free,
                g_stats.high_water, g_stats.largest_request);
    std::printf("== run ended: %s\n", codecsim::to_string(result));

    if (result != codecsim::RunResult::Idle) {
        const codecsim::HaltReport& halt = machine.halt_report();
        std::fprintf(stderr, "codec-sim: the run ended '%s' in task '%s': %s\n", codecsim::to_string(result),
                     halt.task.c_str(), halt.reason.c_str());
        return 1;
    }
    if (outcome.failed || outcome.rounds_done != rounds || outcome.shared_counter != 2 * rounds) {
        std::fprintf(stderr, "codec-sim: the demonstration tasks did not finish their %u rounds\n", rounds);
        return 1;
    }
    return 0;
}
