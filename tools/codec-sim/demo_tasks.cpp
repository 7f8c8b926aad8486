/*
 * Two kernel threads pass work back and forth over a pair of signals and share a counter under a
 * mutex. The start-up hook creates the mutex and the threads, binds the signals and starts both
 * threads, which share one static Demo. In a round the producer and the consumer each add one to
 * the counter, so 3 rounds leave it at 6.
 */
#include "demo_tasks.h"

#include "hal_cpu.h"
#include "quarn_mutex.h"
#include "quarn_signal.h"
#include "quarn_thread.h"

namespace codecsimtool {
namespace {

constexpr uint32_t kWorkBit = 0x1;
constexpr uint32_t kDoneBit = 0x2;

struct Demo {
    uint32_t rounds = 3;
    QuarnMutex mutex = nullptr;
    QuarnThread* producer = nullptr;
    QuarnThread* consumer = nullptr;
    SignalRef to_consumer{};
    SignalRef to_producer{};
    DemoOutcome outcome;
};

Demo& State() {
    static Demo demo;
    return demo;
}

void AddToCounter() {
    Demo& demo = State();
    QuarnMutex_Lock(demo.mutex);
    ++demo.outcome.shared_counter;
    QuarnMutex_Unlock(demo.mutex);
}

// Hands out work one round at a time and waits for each acknowledgement.
void Producer(void*) {
    Demo& demo = State();
    for (uint32_t round = 0; round < demo.rounds; ++round) {
        AddToCounter();
        // The old acknowledgement is cleared before the work is signalled. Cleared afterwards, it
        // could wipe out the answer of a consumer that ran at once, and the wait below would not
        // end.
        QuarnSignal_Clear(&demo.to_producer);
        QuarnSignal_Set(&demo.to_consumer);
        QuarnSignal_Wait(&demo.to_producer);
    }
}

void Consumer(void*) {
    Demo& demo = State();
    for (;;) {
        QuarnSignal_Wait(&demo.to_consumer);
        QuarnSignal_Clear(&demo.to_consumer);
        AddToCounter();
        ++demo.outcome.rounds_done;
        QuarnSignal_Set(&demo.to_producer);
    }
}

bool CreateTask(const char* name, uint32_t priority, QuarnThreadEntry entry, QuarnThread** thread) {
    ThreadParams params{name, priority, entry, nullptr, 4096, false};
    if (QuarnThread_Create(&params, thread) != 0) {
        return false;
    }
    State().outcome.created.emplace_back(name);
    return true;
}

} // namespace

void SetDemoRounds(uint32_t rounds) {
    State().rounds = rounds;
}

int DemoStartupHook() {
    Demo& demo = State();
    if (QuarnMutex_Create(&demo.mutex) != 0 || !CreateTask("Consumer", 150, Consumer, &demo.consumer) ||
        !CreateTask("Producer", 140, Producer, &demo.producer)) {
        // The hook returns 0 here too, so a failed set-up shows in the outcome and not in the
        // return value.
        demo.outcome.failed = true;
        return 0;
    }
    SignalEvent* consumer_event = nullptr;
    SignalEvent* producer_event = nullptr;
    QuarnSignal_CreateEvent(&consumer_event, demo.consumer);
    QuarnSignal_CreateEvent(&producer_event, demo.producer);
    QuarnSignal_Bind(&demo.to_consumer, consumer_event, kWorkBit);
    QuarnSignal_Bind(&demo.to_producer, producer_event, kDoneBit);
    // Both threads wait on these signals, so they start after the binding.
    QuarnThread_Start(demo.consumer);
    QuarnThread_Start(demo.producer);
    return 0;
}

int DemoIdleHook() {
    hal_wait_for_interrupt();
    return 0;
}

const DemoOutcome& DemoResult() {
    return State().outcome;
}

} // namespace codecsimtool
