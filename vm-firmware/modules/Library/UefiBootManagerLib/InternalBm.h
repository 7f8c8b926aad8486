// Helpers shared by the parts of the boot-manager library.
#pragma once

#include "Library/UefiBootManagerLib.h"

// The variable-name prefix and order variable of a load-option type (the order is NULL for platform
// recovery).
struct BM_LOAD_OPTION_NAMES {
    const CHAR16* Prefix;
    const CHAR16* Order;
};
extern const BM_LOAD_OPTION_NAMES mBmLoadOptionNames[LoadOptionTypeMax];

// Room for the longest load-option name with its terminator ("PlatformRecovery####").
inline constexpr UINTN BM_OPTION_NAME_SIZE = 42;

// The order variable of a type as new pool memory (NULL and 0 when it does not exist), with the
// consistency assertion of every order read.
VOID BmOrderRead(IN CONST CHAR16* OrderName, OUT UINT16** Order, OUT UINTN* Count);
BOOLEAN BmOrderContains(IN CONST UINT16* Order, IN UINTN Count, IN UINTN Number);

// TRUE when the node's length covers Size bytes: fields at fixed offsets of a stored path are read only then.
BOOLEAN BmNodeCovers(IN CONST EFI_DEVICE_PATH_PROTOCOL* Node, IN UINTN Size);
BOOLEAN BmIsNode(IN CONST EFI_DEVICE_PATH_PROTOCOL* Node, IN UINT8 Type, IN UINT8 SubType);
// The bytes of the instance at Path up to (not including) its end node.
UINTN BmInstanceSize(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path);

// The auto-created marker test of an option's optional data.
BOOLEAN BmIsAutoCreated(IN CONST UINT8* OptionalData, IN UINT32 OptionalDataSize);

// The handles with the protocol (pool memory the caller frees), or NULL with *Count 0 when there are none.
EFI_HANDLE* BmHandlesWith(IN CONST EFI_GUID& Protocol, OUT UINTN* Count);
