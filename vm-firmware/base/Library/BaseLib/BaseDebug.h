// How the base library reaches debug output and assertions: through the debug library when it is part of
// the build; without it, messages are dropped and assertions are not checked.
#pragma once

#include "Base.h"

#if __has_include("Library/DebugLib.h")
#include "Library/DebugLib.h"
#else
#ifndef DEBUG
#define DEBUG(Expression) \
    do {                  \
    } while (0)
#endif
#ifndef ASSERT
#define ASSERT(Expression) \
    do {                   \
        (void)sizeof(Expression); \
    } while (0)
#endif
#ifndef ASSERT_EFI_ERROR
#define ASSERT_EFI_ERROR(Status) \
    do {                         \
        (void)(Status);          \
    } while (0)
#endif
#endif

// Level of the safe-string constraint messages.
inline constexpr UINTN kSafeStringMessageLevel = 0x00400000;

// A safe-string constraint: when Expression is false, report it at the verbose level with Status and
// return Result. The message names the file, the line, the function and the failed condition.
#define SAFE_STRING_CONSTRAINT_CHECK_RESULT(Expression, Status, Result)                                    \
    do {                                                                                                   \
        if (!(Expression)) {                                                                               \
            DEBUG((kSafeStringMessageLevel,                                                                \
                   "%a(%d) %a: SAFE_STRING_CONSTRAINT_CHECK(%a) failed.  Return %r\n", __FILE__, __LINE__, \
                   __func__, #Expression, (RETURN_STATUS)(Status)));                                       \
            return Result;                                                                                 \
        }                                                                                                  \
    } while (0)

#define SAFE_STRING_CONSTRAINT_CHECK(Expression, Status) SAFE_STRING_CONSTRAINT_CHECK_RESULT(Expression, Status, Status)
