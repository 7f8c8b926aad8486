// The intrusive doubly linked list. Each operation checks only the head it is given, so list length is
// not limited by the checks.
#include "BaseDebug.h"
#include "Library/BaseLib.h"

// clang-format off
// The assertion texts are the system's own; keep their spelling.
BOOLEAN EFIAPI InternalBaseLibIsListValid(IN CONST ListLink* List) {
    ASSERT(List != ((void *) 0));
    if (List == NULL) {
        return FALSE;
    }
    ASSERT(List->ForwardLink != ((void *) 0));
    ASSERT(List->BackLink != ((void *) 0));
    return List->ForwardLink != NULL && List->BackLink != NULL ? TRUE : FALSE;
}

ListLink* EFIAPI ListHeadInit(IN OUT ListLink* ListHead) {
    ASSERT(ListHead != ((void *) 0));
    // clang-format on
    if (ListHead == NULL) {
        return NULL;
    }
    ListHead->ForwardLink = ListHead;
    ListHead->BackLink = ListHead;
    return ListHead;
}

ListLink* EFIAPI ListInsertTail(IN OUT ListLink* ListHead, IN OUT ListLink* Entry) {
    ASSERT(Entry != NULL);
    if (!InternalBaseLibIsListValid(ListHead) || Entry == NULL) {
        return ListHead;
    }
    Entry->ForwardLink = ListHead;
    Entry->BackLink = ListHead->BackLink;
    Entry->BackLink->ForwardLink = Entry;
    ListHead->BackLink = Entry;
    return ListHead;
}

ListLink* EFIAPI ListFirstNode(IN CONST ListLink* List) {
    if (!InternalBaseLibIsListValid(List)) {
        return const_cast<ListLink*>(List);
    }
    return List->ForwardLink;
}

ListLink* EFIAPI ListNextNode(IN CONST ListLink* List, IN CONST ListLink* Node) {
    InternalBaseLibIsListValid(List);
    ASSERT(Node != NULL);
    if (Node == NULL) {
        return const_cast<ListLink*>(List);
    }
    return Node->ForwardLink;
}

BOOLEAN EFIAPI IsListEmpty(IN CONST ListLink* ListHead) {
    if (!InternalBaseLibIsListValid(ListHead)) {
        return TRUE;
    }
    return ListHead->ForwardLink == ListHead ? TRUE : FALSE;
}

BOOLEAN EFIAPI ListIsNull(IN CONST ListLink* List, IN CONST ListLink* Node) {
    InternalBaseLibIsListValid(List);
    return Node == List ? TRUE : FALSE;
}

ListLink* EFIAPI ListRemoveEntry(IN CONST ListLink* Entry) {
    // clang-format off
    ASSERT(!IsListEmpty (Entry));
    // clang-format on
    if (Entry == NULL || Entry->ForwardLink == NULL || Entry->BackLink == NULL ||
        Entry->ForwardLink == Entry) {
        // An empty head has no neighbours to unlink; leave it as it is.
        return Entry == NULL ? NULL : Entry->ForwardLink;
    }
    Entry->ForwardLink->BackLink = Entry->BackLink;
    Entry->BackLink->ForwardLink = Entry->ForwardLink;
    return Entry->ForwardLink;
}
