// Assertions of the device path library: through the debug library when it is part of the build.
#pragma once

#if __has_include("Library/DebugLib.h")
#include "Library/DebugLib.h"
#else
#ifndef ASSERT
#define ASSERT(Expression)        \
    do {                          \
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
