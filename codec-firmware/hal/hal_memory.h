// The control processor's 32-bit physical address space: memory and registers.
#pragma once

#include <cstdint>

// Conversion between a firmware (physical) address and a pointer the firmware can use. Identity on the
// target. Shared and hardware layouts always hold firmware addresses, never pointers.
void* hal_fw_ptr(uint32_t address);
uint32_t hal_fw_addr(const void* pointer);

template <typename T> inline T* hal_fw_ptr_as(uint32_t address) {
    return static_cast<T*>(hal_fw_ptr(address));
}

// Registers from 0xE0000000 on. Every access is a delivery point and costs a little time.
inline constexpr uint32_t HAL_REGISTER_BASE = 0xE0000000u;
uint32_t hal_reg_read(uint32_t address);
void hal_reg_write(uint32_t address, uint32_t value);
// Stores count (2 or 4) words to consecutive registers from address (aligned to 4 * count) with one
// instruction, so that the device receives them as one bus transaction (the trace port's stimulus ports
// take each such burst as one part of a packet).
void hal_reg_write_burst(uint32_t address, const uint32_t* words, uint32_t count);
