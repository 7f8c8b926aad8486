// The host-parsed command layer on the simulated processor: routing by domain bits and session id,
// session creation and its replies, completions delivered in sequence order, sync and fence objects,
// decode statistics, copy data and the system cache, with the host's addresses and identifiers checked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dx_commands.h"
#include "dx_context.h"
#include "dx_layer_rig.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

constexpr uint32_t kWindow = 0x40000000u;
constexpr uint32_t kFence = kWindow + 0x80000;
constexpr uint32_t kExtra = kWindow + 0x80010;
constexpr uint32_t kStats = kWindow + 0x80040;
constexpr uint32_t kCopySource = kWindow + 0x81000;
constexpr uint32_t kCopyDestination = kWindow + 0x82000;

// What the recording test session saw.
struct Recorder {
    std::vector<uint32_t> created;   // session ids given to the initialiser
    std::vector<uint32_t> pictures;  // session ids of decode pictures
    std::vector<uint32_t> destroyed; // session ids destroyed
    std::vector<uint32_t> staged;    // sequence numbers of SP-stage steps
    std::vector<uint32_t> attempts;  // word 3 of every picture packet the session was handed
    uint32_t noRoom = 0;             // how many more attempts find no room
};
Recorder g_recorder;
uint32_t g_objects[DX_MAX_SESSIONS];

// A picture takes its sequence number once it has room and completes in the SP stage.
DxCommandResult RecordPicture(DxContext* context, const uint32_t* packet) {
    g_recorder.attempts.push_back(packet[3]);
    if (g_recorder.noRoom > 0) {
        --g_recorder.noRoom;
        return DxCommandResult::NoRoom;
    }
    g_recorder.pictures.push_back(packet[2]);
    const DxStageTask task{packet[2], dx_TakeSequence(context), 1};
    (void)vsys_queue_Push(&context->spStageQueue, &task);
    return DxCommandResult::Done;
}

void RecordStage(DxContext* context, const DxStageTask* task) {
    g_recorder.staged.push_back(task->sequence);
    const uint32_t done[7] = {28, DX_MSG_PICTURE_DONE, task->sessionId, 0, 0, 5, 0};
    uint32_t completion[9];
    (void)dx_QueueToReorder(context, dx_BuildCompletion(completion, task->sequence, done, 7));
}

uint32_t RecordDestroy(void* object) {
    g_recorder.destroyed.push_back(*static_cast<uint32_t*>(object));
    return 0;
}

// Set buffers is refused for want of room, set property accepted.
uint32_t RefuseBuffers(void*, const uint32_t*) {
    return 0x1009;
}
uint32_t AcceptProperty(void*, const uint32_t*) {
    return 0;
}

constexpr DxSessionOps kRecordingOps = {nullptr, RecordPicture, RefuseBuffers, AcceptProperty,
                                        nullptr, RecordStage,   RecordDestroy, nullptr};

uint32_t RecordCreate(DxSessionRecord* record, uint32_t sessionId, uint32_t, uint32_t) {
    g_recorder.created.push_back(sessionId);
    g_objects[sessionId] = sessionId;
    record->object = &g_objects[sessionId];
    record->operations = &kRecordingOps;
    return 0;
}

constexpr DxCodecInitialisers kRecordingInitialisers = {
    RecordCreate, RecordCreate, nullptr, RecordCreate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The rig's context, with the recording sessions.
struct Layer : dxtest::DxLayerRig {
    void Open() { ASSERT_TRUE(DxLayerRig::Open(&kRecordingInitialisers)); }
    void Settle() { EXPECT_TRUE(DxLayerRig::Settle()) << "the layer's tasks never settled"; }
};

// Runs body on an open layer inside a firmware task and lets the layer settle; fails the test when the
// firmware stopped.
void RunOnLayer(TaskLogRig& rig, void (*body)(Layer& layer)) {
    static void (*current)(Layer & layer);
    current = body;
    ASSERT_EQ(rig.Run([] {
        Layer layer;
        layer.Open();
        current(layer);
        layer.Settle();
    }),
              RunResult::Idle)
        << rig.Fatal();
}

std::vector<uint32_t> SessionInit(uint32_t id, uint32_t domain, uint32_t codec) {
    return {20, DX_CMD_SESSION_INIT, id, domain, codec};
}

std::vector<uint32_t> Types(const std::vector<std::vector<uint32_t>>& messages) {
    std::vector<uint32_t> types;
    for (const auto& message : messages) {
        types.push_back(message[1]);
    }
    return types;
}

TEST(DxReorder, CompletionsMadeAsOneTwoZeroReachTheHostAsZeroOneTwo) {
    TaskLogRig rig;
    RunOnLayer(rig, [](Layer& layer) {
        for (uint32_t sequence : {1u, 2u, 0u}) {
            const uint32_t message[6] = {24, DX_MSG_SESSION_INIT_DONE, sequence, 0, 0, 0};
            uint32_t completion[8];
            ASSERT_EQ(dx_QueueToReorder(layer.context, dx_BuildCompletion(completion, sequence, message, 6)),
                      1);
        }
        layer.Settle();
    });
    std::vector<uint32_t> order;
    for (const auto& message : rig.Messages()) {
        order.push_back(message[2]);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(DxReorder, ANumberLostToAFullReverseQueueIsPassedOverAndLaterOnesFlow) {
    TaskLogRig rig;
    RunOnLayer(rig, [](Layer& layer) {
        auto complete = [&](uint32_t sequence) {
            const uint32_t message[4] = {16, DX_MSG_SESSION_END_DONE, sequence, 0x1004};
            uint32_t completion[6];
            return dx_QueueToReorder(layer.context, dx_BuildCompletion(completion, sequence, message, 4));
        };
        // 128 completions wait for number 0, which then finds the queue full.
        for (uint32_t sequence = 1; sequence <= 128; ++sequence) {
            ASSERT_EQ(complete(sequence), 1);
        }
        EXPECT_EQ(complete(0), 0);
        layer.Settle();
        EXPECT_EQ(complete(129), 1);
        layer.Settle();
    });
    std::vector<uint32_t> order;
    for (const auto& message : rig.Messages()) {
        order.push_back(message[2]);
    }
    std::vector<uint32_t> expected;
    for (uint32_t sequence = 1; sequence <= 129; ++sequence) {
        expected.push_back(sequence);
    }
    EXPECT_EQ(order, expected);
}

TEST(DxForward, APictureWithoutRoomStaysAtTheHeadAndResumesWithItsOwnPacket) {
    TaskLogRig rig;
    g_recorder = {};
    g_recorder.noRoom = 2;
    RunOnLayer(rig, [](Layer& layer) {
        layer.Send(SessionInit(4, 0x102, DX_CODEC_H264));
        layer.Send({16, DX_CMD_DECODE_PICTURE, 4, 0xA1});
        layer.Send({16, DX_CMD_DECODE_PICTURE, 4, 0xB2});
        layer.Send({12, DX_CMD_SESSION_END, 4});
        layer.Settle(); // one attempt: no room, nothing behind it runs
        EXPECT_EQ(g_recorder.attempts, (std::vector<uint32_t>{0xA1}));
        EXPECT_TRUE(g_recorder.destroyed.empty());
        dx_StageFreedRoom(layer.context); // still no room: the same packet again
        layer.Settle();
        dx_StageFreedRoom(layer.context);
        layer.Settle();
    });
    EXPECT_EQ(g_recorder.attempts, (std::vector<uint32_t>{0xA1, 0xA1, 0xA1, 0xB2}));
    EXPECT_EQ(g_recorder.destroyed, (std::vector<uint32_t>{4}));
    EXPECT_EQ(Types(rig.Messages()), (std::vector<uint32_t>{0x20006, 0x121001, 0x121001, 0x20007}));
}

// An encoder flush whose answers find the reverse queue full the first time it is tried.
DxCommandResult RecordFlush(DxContext* context, const uint32_t* packet) {
    g_recorder.attempts.push_back(packet[1]);
    if (g_recorder.noRoom > 0) {
        --g_recorder.noRoom;
        dx_WaitForReverseRoom(context);
        return DxCommandResult::NoRoom;
    }
    return DxCommandResult::Done;
}

constexpr DxCodecInitialisers kEncoderFlushInitialisers = {
    nullptr, nullptr, nullptr, RecordCreate, nullptr, RecordFlush, nullptr, nullptr, nullptr, nullptr};

TEST(DxForward, ACommandWaitingForReverseRoomIsTriedAgainOnceTheReverseTaskDelivers) {
    TaskLogRig rig;
    g_recorder = {};
    g_recorder.noRoom = 1;
    ASSERT_EQ(rig.Run([] {
        dxtest::DxLayerRig layer;
        ASSERT_TRUE(layer.Open(&kEncoderFlushInitialisers));
        layer.Send(SessionInit(4, 0x101, DX_CODEC_H264)); // its reply is delivered by the reverse task
        layer.Send({12, DX_CMD_ENCODER_FLUSH, 4});
        EXPECT_TRUE(layer.Settle());
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(g_recorder.attempts, (std::vector<uint32_t>{DX_CMD_ENCODER_FLUSH, DX_CMD_ENCODER_FLUSH}));
}

TEST(DxSessions, InitialisationRepliesAndRefusals) {
    TaskLogRig rig;
    g_recorder = {};
    RunOnLayer(rig, [](Layer& layer) {
        layer.Send(SessionInit(3, 0x102, DX_CODEC_VP9));    // created, tag "vp9d"
        layer.Send(SessionInit(3, 0x102, DX_CODEC_H264));   // in use: 0x1004, the old session stays
        layer.Send(SessionInit(300, 0x102, DX_CODEC_H264)); // past the records: 0x1004
        layer.Send(SessionInit(4, 0x102, 0x77));            // no decoder has it: dropped, no number taken
        layer.Send(SessionInit(5, 0x102, DX_CODEC_H265));   // not built: unsupported
        layer.Send(SessionInit(6, 0x100, DX_CODEC_H264));   // neither kind: refused
        layer.Send(SessionInit(7, 0x002, DX_CODEC_H264));   // no routing bit: dropped
        layer.Send(SessionInit(8, 0x101, DX_CODEC_H264));   // encoder
        layer.Settle();
        EXPECT_EQ(layer.context->sessions[3].tagIndex, 6);
        EXPECT_EQ(layer.context->sessions[3].object, &g_objects[3]);
        EXPECT_EQ(layer.context->sessions[8].tagIndex, 11);
        EXPECT_EQ(layer.context->sessions[8].kind, DxSessionKind::Encoder);
    });
    EXPECT_EQ(g_recorder.created, (std::vector<uint32_t>{3, 8}));
    std::vector<std::vector<uint32_t>> replies;
    for (const auto& message : rig.Messages()) {
        replies.push_back({message[1], message[2], message[3]});
    }
    const std::vector<std::vector<uint32_t>> expected = {{0x20006, 3, 0},        {0x20006, 3, 0x1004},
                                                         {0x20006, 300, 0x1004}, {0x20006, 5, 0x6},
                                                         {0x20006, 6, 0x1009},   {0x20006, 8, 0}};
    EXPECT_EQ(replies, expected);
}

TEST(DxSessions, SessionEndFollowsThePictureAndDestroysOnlyThen) {
    TaskLogRig rig;
    g_recorder = {};
    RunOnLayer(rig, [](Layer& layer) {
        layer.Send(SessionInit(9, 0x102, DX_CODEC_H264));
        layer.Send({16, DX_CMD_DECODE_PICTURE, 9, 0});
        layer.Send({12, DX_CMD_ENCODE_PICTURE, 9}); // an encoder command for a decoder session: dropped
        layer.Send({12, DX_CMD_SESSION_END, 9});
        // The record still has its object until the end is delivered.
        layer.Send({16, DX_CMD_DECODE_PICTURE, 9, 0});
        dx_ForwardRound(layer.context);
        EXPECT_TRUE(g_recorder.destroyed.empty());
        layer.Settle();
        layer.Send({12, DX_CMD_SESSION_END, 9}); // now unknown: routing drops it
        dx_QueueCommand(layer.context, std::vector<uint32_t>{12, DX_CMD_SESSION_END, 9}.data());
        layer.Send({16, DX_CMD_DECODE_PICTURE, 256, 0}); // past the records: dropped
        layer.Settle();
        EXPECT_EQ(layer.context->sessions[9].object, nullptr);
    });
    EXPECT_EQ(g_recorder.pictures, (std::vector<uint32_t>{9, 9}));
    EXPECT_EQ(g_recorder.destroyed, (std::vector<uint32_t>{9}));
    const auto messages = rig.Messages();
    // Init, picture done, end done, the second picture's done after it (its number came later), end 0x1004.
    EXPECT_EQ(Types(messages), (std::vector<uint32_t>{0x20006, 0x121001, 0x20007, 0x121001, 0x20007}));
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[2][3], 0u);
    EXPECT_EQ(messages[4][3], 0x1004u);
}

TEST(DxSessions, ARefusedSetBuffersIsASessionErrorEventInOrder) {
    TaskLogRig rig;
    g_recorder = {};
    RunOnLayer(rig, [](Layer& layer) {
        layer.Send(SessionInit(6, 0x102, DX_CODEC_H264));
        layer.Send({16, DX_CMD_DECODE_PICTURE, 6, 0});
        layer.Send({32, DX_CMD_SESSION_SET_BUFFERS, 6, 2, 0x1000, 0, 0, 0});
        layer.Send({16, DX_CMD_SESSION_SET_PROPERTY, 6, 0});
        layer.Settle();
    });
    const auto messages = rig.Messages();
    EXPECT_EQ(Types(messages), (std::vector<uint32_t>{0x20006, 0x121001, 0x21001}));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], (std::vector<uint32_t>{28, 0x21001, 6, 2, 0x1009, 0x11002, 0}));
}

TEST(DxSync, AFenceCompletionWritesTheObjectRaisesTheInterruptAndSendsNothing) {
    TaskLogRig rig;
    RunOnLayer(rig, [](Layer& layer) {
        layer.Send({36, DX_CMD_FENCE_COMPLETE, 3, 0x55, 0x66, kExtra, 0x77, kFence, 0x100});
        layer.Send({36, DX_CMD_FENCE_COMPLETE, 3, 0x55, 0x66, kExtra, 0x77, 0, 0x100}); // null: dropped
        layer.Send(
            {36, DX_CMD_FENCE_COMPLETE, 3, 0x55, 0x66, kExtra, 0x77, 0x1000, 0x100}); // outside: dropped
        layer.Send({36, DX_CMD_FENCE_COMPLETE, 3, 0x55, 0x66, kExtra, 0x77, kFence + 2, 0x100}); // unaligned
        layer.Send({20, DX_CMD_FENCE_PENDING, 0x99, kFence, 0x100});
        layer.Settle();
    });
    EXPECT_EQ(rig.machine().read32(kFence), 0x55u);
    EXPECT_EQ(rig.machine().read32(kFence + 4), 0x99u);
    EXPECT_EQ(rig.machine().read32(kFence + 8), 0x77u);
    EXPECT_EQ(rig.machine().read32(kExtra), 0x66u);
    EXPECT_EQ(rig.peer().host_interrupts(), 1u);
    EXPECT_TRUE(rig.Messages().empty());
}

TEST(DxSync, ObjectsOverTheHostInterfaceLayoutAreRefused) {
    // Where the host lays out its queue table, headers, queues and failure-reason buffer, a sync object or
    // an extra write would overwrite them; each placement is refused and the queues keep working.
    struct Case {
        const char* name;
        uint32_t offset; // from the window's base
    };
    const Case cases[] = {{"queue table", 0x0},
                          {"queue headers", 0x60},
                          {"failure-reason buffer", 0x1000 + 0x40},
                          {"command queue", 0x4000 + 0x10},
                          {"past the failure-reason buffer, a free place", 0x3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskLogRig rig;
        static uint32_t target;
        target = kWindow + c.offset;
        const uint32_t before[3] = {rig.machine().read32(target), rig.machine().read32(target + 4),
                                    rig.machine().read32(target + 8)};
        RunOnLayer(rig, [](Layer& layer) {
            layer.Send({24, DX_CMD_SET_SYNC_OBJECT, 0x2000101, 0x7f000000, 0xc0000023, target});
            layer.Send({28, DX_CMD_SYNC_COMPLETE, 3, 0x55, 0x66, target, 0x77});
            layer.Send(SessionInit(1, 0x102, DX_CODEC_H264));
            layer.Settle();
        });
        // At the free place the extra value is written first, then the fence value over it, then the id.
        const bool free = c.offset == 0x3000;
        EXPECT_EQ(rig.machine().read32(target), free ? 0x55u : before[0]) << c.name;
        EXPECT_EQ(rig.machine().read32(target + 4), before[1]) << c.name;
        EXPECT_EQ(rig.machine().read32(target + 8), free ? 0x77u : before[2]) << c.name;
        EXPECT_EQ(Types(rig.Messages()), (std::vector<uint32_t>{0x20006})) << c.name;
    }
}

TEST(DxStatistics, TheHostsStatusThreeSurvivesAFirmwareError) {
    struct Case {
        uint32_t host;
        uint32_t concealed;
        uint32_t error;
        uint32_t merged;
    };
    const Case cases[] = {{3, 0, 1, 3}, {4, 0, 1, 2}, {4, 7, 0, 4}, {0, 7, 0, 1}, {9, 0, 0, 0}};
    for (const Case& c : cases) {
        TaskLogRig rig;
        rig.machine().write32(kStats, c.host);
        static Case current;
        current = c;
        RunOnLayer(rig, [](Layer& layer) {
            layer.Send(SessionInit(2, 0x102, DX_CODEC_H264));
            layer.Settle();
            layer.context->sessions[2].concealedMbs = current.concealed;
            layer.context->sessions[2].errorIndication = current.error;
            layer.Send({20, DX_CMD_DECODE_STATISTICS, 2, 0, kStats});
            layer.Send({20, DX_CMD_DECODE_STATISTICS, 2, 0, 0}); // null buffer: dropped
            layer.Settle();
        });
        EXPECT_EQ(rig.machine().read32(kStats), c.merged) << c.host << " " << c.error;
        EXPECT_EQ(rig.machine().read32(kStats + 8), c.concealed);
        EXPECT_EQ(Types(rig.Messages()), (std::vector<uint32_t>{0x20006, 0x121005}));
    }
}

TEST(DxSystem, CopyDataChecksLengthAndWindowAndSetResourcePostsOneSizeEvent) {
    TaskLogRig rig;
    rig.machine().write32(kCopySource, 0xABCD1234);
    RunOnLayer(rig, [](Layer& layer) {
        auto copy = [&](uint32_t source, uint32_t capacity, uint32_t length) {
            std::vector<uint32_t> packet(16, 0);
            packet[0] = 64;
            packet[1] = DX_CMD_COPY_DATA;
            packet[2] = source;
            packet[3] = kCopyDestination;
            packet[7] = capacity;
            packet[8] = length;
            layer.Send(packet);
        };
        copy(kCopySource, 4, 8);                                 // longer than the destination: 4
        copy(0xFFFFFFFC, 16, 8);                                 // outside the window and wrapping: 4
        copy(kCopySource, 16, 4);                                // copied: 0
        layer.Send({28, DX_CMD_SET_RESOURCE, 1, 2, 2, 0, 0});    // size 28 for a count of 2: event 0xd
        layer.Send({20, DX_CMD_SET_RESOURCE, 1, 2, 0x20000000}); // 20 + 8 x 2^29 wraps to 20 in 32 bits
        layer.Settle();
    });
    EXPECT_EQ(rig.machine().read32(kCopyDestination), 0xABCD1234u);
    // The size events are posted at once, the copy replies in order through the reverse queue.
    std::vector<std::vector<uint32_t>> seen;
    for (const auto& message : rig.Messages()) {
        seen.push_back(message[1] == 0x120001 ? std::vector<uint32_t>{message[1], message[2]}
                                              : std::vector<uint32_t>{message[1], message[3], message[4]});
    }
    const std::vector<std::vector<uint32_t>> expected = {
        {0x21001, 1, 0xd}, {0x21001, 1, 0xd}, {0x120001, 4}, {0x120001, 4}, {0x120001, 0}};
    EXPECT_EQ(seen, expected);
}

TEST(DxQueueing, WithoutTwoContextRoutingInitialisationIsQueuedAndStillReplied) {
    TaskLogRig rig;
    g_recorder = {};
    RunOnLayer(rig, [](Layer& layer) {
        const std::vector<uint32_t> init = SessionInit(1, 0x102, DX_CODEC_H264);
        EXPECT_EQ(dx_QueueCommand(layer.context, init.data()), 1);
        EXPECT_TRUE(g_recorder.created.empty());
        layer.Settle();
    });
    EXPECT_EQ(g_recorder.created, (std::vector<uint32_t>{1}));
    EXPECT_EQ(Types(rig.Messages()), (std::vector<uint32_t>{0x20006}));
}

} // namespace
