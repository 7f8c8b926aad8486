// Thread trace registration: tasks of the table register their handle cells with the trace client, writes
// go out as records of the writing task, and without a trace client registration fails cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corectrl_test_support.h"
#include "orx.h"
#include "quarn_thread.h"
#include "quarn_thread_trace.h"

namespace {

using codecsim::RunResult;
using corectrltest::Rig;

// Installs a fake trace client that logs each call, then runs tasks under chosen names and
// compares the log with what registration and writing should cause. RunAs sets the client and
// starts one named thread; the thread body calls the trace functions and leaves results in
// globals, which are checked after the machine goes idle. A task is matched to a table entry by
// its name, and the handle cell in that entry is what the client fills and clears.
struct ClientLog {
    std::vector<std::string> calls;
    int refuse = 0;
    std::vector<long> writeCells; // table entry of the handle each write used
};
ClientLog g_client;

// On success the handle is the address of the cell itself, so no two cells share one and a write
// can be traced back to its entry. A refusal returns nonzero and leaves the cell null.
int FakeRegister(QuarnTraceCell* cell, uint32_t type, uint32_t id) {
    g_client.calls.push_back("register type " + std::to_string(type) + " id " + std::to_string(id));
    if (g_client.refuse != 0) {
        *cell = nullptr;
        return 1;
    }
    *cell = cell; // a handle of its own for every cell
    return 0;
}
void FakeUnregister(QuarnTraceCell* cell) {
    g_client.calls.push_back("unregister");
    *cell = nullptr;
}
// Compares cell addresses, so the result is the position in the table, such as 0 for WrkCr0 and 1
// for WrkCr1, or -1 for a cell outside it.
long EntryOfCell(const QuarnTraceCell* cell) {
    for (uint32_t index = 0; index < QUARN_TRACE_ENTRIES; ++index) {
        if (&QuarnTrace_GetEntry(index)->handle == cell) {
            return index;
        }
    }
    return -1;
}
void FakeWrite(QuarnTraceCell* cell, uint32_t kind, const char* text, uint32_t length) {
    // A cell that does not hold its own address was not filled by FakeRegister, and the write is
    // logged as -1.
    g_client.writeCells.push_back(*cell == cell ? EntryOfCell(cell) : -1);
    // The length is given explicitly because the text may go on: 5 characters of "hello world" are
    // logged as "hello".
    g_client.calls.push_back("write kind " + std::to_string(kind) + " " + std::string(text, length));
}
void FakeSwitch(bool on) {
    g_client.calls.push_back(on ? "switch on" : "switch off");
}
const QuarnTraceClient kClient{FakeRegister, FakeUnregister, FakeWrite, FakeSwitch};

// Runs body on a thread of the given name.
RunResult RunAs(Rig& rig, const char* name, void (*body)(), bool withClient) {
    // Lambdas that capture nothing can still read function statics. They are assigned anew on each
    // call, so a test can run several names in a loop.
    static void (*current)() = nullptr;
    static const char* currentName = nullptr;
    static bool client = false;
    current = body;
    currentName = name;
    client = withClient;
    return rig.Boot([] {
        // The client is set before the thread starts, so the body already sees it when it
        // registers; null stands for having no client.
        QuarnTrace_SetClient(client ? &kClient : nullptr);
        static QuarnThread* thread = nullptr;
        const ThreadParams params{currentName, 120, [](void*) { current(); }, nullptr, 2048, false};
        ASSERT_EQ(QuarnThread_Create(&params, &thread), 0);
        QuarnThread_Start(thread);
    });
}

// The bodies are plain function pointers and cannot capture, so results come back through this
// array. It is not cleared between tests; each test checks only the entries its own body has
// written.
int g_results[4];

TEST(ThreadTrace, ATaskOfTheTableRegistersWritesAndUnregisters) {
    Rig rig;
    g_client = ClientLog{};
    ASSERT_EQ(RunAs(
                  rig, "HostDr",
                  [] {
                      g_results[0] = QuarnTrace_Register();
                      // Only this write may reach the client. The one after the unregister must be
                      // dropped, and the second unregister returns 0 because nothing is registered
                      // any more.
                      QuarnTraceWrite(5, "hello world");
                      g_results[1] = QuarnTraceUnregister();
                      QuarnTraceWrite(5, "after");
                      g_results[2] = QuarnTraceUnregister();
                  },
                  true),
              RunResult::Idle);
    EXPECT_EQ(g_results[0], 1);
    EXPECT_EQ(g_results[1], 1);
    EXPECT_EQ(g_results[2], 0);
    EXPECT_EQ(g_client.calls,
              (std::vector<std::string>{"register type 1 id 1", "write kind 3 hello", "unregister"}));
}

TEST(ThreadTrace, RegisteringTwiceOverwritesTheIdentifierAndRegistersTheSameCellAgain) {
    Rig rig;
    g_client = ClientLog{};
    static uint16_t id = 0;
    ASSERT_EQ(RunAs(
                  rig, "HwRset",
                  [] {
                      g_results[0] = QuarnTrace_Register();
                      g_results[1] = QuarnTrace_Register();
                      // Read inside the body because the identifier belongs to the running task;
                      // the check afterwards compares it with the one stored in the table entry.
                      id = QuarnTrace_CurrentTaskId();
                  },
                  true),
              RunResult::Idle);
    EXPECT_EQ(g_results[0], 1);
    EXPECT_EQ(g_results[1], 1);
    EXPECT_EQ(g_client.calls, (std::vector<std::string>{"register type 1 id 1", "register type 1 id 1"}));
    const QuarnTraceEntry* entry = QuarnTrace_GetEntry(9);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "HwRset");
    EXPECT_EQ(entry->taskId, id);
    EXPECT_EQ(entry->handle, &entry->handle);
}

// The 16-bit identifier is not unique: the second task is given the first one's.
uint16_t g_firstId = 0;

void FirstTask(void*) {
    (void)QuarnTrace_Register();
    // The second task copies this value, so the first one has to run before it. The expected order
    // of the write cells, 0 then 1, confirms that.
    g_firstId = QuarnTrace_CurrentTaskId();
    QuarnTraceWrite(1, "a");
}

void SecondTaskWithTheSameIdentifier(void*) {
    OrxTcb* self = orx_self();
    // Keeps the upper bits of the task's own address and replaces the low 16 with the first task's
    // identifier. For example, 0x20013480 with the identifier 0x1200 becomes 0x20011200. The
    // assertion below makes sure that the collision really came about.
    const auto base = reinterpret_cast<std::uintptr_t>(self) & ~std::uintptr_t{0xFFFF};
    self->self = reinterpret_cast<OrxTcb*>(base | g_firstId);
    ASSERT_EQ(QuarnTrace_CurrentTaskId(), g_firstId);
    (void)QuarnTrace_Register();
    QuarnTraceWrite(1, "b");
    EXPECT_EQ(QuarnTraceUnregister(), 1);
}

TEST(ThreadTrace, TwoTasksWhoseIdentifiersCoincideWriteThroughTheirOwnHandles) {
    Rig rig;
    g_client = ClientLog{};
    ASSERT_EQ(rig.Boot([] {
        QuarnTrace_SetClient(&kClient);
        static QuarnThread* threads[2] = {};
        const ThreadParams first{"WrkCr0", 121, FirstTask, nullptr, 2048, false};
        const ThreadParams second{"WrkCr1", 120, SecondTaskWithTheSameIdentifier, nullptr, 2048, false};
        ASSERT_EQ(QuarnThread_Create(&first, &threads[0]), 0);
        ASSERT_EQ(QuarnThread_Create(&second, &threads[1]), 0);
        QuarnThread_Start(threads[0]);
        QuarnThread_Start(threads[1]);
    }),
              RunResult::Idle);
    // A lookup by identifier alone would find entry 0 for both tasks. The second write going
    // through cell 1 shows that each task reaches its own entry.
    EXPECT_EQ(g_client.writeCells, (std::vector<long>{0, 1}));
    EXPECT_NE(QuarnTrace_GetEntry(0)->handle, nullptr); // the second task unregistered only itself
    EXPECT_EQ(QuarnTrace_GetEntry(1)->handle, nullptr);
}

TEST(ThreadTrace, TasksOutsideTheTableAndNamesThatOnlyStartAlikeNeitherRegisterNorWrite) {
    // One name is unknown, one extends a table name and one is only the beginning of some, so
    // matching by prefix in either direction would be caught.
    for (const char* name : {"Worker", "HostDrX", "WrkCr"}) {
        Rig rig;
        g_client = ClientLog{};
        ASSERT_EQ(RunAs(
                      rig, name,
                      [] {
                          g_results[0] = QuarnTrace_Register();
                          QuarnTraceWrite(3, "abc");
                      },
                      true),
                  RunResult::Idle);
        EXPECT_EQ(g_results[0], 0) << name;
        EXPECT_TRUE(g_client.calls.empty()) << name;
    }
}

TEST(ThreadTrace, TheIdleTaskWritesNothing) {
    Rig rig;
    g_client = ClientLog{};
    ASSERT_EQ(rig.Boot([] {
        QuarnTrace_SetClient(&kClient);
        // Called from the boot body without creating a thread. The client is installed, so the
        // empty log is not due to a missing client.
        QuarnTraceWrite(3, "abc");
    }),
              RunResult::Idle);
    EXPECT_TRUE(g_client.calls.empty());
}

TEST(ThreadTrace, WithoutATracePortOrWithARefusalRegistrationFailsAndWritesNothing) {
    for (bool withClient : {false, true}) {
        Rig rig;
        g_client = ClientLog{};
        // Refusal is set in both rounds but matters only in the second. Without a client nothing
        // is called at all; with one, the single register call is logged and refused, and the
        // write must still be dropped.
        g_client.refuse = 1;
        ASSERT_EQ(RunAs(
                      rig, "WrkCr1",
                      [] {
                          g_results[0] = QuarnTrace_Register();
                          QuarnTraceWrite(3, "abc");
                      },
                      withClient),
                  RunResult::Idle);
        EXPECT_EQ(g_results[0], 0);
        EXPECT_EQ(g_client.calls,
                  withClient ? std::vector<std::string>{"register type 1 id 1"} : std::vector<std::string>{});
        EXPECT_EQ(QuarnTrace_GetEntry(1)->handle, nullptr);
    }
}

} // namespace
