// Queues on the simulated processor: a full queue that neither queues nor signals, first-in first-out
// order over many rounds, peeked payloads that stay put, variable-size elements whose length is checked
// against the element size, the doubly linked list underneath, and the misuse that stops the firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memheap.h"
#include "quarn_signal.h"
#include "task_log_rig.h"
#include "vsys_list.h"
#include "vsys_queue.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

// The length must come first: the sized insert and the copying pop take the first word of an
// element as its size in bytes, that word included.
struct Element {
    uint32_t length;
    uint32_t value;
    uint8_t bytes[52];
};
// 4 + 4 + 52 bytes without padding. Padding would hold unspecified bytes and make the memcmp of
// whole elements unreliable.
static_assert(sizeof(Element) == 60);

// Every byte after the length depends on the value, so comparing a popped element with a fresh one
// of the same value reveals a partial copy or a mixture of two elements.
Element Make(uint32_t value) {
    Element element{};
    element.length = sizeof(Element);
    element.value = value;
    std::memset(element.bytes, static_cast<int>(value & 0xFF), sizeof element.bytes);
    return element;
}

// Results are collected here in the order of the calls and compared after the run, since the
// lambdas capture nothing. Each queue test clears it first, because it outlives a single test.
std::vector<uint32_t> g_seen;

TEST(VsysQueue, TenNodesTakeTenPushesAndTheEleventhNeitherQueuesNorSignals) {
    TaskLogRig rig;
    g_seen.clear();
    ASSERT_EQ(rig.Run([] {
        SignalEvent* event = nullptr;
        ASSERT_EQ(QuarnSignal_CreateEvent(&event, nullptr), 0);
        vsys_queue queue;
        ASSERT_EQ(vsys_queue_Create(&queue, nullptr, sizeof(Element), 10, event, 0x4), 1);
        for (uint32_t i = 0; i < 10; ++i) {
            const Element element = Make(i);
            g_seen.push_back(static_cast<uint32_t>(vsys_queue_Push(&queue, &element)));
            // Clearing returns the bits that were set until now. As they are gone afterwards, the
            // 0x4 of the next round can only come from the next push.
            g_seen.push_back(QuarnSignal_ClearBits(event, 0xFFFFFFFF)); // set by this push
        }
        const Element extra = Make(10);
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_IsFull(&queue)));
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_Push(&queue, &extra)));
        // The last round of the loop left the event without bits, so 0 here shows that the refused
        // push did not signal. A count still at 10 shows that it did not queue either.
        g_seen.push_back(QuarnSignal_GetBits(event));
        g_seen.push_back(vsys_queue_Count(&queue));
        vsys_queue_Destroy(&queue);
        QuarnSignal_DestroyEvent(&event);
    }),
              RunResult::Idle)
        << rig.Fatal();
    std::vector<uint32_t> expected;
    for (int i = 0; i < 10; ++i) {
        // One pair per accepted push: its result 1 and the signal bits 0x4. The four values
        // appended after the loop are full, refused, no bits and the count of 10.
        expected.insert(expected.end(), {1, 0x4});
    }
    expected.insert(expected.end(), {1, 0, 0, 10});
    EXPECT_EQ(g_seen, expected);
}

TEST(VsysQueue, ElementsLeaveInPushOrderOverManyRoundsAndAnEmptyPopLeavesTheDestination) {
    TaskLogRig rig;
    g_seen.clear();
    ASSERT_EQ(rig.Run([] {
        vsys_queue queue;
        ASSERT_EQ(vsys_queue_Create(&queue, nullptr, sizeof(Element), 3, nullptr, 0x4), 1);
        // Without an event the bits passed in are dropped: 0x4 was given, 0 is stored.
        EXPECT_EQ(queue.signalBits, 0u);
        uint32_t next = 0;
        for (uint32_t round = 0; round < 4; ++round) {
            // Fill unevenly, so that nodes come back to the free list in a new order each round.
            const uint32_t pushes = round % 2 == 0 ? 3 : 2;
            // The rounds push 3, 2, 3 and 2 elements, ten in all with the values 0 to 9. Each
            // round empties the queue again, so three nodes are enough.
            for (uint32_t i = 0; i < pushes; ++i) {
                const Element element = Make(next++);
                (void)vsys_queue_PushNoSignal(&queue, &element);
            }
            Element out = Make(0xEE);
            // The loop ends with a pop from the empty queue. The destination must then still hold
            // the last element popped, which is what the check after the loop compares.
            while (vsys_queue_Pop(&queue, &out) == 1) {
                g_seen.push_back(out.value);
                const Element expected = Make(out.value);
                EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
            }
            EXPECT_EQ(out.value, g_seen.back()); // the empty pop left it alone
        }
        vsys_queue_Destroy(&queue);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(VsysQueue, APeekedPayloadStaysInPlaceUntilItIsPoppedAndFlushEmptiesTheQueue) {
    TaskLogRig rig;
    g_seen.clear();
    ASSERT_EQ(rig.Run([] {
        vsys_queue queue;
        ASSERT_EQ(vsys_queue_Create(&queue, nullptr, sizeof(Element), 4, nullptr, 0), 1);
        void* address = nullptr;
        // Peeking into an empty queue returns 0, the first value expected below.
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_Peek(&queue, &address)));
        for (uint32_t i = 0; i < 2; ++i) {
            const Element element = Make(i + 1);
            (void)vsys_queue_Push(&queue, &element);
        }
        // Keeps the address of the first payload across another push. A consumer may work on an
        // element in place until it removes it, so the new element must not move it.
        ASSERT_EQ(vsys_queue_Peek(&queue, &address), 1);
        const Element more = Make(3);
        (void)vsys_queue_Push(&queue, &more);
        void* again = nullptr;
        (void)vsys_queue_Peek(&queue, &again);
        // Records the value of the first element, 1, if the address did not change, and 0 if it
        // did.
        g_seen.push_back(address == again ? static_cast<const Element*>(address)->value : 0);
        (void)vsys_queue_DropFirst(&queue);
        (void)vsys_queue_Peek(&queue, &again);
        g_seen.push_back(static_cast<const Element*>(again)->value);
        // Elements 2 and 3 are still queued here, so the flush has something to remove before the
        // queue reports that it is empty with a count of 0.
        vsys_queue_Flush(&queue);
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_IsEmpty(&queue)));
        g_seen.push_back(vsys_queue_Count(&queue));
        vsys_queue_Destroy(&queue);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{0, 1, 2, 1, 0}));
}

TEST(VsysQueue, SizedElementsLongerThanTheElementSizeAreRefusedAndPopCopyNeverCopiesMore) {
    TaskLogRig rig;
    g_seen.clear();
    ASSERT_EQ(rig.Run([] {
        // The array is static because 1024 words are 4096 bytes, a lot for a task's stack. It is
        // also exactly as long as the largest length claimed below, so reading that many bytes
        // would stay inside it.
        static uint32_t packet[1024];
        vsys_queue sized;
        // Here 2048 is the upper limit for an element, not its fixed size, and the queue has two
        // nodes.
        ASSERT_EQ(vsys_queue_Create(&sized, vsys_queue_InsertSized, 2048, 2, nullptr, 0), 1);
        packet[0] = 4096; // a host packet of the largest size
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_Push(&sized, packet)));
        g_seen.push_back(vsys_queue_Count(&sized));
        packet[0] = 12;
        packet[1] = 0xABCD;
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_Push(&sized, packet)));
        // Exactly the limit, which is still accepted. With two nodes this second accepted push
        // also needs the node that the refused one had picked up; if it were lost, the push would
        // return 0.
        packet[0] = 2048;
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_Push(&sized, packet)));
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_IsFull(&sized))); // the refused node came back
        static uint32_t out[1024];
        // A marker in the first word behind the 12 bytes of the element. The copy fills out[0] to
        // out[2], so the marker must survive.
        out[3] = 0x5555;
        (void)vsys_queue_PopCopy(&sized, out);
        g_seen.push_back(out[1]);
        g_seen.push_back(out[3]); // 12 bytes copied, no more
        vsys_queue_Destroy(&sized);

        // A fixed-size queue whose element claims more than it holds.
        vsys_queue fixed;
        ASSERT_EQ(vsys_queue_Create(&fixed, nullptr, 16, 1, nullptr, 0), 1);
        // The first word claims 4096 bytes, but the queue was created for 16 and without the sized
        // insert, so the push does not check the claim. The copying pop has to limit itself to the
        // element size: out[3] receives 3 and the marker in out[4] stays.
        const uint32_t claim[4] = {4096, 1, 2, 3};
        (void)vsys_queue_Push(&fixed, claim);
        out[4] = 0x7777;
        (void)vsys_queue_PopCopy(&fixed, out);
        g_seen.push_back(out[3]);
        g_seen.push_back(out[4]);
        vsys_queue_Destroy(&fixed);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{0, 0, 1, 1, 1, 0xABCD, 0x5555, 3, 0x7777}));
    EXPECT_TRUE(rig.Logged("element of 4096 bytes refused: the queue holds at most 2048"));
}

TEST(VsysQueue, ACreationThatFailsKeepsNothing) {
    TaskLogRig rig;
    static uint32_t before = 0;
    static uint32_t after = 0;
    g_seen.clear();
    ASSERT_EQ(rig.Run([] {
        before = QuarnHeap_BytesInUse();
        vsys_queue queue;
        // A queue without nodes is refused. The second attempt asks for 0x10000000 * 64 = 2^34
        // bytes of payload, a product that wraps to 0 in 32 bits, so a size calculated that way
        // would look tiny instead of impossible.
        g_seen.push_back(static_cast<uint32_t>(vsys_queue_Create(&queue, nullptr, 60, 0, nullptr, 0)));
        g_seen.push_back(
            static_cast<uint32_t>(vsys_queue_Create(&queue, nullptr, 0x10000000, 64, nullptr, 0)));
        after = QuarnHeap_BytesInUse();
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(after, before);
}

// The list, with payload-free nodes.
VsysListNode g_nodes[4];
// Turns the list into positions within g_nodes by pointer subtraction, so it is valid only for
// lists whose nodes all come from that array. It follows the next pointers alone; the backward
// links are covered by the tail operations in the test.
std::vector<uint32_t> Order(const VsysList& list) {
    std::vector<uint32_t> order;
    for (const VsysListNode* node = list.head; node != nullptr; node = node->next) {
        order.push_back(static_cast<uint32_t>(node - g_nodes));
    }
    return order;
}

TEST(VsysList, InsertsRemovesFindsAndCountsInBothDirections) {
    TaskLogRig rig;
    static std::vector<std::vector<uint32_t>> orders;
    orders.clear();
    ASSERT_EQ(rig.Run([] {
        VsysList list;
        VsysListInit(&list);
        VsysListInsertAfter(&list, nullptr, &g_nodes[1]); // a null reference is allowed when empty
        VsysListAppend(&list, &g_nodes[3]);
        VsysListInsertBefore(&list, &g_nodes[3], &g_nodes[2]);
        // In a list that has nodes, inserting after null means in front of the head. The steps
        // give 1, then 1 3, then 1 2 3, and now 0 1 2 3.
        VsysListInsertAfter(&list, nullptr, &g_nodes[0]);
        orders.push_back(Order(list));
        VsysListRemove(&list, &g_nodes[2]);
        // The values of a braced list are evaluated from left to right, so both pops happen before
        // the count. From 0 1 3 the tail 3 and the head 0 leave, and node 1 remains as the only
        // one.
        orders.push_back({static_cast<uint32_t>(VsysListPopTail(&list) - g_nodes),
                          static_cast<uint32_t>(VsysListPopHead(&list) - g_nodes), VsysListCount(&list),
                          static_cast<uint32_t>(VsysListContains(&list, &g_nodes[1])),
                          static_cast<uint32_t>(VsysListContains(&list, &g_nodes[0]))});
        // The mirror image of inserting after null: inserting before null appends at the tail. The
        // list becomes 1 3, so the search and the tail both give node 3.
        VsysListInsertBefore(&list, nullptr, &g_nodes[3]);
        // The search hands the callback the wanted pointer and each node in turn; a result other
        // than 0 marks the match.
        const VsysListNode* found = VsysListFind(
            &list, [](void* wanted, const VsysListNode* node) { return node == wanted ? 1 : 0; },
            &g_nodes[3]);
        orders.push_back(
            {static_cast<uint32_t>(found - g_nodes), static_cast<uint32_t>(VsysListTail(&list) - g_nodes)});
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(orders, (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}, {3, 0, 1, 1, 0}, {3, 3}}));
}

// Unlike the cases for the buffer pools, these name the source that the stop reports, because
// queue and list misuse is caught in different modules. The unnamed namespace keeps the two types
// of the same name apart.
struct FatalCase {
    const char* name;
    void (*provoke)();
    const char* source;
};
void PrintTo(const FatalCase& c, std::ostream* out) {
    *out << c.name;
}

class QueueFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(QueueFatal, StopsTheFirmware) {
    TaskLogRig rig;
    // Carries the function of the current case to a lambda that captures nothing. It has to be
    // assigned anew for every case, as a static is initialised only once.
    static void (*provoke)() = nullptr;
    provoke = GetParam().provoke;
    EXPECT_EQ(rig.Run([] { provoke(); }), RunResult::Halted);
    EXPECT_EQ(rig.FatalSource(), GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, QueueFatal,
    ::testing::Values(FatalCase{"DroppingFromAnEmptyQueue",
                                [] {
                                    // The queue is valid and has two nodes but no element. The
                                    // stop for this misuse reports "priority_queue" as its source,
                                    // not "vsys_queue" as the null element below does.
                                    static vsys_queue queue;
                                    (void)vsys_queue_Create(&queue, nullptr, 8, 2, nullptr, 0);
                                    (void)vsys_queue_DropFirst(&queue);
                                },
                                "priority_queue"},
                      FatalCase{"InsertingANullElement",
                                [] {
                                    // Created with the sized insert, which takes the length from
                                    // the element itself and so cannot work with a null pointer.
                                    static vsys_queue queue;
                                    (void)vsys_queue_Create(&queue, vsys_queue_InsertSized, 8, 2, nullptr, 0);
                                    (void)vsys_queue_Push(&queue, nullptr);
                                },
                                "vsys_queue"},
                      FatalCase{"RemovingANodeThatIsNotInTheList",
                                [] {
                                    VsysList list;
                                    VsysListInit(&list);
                                    // The list is not empty, so the stop comes from the removed
                                    // node not being a member and not from the list having no
                                    // nodes.
                                    VsysListAppend(&list, &g_nodes[0]);
                                    VsysListRemove(&list, &g_nodes[1]);
                                },
                                "vsys_list"},
                      FatalCase{"InsertingRelativeToANodeInAnEmptyList",
                                [] {
                                    VsysList list;
                                    VsysListInit(&list);
                                    // On an empty list only a null reference is accepted, as the
                                    // list test above uses it. A real node cannot be a member of
                                    // an empty list, so naming one stops the firmware.
                                    VsysListInsertAfter(&list, &g_nodes[0], &g_nodes[1]);
                                },
                                "vsys_list"},
                      FatalCase{"PoppingAnEmptyList",
                                [] {
                                    VsysList list;
                                    VsysListInit(&list);
                                    (void)VsysListPopHead(&list);
                                },
                                "vsys_list"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

} // namespace
