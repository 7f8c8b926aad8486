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
