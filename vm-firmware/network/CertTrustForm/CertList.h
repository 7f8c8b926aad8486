// The CA list "TlsCaCertificate" as a sequence of signature lists, read bounded: a list is taken only when
// its header fits the bytes left, its size covers its header, its optional header and whole signatures of
// at least an owner GUID each, and it ends inside the data. The first list that does not ends the walk.
#pragma once

#include "Guid/ImageAuthentication.h"

// One X.509 certificate met by the walk: its number counted over all X.509 lists, its list and its entry.
using CERT_LIST_VISITOR = VOID (*)(IN VOID* Context, IN UINTN Number, IN CONST EFI_SIGNATURE_DATA* Entry);

// The number of signatures of the list at Data when it is well formed within Remaining bytes, else
// MAX_UINTN.
UINTN CertListEntryCount(IN CONST UINT8* Data, IN UINTN Remaining);

// Visits every certificate of the X.509 lists in order (Visitor may be NULL). TRUE when the walk used every
// byte; FALSE when it ended at a list that is not well formed (the entries before it were visited).
BOOLEAN CertListWalk(IN CONST UINT8* Data, IN UINTN Size, IN CERT_LIST_VISITOR Visitor OPTIONAL,
                     IN VOID* Context);

// Copies Data (Size bytes) into Output (at least Size bytes) without certificate number Number, dropping the
// lists left without a signature; *OutputSize is the copy's size. FALSE, with nothing to store, when no
// certificate has that number or the data is not wholly well formed.
BOOLEAN CertListDelete(IN CONST UINT8* Data, IN UINTN Size, IN UINTN Number, OUT UINT8* Output,
                       OUT UINTN* OutputSize);
