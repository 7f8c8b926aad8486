// The fatal assertion path: every check that must hold calls assert_loop.
#pragma once

#include <cstdint>

// Returns at once when condition is non-zero; otherwise records the failure and never returns.
void assert_loop(int condition, int line, const char* source, const char* message);

#define QUARN_ASSERT(cond, source) assert_loop((cond) ? 1 : 0, __LINE__, (source), nullptr)
#define QUARN_ASSERT_MSG(cond, source, message) assert_loop((cond) ? 1 : 0, __LINE__, (source), (message))
