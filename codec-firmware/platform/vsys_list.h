// A small doubly linked list of nodes whose payload follows their three words. The queues are built on
// it. Misuse (a null list or node, a reference node that is not in the list, removing from an empty list
// or a node that is not in it) stops the firmware (source "vsys_list").
#pragma once

#include <cstdint>

struct VsysListNode {
    void* payload; // the bytes right behind the node
    VsysListNode* next;
    VsysListNode* previous;
};

struct VsysList {
    VsysListNode* head;
    VsysListNode* tail;
};

// Predicate of VsysListFind: non-zero for a match.
using VsysListMatch = int (*)(void* argument, const VsysListNode* node);

void VsysListInit(VsysList* list);
[[nodiscard]] int VsysListIsEmpty(const VsysList* list);
[[nodiscard]] VsysListNode* VsysListHead(const VsysList* list);
[[nodiscard]] VsysListNode* VsysListTail(const VsysList* list);
void VsysListAppend(VsysList* list, VsysListNode* node);
// Inserts node before (after) reference, which must be in the list. A null reference inserts at the tail
// (the head); in an empty list only a null reference is allowed.
void VsysListInsertBefore(VsysList* list, VsysListNode* reference, VsysListNode* node);
void VsysListInsertAfter(VsysList* list, VsysListNode* reference, VsysListNode* node);
void VsysListRemove(VsysList* list, VsysListNode* node);
VsysListNode* VsysListPopHead(VsysList* list);
VsysListNode* VsysListPopTail(VsysList* list);
[[nodiscard]] int VsysListContains(const VsysList* list, const VsysListNode* node);
// The first node for which match returns non-zero, or null.
[[nodiscard]] VsysListNode* VsysListFind(const VsysList* list, VsysListMatch match, void* argument);
[[nodiscard]] uint32_t VsysListCount(const VsysList* list);
