// Debug output for the base library's own helpers: the safe-string constraint check.
#pragma once

#include "Base.h"

#include "Library/DebugLib.h"

// Level of the safe-string constraint messages.
inline constexpr UINTN kSafeStringMessageLevel = DEBUG_VERBOSE;

// A safe-string constraint: when Expression is false, report it at the verbose level with Status and
// return Result. The message names the file, the line, the function and the failed condition.
#define SAFE_STRING_CONSTRAINT_CHECK_RESULT(Expression, Status, Result)                                      \
    do {                                                                                                     \
        if (!(Expression)) {                                                                                 \
            DEBUG((kSafeStringMessageLevel,                                                                  \
                   "%a(%d) %a: SAFE_STRING_CONSTRAINT_CHECK(%a) failed.  Return %r\n", __FILE__, __LINE__,   \
                   __func__, #Expression, (RETURN_STATUS)(Status)));                                         \
            return Result;                                                                                   \
        }                                                                                                    \
    } while (0)

#define SAFE_STRING_CONSTRAINT_CHECK(Expression, Status)                                                     \
    SAFE_STRING_CONSTRAINT_CHECK_RESULT(Expression, Status, Status)
