// The doubly linked list of the queues.
#include "vsys_list.h"

#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "vsys_list";

#define LIST_CHECK(condition) QUARN_ASSERT(condition, kSource)

// Takes a node out by letting its neighbours point past it. A null neighbour marks an end of the
// list, so head or tail moves instead; for the only node both become null and the list is empty.
// It does not check membership, so callers must have done that.
void Unlink(VsysList* list, VsysListNode* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list->tail = node->previous;
    }
    // The links are cleared last because the steps above still read them.
    node->next = nullptr;
    node->previous = nullptr;
}

// Links node between previous and next (either may be null at an end of the list).
void Link(VsysList* list, VsysListNode* previous, VsysListNode* node, VsysListNode* next) {
    // The two neighbours must be adjacent in the list. With both null the node becomes head and
    // tail at once, which is how the first node enters an empty list.
    node->previous = previous;
    node->next = next;
    if (previous != nullptr) {
        previous->next = node;
    } else {
        list->head = node;
    }
    if (next != nullptr) {
        next->previous = node;
    } else {
        list->tail = node;
    }
}

} // namespace

void VsysListInit(VsysList* list) {
    LIST_CHECK(list != nullptr);
    list->head = nullptr;
    list->tail = nullptr;
}

int VsysListIsEmpty(const VsysList* list) {
    LIST_CHECK(list != nullptr);
    // Testing head is enough: linking and unlinking set head and tail to null only together.
    return list->head == nullptr ? 1 : 0;
}

VsysListNode* VsysListHead(const VsysList* list) {
    LIST_CHECK(list != nullptr);
    return list->head;
}

VsysListNode* VsysListTail(const VsysList* list) {
    LIST_CHECK(list != nullptr);
    return list->tail;
}

void VsysListAppend(VsysList* list, VsysListNode* node) {
    LIST_CHECK(list != nullptr && node != nullptr);
    Link(list, list->tail, node, nullptr);
}

void VsysListInsertBefore(VsysList* list, VsysListNode* reference, VsysListNode* node) {
    LIST_CHECK(list != nullptr && node != nullptr);
    if (reference == nullptr) {
        Link(list, list->tail, node, nullptr);
        return;
    }
    // This check walks the list from the head, so inserting at a reference takes time that grows
    // with its position; the null-reference path skips the walk.
    LIST_CHECK(VsysListContains(list, reference) != 0);
    // When reference is the head, its previous is null and Link moves the head to node.
    Link(list, reference->previous, node, reference);
}

void VsysListInsertAfter(VsysList* list, VsysListNode* reference, VsysListNode* node) {
    LIST_CHECK(list != nullptr && node != nullptr);
    if (reference == nullptr) {
        Link(list, nullptr, node, list->head);
        return;
    }
    LIST_CHECK(VsysListContains(list, reference) != 0);
    Link(list, reference, node, reference->next);
}

void VsysListRemove(VsysList* list, VsysListNode* node) {
    LIST_CHECK(list != nullptr && node != nullptr);
    // Unlink relies on this check: a foreign node with null links would set both head and tail to
    // null and drop every node of this list.
    LIST_CHECK(VsysListContains(list, node) != 0);
    Unlink(list, node);
}

VsysListNode* VsysListPopHead(VsysList* list) {
    LIST_CHECK(list != nullptr && list->head != nullptr);
    VsysListNode* node = list->head;
    Unlink(list, node);
    return node;
}

VsysListNode* VsysListPopTail(VsysList* list) {
    LIST_CHECK(list != nullptr && list->tail != nullptr);
    VsysListNode* node = list->tail;
    Unlink(list, node);
    return node;
}

int VsysListContains(const VsysList* list, const VsysListNode* node) {
    LIST_CHECK(list != nullptr && node != nullptr);
    for (const VsysListNode* each = list->head; each != nullptr; each = each->next) {
        if (each == node) {
            return 1;
        }
    }
    return 0;
}

VsysListNode* VsysListFind(const VsysList* list, VsysListMatch match, void* argument) {
    LIST_CHECK(list != nullptr && match != nullptr);
    for (VsysListNode* each = list->head; each != nullptr; each = each->next) {
        // The walk reads the node's next link after match returns, so match must leave the links
        // alone.
        if (match(argument, each) != 0) {
            return each;
        }
    }
    return nullptr;
}

// The list stores no count, so each call walks all nodes.
uint32_t VsysListCount(const VsysList* list) {
    LIST_CHECK(list != nullptr);
    uint32_t count = 0;
    for (const VsysListNode* each = list->head; each != nullptr; each = each->next) {
        ++count;
    }
    return count;
}
