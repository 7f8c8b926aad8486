// The fatal assertion path: every check that must hold calls assert_loop.
#pragma once

#include <cstdint>

// Returns at once when condition is non-zero; otherwise records the failure and never returns.
void assert_loop(int condition, int line, const char* source, const char* message);

#define QUARN_ASSERT(cond, source) assert_loop((cond) ? 1 : 0, __LINE__, (source), nullptr)
#define QUARN_ASSERT_MSG(cond, source, message) assert_loop((cond) ? 1 : 0, __LINE__, (source), (message))

// The most recent failure that assert_loop recorded before it stopped the processor. Read by tests and the
// host-facing simulation; valid is 0 until a failure has been recorded in this boot.
inline constexpr uint32_t QUARN_FATAL_TEXT_SIZE = 256;
struct QuarnFatalRecord {
    uint32_t valid;
    int line;
    char source[QUARN_FATAL_TEXT_SIZE];
    char message[QUARN_FATAL_TEXT_SIZE]; // empty when the check gave none
};
const QuarnFatalRecord& quarn_fatal_record();
