// The trace port: the drivers' set-up of the STM, the funnels and the trace memory controller on their
// models, the switch layer, writers and the packets the capture decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memheap.h"
#include "pmx.h"
#include "task_log_rig.h"
#include "trace_port.h"
#include "xtrc.h"
#include "xtrc_devices.h"

namespace {

using codecsim::RunResult;
using codecsim::TraceRecord;

// Return values in the order of the calls. The fixture's Run clears them first, so a test sees
// those of its latest run.
std::vector<int> g_results;

class TracePortTest : public ::testing::Test {
protected:
    void Run(std::function<void()> body) {
        // The rig is given a lambda without captures, so the body travels through this static.
        // That lets the tests pass any callable, while each call replaces the body of the one
        // before.
        static std::function<void()> current;
        current = std::move(body);
        g_results.clear();
        // A failure here returns from this helper and not from the test, so the test goes on with
        // its own checks afterwards.
        ASSERT_EQ(rig.Run([] { current(); }), RunResult::Idle) << rig.Fatal();
    }
    std::string Text(const TraceRecord& record) {
        return std::string(record.payload.begin(), record.payload.end());
    }
    // The transactions the stimulus space took at one port offset family, in order.
    std::vector<uint32_t> Offsets() {
        std::vector<uint32_t> offsets;
        for (const auto& write : trace.stimulus.log()) {
            // A port covers 256 bytes of the stimulus space. The remainder drops the port number
            // and leaves the offset within the port, which selects the kind of access.
            offsets.push_back(write.offset % 256);
        }
        return offsets;
    }

    // Must be declared before the trace port: members are constructed in this order, and the trace
    // port is attached to the rig's machine.
    tasklogtest::TaskLogRig rig;
    codecsim::TracePort trace{rig.machine()};
};

// Starts the client with its path and switches everything on, as the host's debug setting does.
void SwitchOn() {
    // The four results go into g_results ahead of those of the test itself, so tests that call
    // this and compare the whole list expect four zeros at its start.
    g_results.push_back(QuarnXtrc_Init());
    g_results.push_back(QuarnXtrc_ClientStart());
    g_results.push_back(QuarnXtrc_SetEntity(1, 0, 1));
    g_results.push_back(QuarnXtrc_SetSwitch(1));
}

TEST_F(TracePortTest, StartingTheClientSetsUpTheStmTheStmChainAndTheTraceMemoryController) {
    Run(SwitchOn);
    EXPECT_EQ(g_results, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(trace.stm.enabled());
    EXPECT_EQ(trace.stm.trace_id(), 16u);
    EXPECT_EQ(trace.stm.control(), 0x100003u);
    EXPECT_EQ(trace.stm.sync(), 0xFFCu);
    EXPECT_EQ(trace.stm.port_enables(), 0xFFFFFFFFu);
    EXPECT_EQ(trace.stm.trigger_control(), 0x10u);
    EXPECT_EQ(trace.stm.claim_tags(), 0u); // released after the set-up
    for (const auto* component :
         std::vector<const codecsim::CoresightComponent*>{&trace.stm, &trace.funnels[0], &trace.funnels[1],
                                                          &trace.funnels[2], &trace.buffer, &trace.sink}) {
        // Each component must end up locked and must not have received a write while locked.
        // Together this means that the drivers unlock before the first write and lock again after
        // the last.
        EXPECT_TRUE(component->locked()) << component->name();
        EXPECT_TRUE(component->locked_writes().empty()) << component->name();
    }
    // Each funnel has one enable bit per input. The path of the STM uses input 7 of funnel 0 and
    // input 0 of funnel 2, while funnel 1 is not part of it and stays at 0.
    EXPECT_EQ(trace.funnels[0].control(), 1u << 7);
    EXPECT_EQ(trace.funnels[1].control(), 0u);
    EXPECT_EQ(trace.funnels[2].control(), 1u << 0);
    for (const auto& funnel : trace.funnels) {
        // The funnels keep their claim after the set-up, whereas the STM's claim tags are back at
        // 0.
        EXPECT_EQ(funnel.claim_tags(), 1u) << funnel.name();
    }
    EXPECT_EQ(trace.sink.mode(), 0u);
    EXPECT_EQ(trace.sink.axi_control(), 0xF0Eu);
    EXPECT_EQ(trace.buffer.formatter(), 0x433u);
    EXPECT_TRUE(trace.buffer.capturing());
    EXPECT_TRUE(trace.path_open(6144));
}

TEST_F(TracePortTest, TheClaimIsRetriedWhileAnotherAgentHoldsATagAndAnEnabledStmIsLeftAlone) {
    // The other agent's tag 0x2 stays for two attempts. The driver therefore sets its own tag
    // three times and withdraws it after each of the two conflicts; the third withdrawal is the
    // normal release once the set-up is done.
    trace.stm.set_foreign_claim(0x2, 2);
    Run([] { g_results.push_back(QuarnXtrc_ClientStart()); });
    EXPECT_EQ(trace.stm.values_written(0xFA0), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(trace.stm.values_written(0xFA4), (std::vector<uint32_t>{1, 1, 1})); // two retries, one release
    EXPECT_EQ(trace.stm.sync(), 0xFFCu);
}

TEST_F(TracePortTest, AnStmSomebodyEnabledBeforeIsNotSetUpAgain) {
    // Set up once, then boot again with the STM still running.
    Run([] { (void)QuarnXtrc_ClientStart(); });
    // Forgets the writes of the first boot, so that the checks below see only what the second one
    // does.
    trace.stm.clear_log();
    // Starts the firmware afresh while the STM model keeps its state, so the driver meets an STM
    // that is already enabled.
    rig.machine().reload_image();
    ASSERT_EQ(rig.Run([] { (void)QuarnXtrc_ClientStart(); }), RunResult::Idle);
    // Neither of these two registers is written on the second boot. The single write to 0xFA0
    // shows that the driver still claims the STM before it decides to leave it alone.
    EXPECT_TRUE(trace.stm.values_written(0xE00).empty());
    EXPECT_TRUE(trace.stm.values_written(0xE90).empty());
    EXPECT_EQ(trace.stm.values_written(0xFA0), (std::vector<uint32_t>{1}));
}

TEST_F(TracePortTest, TheSwitchLayerAnswersAsDocumented) {
    Run([] {
        // Before initialisation, setting the switch and setting an entity both answer 130 and
        // change nothing that later answers would show.
        g_results.push_back(QuarnXtrc_SetSwitch(1)); // before initialisation
        g_results.push_back(QuarnXtrc_SetEntity(0, 1, 1));
        (void)QuarnXtrc_Init();
        (void)QuarnXtrc_ClientStart();
        // Answers 2, since the switch goes on while no entity is enabled. Switching on a second
        // time answers 1, for no change.
        g_results.push_back(QuarnXtrc_SetSwitch(1)); // no entity enabled: on all the same
        g_results.push_back(QuarnXtrc_IsOn());
        g_results.push_back(QuarnXtrc_SetSwitch(1));
        // Entities 2 and 5 cannot be switched and answer 131. Entity 11 can: the first call
        // answers 0 for a change and the repeated one 1, because it is already on.
        g_results.push_back(QuarnXtrc_SetEntity(0, 2, 1));
        g_results.push_back(QuarnXtrc_SetEntity(0, 5, 1));
        g_results.push_back(QuarnXtrc_SetEntity(0, 11, 1));
        g_results.push_back(QuarnXtrc_SetEntity(0, 11, 1));
        g_results.push_back(static_cast<int>(QuarnXtrc_ClientState()));
        g_results.push_back(QuarnXtrc_SetEntity(1, 0, 1)); // 0 and 1 change, 11 already on, 2 never
        g_results.push_back(QuarnXtrc_EntityOn(1));
        g_results.push_back(QuarnXtrc_EntityOn(2));
        // After this the client state falls from 2 to 1, and entity 1 reads as off although it was
        // on a moment ago: an entity counts as on only while the main switch is on too.
        g_results.push_back(QuarnXtrc_SetSwitch(0));
        g_results.push_back(static_cast<int>(QuarnXtrc_ClientState()));
        g_results.push_back(QuarnXtrc_EntityOn(1));
        QuarnXtrcWriter* writer = nullptr;
        // Type 2 is refused with 1, and the writer cell stays null.
        g_results.push_back(QuarnXtrc_Register(&writer, 2, 0));
        g_results.push_back(writer == nullptr ? 1 : 0);
    });
    EXPECT_EQ(g_results, (std::vector<int>{130, 130, 2, 1, 1, 131, 131, 0, 1, 2, 0, 1, 0, 0, 1, 0, 1, 1}));
}

// Registers a task writer and writes through it.
QuarnXtrcWriter* g_writer = nullptr;
// Leaves five results behind: the four of SwitchOn and that of the registration. The writer cell
// is cleared first because it outlives a single test.
void RegisterTask() {
    g_writer = nullptr;
    SwitchOn();
    g_results.push_back(QuarnXtrc_Register(&g_writer, XTRC_ENTITY_TASK, 1));
}

TEST_F(TracePortTest, WithTheSwitchOffNothingIsSentEvenForAnEnabledEntity) {
    Run([] {
        RegisterTask();
        (void)QuarnXtrc_SetSwitch(0);
        QuarnXtrc_Write(&g_writer, 3, "quiet", 5);
    });
    // No transaction reached the stimulus space at all, so the line was dropped before the port
    // and not merely missed by the capture.
    EXPECT_EQ(trace.stimulus.transactions(), 0u);
    EXPECT_TRUE(trace.capture.records().empty());
}

TEST_F(TracePortTest, ATaskWritersLinesCarryTheVersionByteAndTheTaskIdentifier) {
    static uint16_t taskId = 0;
    Run([] {
        RegisterTask();
        // Read in the same task that writes the lines, because the identifier in the packet is
        // that of the writing task.
        taskId = QuarnXtrc_TaskId();
        QuarnXtrc_Write(&g_writer, 3, "hello trace", 11);
        // A length of 0 makes the text a format string for the arguments after it, giving "n=42".
        // The call above passes a length of 11, and its bytes go out as they are.
        QuarnXtrc_Write(&g_writer, 0, "n=%d", 0, 42); // invariant timing, formatted
    });
    const auto& records = trace.capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].raw);
    EXPECT_EQ(records[0].entityType, 1u);
    EXPECT_EQ(records[0].entityId, 1u);
    // The version byte, a zero, then the identifier with its low byte first. A task identifier of
    // 0x1234 would give 0E 00 34 12.
    EXPECT_EQ(records[0].prefix, (std::vector<uint8_t>{0x0E, 0, static_cast<uint8_t>(taskId & 0xFF),
                                                       static_cast<uint8_t>(taskId >> 8)}));
    EXPECT_EQ(records[0].task_id(), taskId);
    EXPECT_EQ(Text(records[0]), "hello trace");
    EXPECT_TRUE(records[0].guaranteed);
    EXPECT_EQ(Text(records[1]), "n=42");
    EXPECT_FALSE(records[1].guaranteed);
    EXPECT_EQ(records[0].port, records[1].port);
    EXPECT_GE(records[0].port, 6144u);
}

TEST_F(TracePortTest, AnEmptyPayloadSendsTheHeaderTheLengthAndTheEndFlag) {
    Run([] {
        RegisterTask();
        // The prefix holds a zero byte, so its length of 4 is passed on its own and cannot be
        // taken from the string.
        QuarnXtrc_SendPacket(g_writer->portAddress, XTRC_FLAG_GUARANTEED, 1, 1, 0, "", 4, "\x0E\0\1\2");
    });
    // One 16-byte burst with marker and timestamp (guaranteed: 0x00), then the flag (0x60).
    EXPECT_EQ(Offsets(), (std::vector<uint32_t>{0x00, 0x04, 0x08, 0x0C, 0x60, 0x64}));
    const auto& log = trace.stimulus.log();
    EXPECT_EQ(log[0].value, 0x01010130u); // 0x30, 0x01, type 1, id 1
    // The low byte is the number of bytes that follow the padding, the top byte the padding.
    // Header 4, length word 4, prefix 4 and padding 4 fill the burst of 16 exactly.
    EXPECT_EQ(log[1].value, 0x04000004u); // 4 prefix bytes, 4 padding bytes
    ASSERT_EQ(trace.capture.records().size(), 1u);
    EXPECT_TRUE(trace.capture.records()[0].payload.empty());
    // The six words logged above belong to two transactions: the burst of four words and the flag
    // of two.
    EXPECT_EQ(trace.stimulus.transactions(), 2u);
}

TEST_F(TracePortTest, PayloadsOfEveryLengthAndAlignmentArriveWholeAfterThePaddingTheFormatGives) {
    static std::vector<std::string> sent;
    static std::vector<uint32_t> paddings;
    sent.clear();
    paddings.clear();
    Run([] {
        RegisterTask();
        // Aligned to 16 so that adding align gives precisely that misalignment. The largest access
        // ends at 15 + 39 = 54 bytes, within the 80.
        alignas(16) static char text[80];
        for (uint32_t i = 0; i < sizeof text; ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        for (uint32_t align = 0; align < 16; ++align) {
            for (uint32_t length = 0; length <= 40; length += 3) {
                const char* payload = text + align;
                QuarnXtrc_SendPacket(g_writer->portAddress, 0, 7, 3, length, payload, 0, nullptr);
                sent.emplace_back(payload, length);
                // The bytes up to the boundary go first; the padding lets the rest start on one.
                uint32_t first = (16 - align) % 16;
                first = first < length ? first : length;
                // Header and length word take 8 bytes, and padding plus first part must fill up to
                // a multiple of 16. With align 4 and length 30, first is 12 and the padding (8 -
                // 12) % 16 = 12, so 8 + 12 + 12 = 32. The unsigned wrap does no harm, as 2^32 is a
                // multiple of 16.
                uint32_t padding = (8 - first) % 16;
                const uint32_t rest = length - first;
                // Padding that is at least as long as the rest is cut so that the rest fits into
                // the same burst. With align 4 and length 15, first is 12, the rest 3 and the
                // padding 12 - 3 = 9, so 8 + 9 + 15 = 32.
                if (rest > 0 && padding >= rest) {
                    padding -= rest;
                }
                paddings.push_back(padding);
            }
        }
    });
    const auto& records = trace.capture.records();
    ASSERT_EQ(records.size(), sent.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].entityType, 7u);
        EXPECT_EQ(records[i].entityId, 3u);
        EXPECT_TRUE(records[i].prefix.empty());
        EXPECT_EQ(Text(records[i]), sent[i]) << i;
    }
    EXPECT_EQ(trace.capture.malformed(), 0u);
    // The padding of every packet, read back from the length words in the stimulus log.
    std::vector<uint32_t> seen;
    const auto& log = trace.stimulus.log();
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        // Finds the start of each test packet: offset 0x80 and the header word with type 7 and id
        // 3. The word after it is the length word, whose top byte is the padding. Payload words
        // cannot match, as they consist of lower-case letters.
        if (log[i].offset % 256 == 0x80 && log[i].value == 0x03070130u) {
            seen.push_back(log[i + 1].value >> 24);
        }
    }
    EXPECT_EQ(seen, paddings);
}

TEST_F(TracePortTest, ALongFormatGoesThroughAHeapBufferOfItsLengthPlusOne) {
    static uint32_t inUse = 0;
    static uint32_t highBefore = 0;
    static uint32_t highAfter = 0;
    Run([] {
        RegisterTask();
        // Measured after the writer has been registered, so that the difference seen later belongs
        // to the write alone.
        inUse = QuarnHeap_BytesInUse();
        highBefore = quarn_system_heap.high_water;
        QuarnXtrc_Write(&g_writer, 3, "%s", 0, std::string(200, 'x').c_str());
        highAfter = quarn_system_heap.high_water;
        EXPECT_EQ(QuarnHeap_BytesInUse(), inUse); // freed again
    });
    // If an earlier peak already reached this level, the write would not move the high-water mark
    // and the next check would prove nothing.
    ASSERT_LT(highBefore, inUse + 201);
    // 200 characters and the terminating zero make 201 bytes on top of what was in use.
    EXPECT_EQ(highAfter, inUse + 201);
    ASSERT_EQ(trace.capture.records().size(), 1u);
    EXPECT_EQ(Text(trace.capture.records()[0]), std::string(200, 'x'));
}

TEST_F(TracePortTest, RawWritersAndAnOpenPathDecideWhatArrives) {
    static QuarnXtrcWriter* raw = nullptr;
    Run([] {
        SwitchOn();
        (void)QuarnXtrc_Register(&raw, XTRC_ENTITY_RAW, 0);
        QuarnXtrc_Write(&raw, 0, "raw bytes", 9);
        (void)QuarnXtrc_Register(&g_writer, XTRC_ENTITY_TASK, 1);
        // The test switches the STM's ports off through the device itself, behind the back of the
        // switch layer. The writer therefore still sends its line, and the loss happens at the
        // STM, where the model counts it as dropped.
        PmxDevice* stm = nullptr;
        (void)PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_STM, XTRC_DEVICE_VERSION, &stm);
        (void)XtrcOps<XtrcStmOps>(stm).control(stm, XTRC_STM_ENABLE_PORTS, 0, nullptr);
        QuarnXtrc_Write(&g_writer, 3, "lost", 4); // the STM's ports are off
        (void)XtrcOps<XtrcStmOps>(stm).control(stm, XTRC_STM_ENABLE_PORTS, 1, nullptr);
        QuarnXtrc_Write(&g_writer, 3, "kept", 4);
    });
    const auto& records = trace.capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].raw);
    // A raw packet carries no length, so the capture cannot tell the nine bytes from the zeros
    // that fill the burst. Only the first nine are compared.
    EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.begin() + 9), "raw bytes");
    EXPECT_EQ(records[0].payload.size(), 16u); // a whole burst, zero-filled
    EXPECT_EQ(Text(records[1]), "kept");
    EXPECT_GT(trace.dropped(), 0u);
}

TEST_F(TracePortTest, UnregisteringGivesThePortBackAndAReRegisteredCellKeepsOnePort) {
    static uint32_t ports[3];
    Run([] {
        RegisterTask();
        ports[0] = g_writer->portAddress;
        (void)QuarnXtrc_Register(&g_writer, XTRC_ENTITY_TASK, 1); // the same cell again
        // Registering a cell that already holds a writer must not use up another port, so this
        // address has to equal the first one.
        ports[1] = g_writer->portAddress;
        QuarnXtrc_Unregister(&g_writer);
        g_results.push_back(g_writer == nullptr ? 1 : 0);
        (void)QuarnXtrc_Register(&g_writer, XTRC_ENTITY_TASK, 1);
        // The port given back is the one handed out next. If unregistering had kept it, the new
        // writer would get a different address.
        ports[2] = g_writer->portAddress;
    });
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(ports[1], ports[2]);
    EXPECT_EQ(g_results.back(), 1);
}

TEST_F(TracePortTest, InitPortsTakesTheClientsOwnPortsOnce) {
    static uint32_t writerPort = 0;
    Run([] {
        g_results.push_back(QuarnXtrc_InitPorts());
        // The second call answers 0 as well but must not take ports again; otherwise the writer
        // below would come out six ports further on.
        g_results.push_back(QuarnXtrc_InitPorts());
        g_writer = nullptr;
        (void)QuarnXtrc_Register(&g_writer, XTRC_ENTITY_TASK, 1);
        writerPort = g_writer->portAddress;
    });
    // Ports are handed out in order, so the writer's address tells how many were taken before it:
    // 2 + 4 = 6 ports of 256 bytes each.
    EXPECT_EQ(g_results, (std::vector<int>{0, 0}));
    // Two control ports and one for each of the four built-in entities come first.
    EXPECT_EQ(writerPort, codecsim::STIMULUS_SPACE_BASE + 6 * 256);
}

TEST_F(TracePortTest, StmFunnelAndTraceMemoryControllerControls) {
    static uint32_t frequency = 0;
    static std::vector<uint32_t> readOut;
    Run([] {
        SwitchOn();
        PmxDevice* stm = nullptr;
        PmxDevice* funnels = nullptr;
        PmxDevice* tmc = nullptr;
        (void)PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_STM, XTRC_DEVICE_VERSION, &stm);
        (void)PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_FUNNELS, XTRC_DEVICE_VERSION, &funnels);
        (void)PMX_DeviceAttachByNameEx(nullptr, XTRC_DEVICE_TMC, XTRC_DEVICE_VERSION, &tmc);
        const XtrcStmOps& s = XtrcOps<XtrcStmOps>(stm);
        g_results.push_back(s.control(stm, XTRC_STM_SET_FREQUENCY, 19200000, nullptr));
        g_results.push_back(s.control(stm, XTRC_STM_GET_FREQUENCY, 0, &frequency));
        g_results.push_back(s.control(stm, XTRC_STM_SYNC_PERIOD_MODE1, 40, nullptr)); // limited to 27
        g_results.push_back(s.control(stm, XTRC_STM_SYNC, 1, nullptr));
        // Control code 2 is not one the driver knows, so it answers -1.
        g_results.push_back(s.control(stm, 2, 0, nullptr));
        const XtrcFunnelOps& f = XtrcOps<XtrcFunnelOps>(funnels);
        g_results.push_back(f.chainEnabled(funnels, XTRC_CHAIN_BIMC));
        // This chain uses input 1 of funnel 1 and input 1 of funnel 2. Funnel 2 must keep input 0
        // open for the STM, so its enable bits are added to and not replaced.
        g_results.push_back(f.enableChain(funnels, XTRC_CHAIN_BIMC, 1));
        g_results.push_back(f.chainEnabled(funnels, XTRC_CHAIN_BIMC));
        // Funnel 2, input 1, priority 5. Each input has three bits in the priority register, so
        // the value ends up as 5 << 3.
        g_results.push_back(f.setPriority(funnels, 2, 1, 5));
        g_results.push_back(f.chainEnabled(funnels, "port_unknown"));
        const XtrcTmcOps& t = XtrcOps<XtrcTmcOps>(tmc);
        g_results.push_back(t.setMode(tmc, XTRC_TMC_HARDWARE_FIFO));
        // Mode 7 does not exist and answers -1. The sink's mode is checked after the run and must
        // still be the 2 that the call before it set.
        g_results.push_back(t.setMode(tmc, 7));
        g_results.push_back(t.flush(tmc, 1));
        (void)QuarnXtrc_Register(&g_writer, XTRC_ENTITY_TASK, 1);
        QuarnXtrc_Write(&g_writer, 3, "", 0);
        // The vector needs its four words before its data pointer is passed on, because the driver
        // writes through that pointer and cannot make it grow.
        readOut.resize(4);
        g_results.push_back(t.readOut(tmc, 0, readOut.data(), 4));
        // Stops the capture before the last write, so "after" is sent but the number of records
        // stays at 1.
        g_results.push_back(t.disable(tmc));
        QuarnXtrc_Write(&g_writer, 3, "after", 5);
    });
    EXPECT_EQ(g_results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, -1, 0, -1, 0, 0, 0}));
    EXPECT_EQ(frequency, 19200000u);
    // The period asked for was 40 but 27 is the limit, so the register holds 0x1000 | 27 * 4 =
    // 0x106C.
    EXPECT_EQ(trace.stm.sync(), 0x1000u | (27 * 4));
    EXPECT_EQ(trace.stm.control() & 0x4u, 0x4u);
    EXPECT_EQ(trace.funnels[1].control(), 1u << 1);
    EXPECT_EQ(trace.funnels[2].control(), (1u << 0) | (1u << 1));
    EXPECT_EQ(trace.funnels[2].priorities(), 5u << 3);
    EXPECT_EQ(trace.sink.mode(), 2u);
    EXPECT_EQ(trace.buffer.formatter() & 0x40u, 0u); // the flush completed
    // The empty write's first burst, as the buffer framed it: port, offset 0x00, 4 words.
    ASSERT_EQ(readOut.size(), 4u);
    EXPECT_EQ(readOut[0] & 0xFFFF, 0x004u);
    EXPECT_EQ(readOut[1], 0x01010130u);
    EXPECT_FALSE(trace.buffer.capturing());
    EXPECT_EQ(trace.capture.records().size(), 1u); // "after" was not captured
}

} // namespace
