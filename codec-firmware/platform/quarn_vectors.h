// The image's vector table: reset, undefined instruction, prefetch abort, data abort, software
// interrupt, a reserved word, interrupt and fast interrupt.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_VECTOR_RESERVED_WORD = 0xDEADBEEFu;

// Installs the exception vectors (everything but reset).
void QuarnVectors_Install();
// The reset vector: waits for the host's release, then takes the warm path after a power collapse or
// the cold path otherwise. Never returns.
[[noreturn]] void QuarnVectors_Reset();
