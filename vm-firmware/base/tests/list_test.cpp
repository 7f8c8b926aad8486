// The intrusive list: insertion, walks, removal and the validity checks on the head.
#include <gtest/gtest.h>

#include <vector>

#include "Library/BaseLib.h"
#include "assertions_released_fixture.h"
#include "machine.h"

namespace {

class ListTest : public AssertionsReleasedFixture {};

// Link is deliberately usable away from the start of the record: BASE_CR subtracts its offset to
// get from a node back to its Record.
struct Record {
    UINT32 Signature;
    ListLink Link;
    int Value;
};

// The list is circular, so the walk ends on coming back to Head. On an empty list the first node
// is Head itself and the result is empty.
std::vector<int> Walk(const ListLink* Head) {
    std::vector<int> Values;
    for (ListLink* Node = ListFirstNode(Head); !ListIsNull(Head, Node); Node = ListNextNode(Head, Node)) {
        Values.push_back(BASE_CR(Node, Record, Link)->Value);
    }
    return Values;
}

TEST_F(ListTest, InsertWalkRemove) {
    ListLink Head;
    EXPECT_EQ(ListHeadInit(&Head), &Head);
    EXPECT_TRUE(IsListEmpty(&Head));
    EXPECT_EQ(ListFirstNode(&Head), &Head);

    // Only the first record has a signature; the other two are still found, as BASE_CR does not
    // check it.
    Record Records[3] = {{SIGNATURE_32('R', 'E', 'C', 'D'), {}, 1}, {0, {}, 2}, {0, {}, 3}};
    for (Record& R : Records) {
        EXPECT_EQ(ListInsertTail(&Head, &R.Link), &Head);
    }
    EXPECT_FALSE(IsListEmpty(&Head));
    EXPECT_EQ(Walk(&Head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Head.BackLink, &Records[2].Link);

    // Removing returns the follower and leaves the removed entry's own links alone.
    EXPECT_EQ(ListRemoveEntry(&Records[1].Link), &Records[2].Link);
    EXPECT_EQ(Records[1].Link.ForwardLink, &Records[2].Link);
    EXPECT_EQ(Walk(&Head), (std::vector<int>{1, 3}));
    EXPECT_EQ(Records[2].Link.BackLink, &Records[0].Link);

    ListRemoveEntry(&Records[0].Link);
    // The last entry's follower is the head, and removing it leaves the head linked to itself in
    // both directions, which is the empty state.
    EXPECT_EQ(ListRemoveEntry(&Records[2].Link), &Head);
    EXPECT_TRUE(IsListEmpty(&Head));
    EXPECT_EQ(Head.ForwardLink, &Head);
    EXPECT_EQ(Head.BackLink, &Head);
    EXPECT_EQ(Assertions(), 0u);
}

// The hook releases each failed assertion, so the test can also check what the functions return
// afterwards.
TEST_F(ListTest, ValidityChecksAreAssertions) {
    ListLink Head;
    ListHeadInit(&Head);
    // An empty head is its own only node, so removing it is refused.
    ListRemoveEntry(&Head);
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("!IsListEmpty (Entry)"), std::string::npos) << Output();
    EXPECT_EQ(Head.ForwardLink, &Head) << "an empty head is left as it was";

    // With no forward link the list is reported as empty, and so is a null list further down.
    ListLink Broken = {nullptr, &Head};
    EXPECT_TRUE(IsListEmpty(&Broken));
    // The expected text shows NULL as ((void *) 0) because the macro is expanded before the
    // expression is turned into a string.
    EXPECT_NE(Output().find("List->ForwardLink != ((void *) 0)"), std::string::npos) << Output();
    Broken = {&Head, nullptr};
    IsListEmpty(&Broken);
    EXPECT_NE(Output().find("List->BackLink != ((void *) 0)"), std::string::npos) << Output();
    EXPECT_TRUE(IsListEmpty(nullptr));
    EXPECT_NE(Output().find("List != ((void *) 0)"), std::string::npos) << Output();
    EXPECT_EQ(ListHeadInit(nullptr), nullptr);
    EXPECT_NE(Output().find("ListHead != ((void *) 0)"), std::string::npos) << Output();

    // A broken head is not written through.
    Record Entry{};
    Broken = {&Head, nullptr};
    // Appending has to go through the head's BackLink, which is null here, so the call must return
    // the head without touching it or the entry.
    EXPECT_EQ(ListInsertTail(&Broken, &Entry.Link), &Broken);
    EXPECT_EQ(Broken.BackLink, nullptr);
}

// The checks look at the head only, so a long list costs nothing extra per operation.
TEST_F(ListTest, LengthIsNotLimited) {
    ListLink Head;
    ListHeadInit(&Head);
    // Sized up front because the links point into the elements; growing the vector later would
    // move them and leave the links dangling.
    std::vector<Record> Records(100000);
    for (Record& R : Records) {
        ListInsertTail(&Head, &R.Link);
    }
    size_t Count = 0;
    for (ListLink* Node = ListFirstNode(&Head); !ListIsNull(&Head, Node); Node = ListNextNode(&Head, Node)) {
        Count++;
    }
    EXPECT_EQ(Count, Records.size());
    EXPECT_EQ(Assertions(), 0u);
}

} // namespace
