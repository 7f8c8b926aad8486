// Driver of the interrupt controller in front of the control processor's IRQ input: a table of 32
// handlers, install and remove, enable and disable of lines, and the dispatcher the kernel calls on IRQ.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_IRQ_BASE = 0xE00DF000u;
inline constexpr uint32_t QUARN_IRQ_PENDING = QUARN_IRQ_BASE + 0x00;
inline constexpr uint32_t QUARN_IRQ_CONTROL = QUARN_IRQ_BASE + 0x0C;
inline constexpr uint32_t QUARN_IRQ_ENABLE = QUARN_IRQ_BASE + 0x10;
inline constexpr uint32_t QUARN_IRQ_DISABLE = QUARN_IRQ_BASE + 0x14;
inline constexpr uint32_t QUARN_IRQ_LINES = 32;
inline constexpr uint32_t QUARN_IRQ_HOST_DOORBELL_LINE = 15;

using QuarnIrqHandler = void (*)(void* argument);

// Every operation takes a device handle, which it ignores. Install, uninstall, enable and disable run
// with interrupts masked, so they may be used at task level while interrupts arrive.
int QuarnIrq_Init(void* handle);
int QuarnIrq_Install(void* handle, uint32_t line, QuarnIrqHandler handler, void* argument);
int QuarnIrq_Uninstall(void* handle, uint32_t line);
int QuarnIrq_Enable(void* handle, uint32_t line);
int QuarnIrq_Disable(void* handle, uint32_t line);

// The kernel's IRQ handler: serves pending lines from 31 downwards until none is pending. A pending line
// without a handler is disabled (it would otherwise stay pending for ever) and counted; installing a
// handler on it enables it again.
void QuarnIrq_Dispatch();
// The kernel's FIQ handler: a fast interrupt is never expected and stops the firmware.
void QuarnIrq_FiqTrap();

// Lines the dispatcher has disabled because they were pending without a handler, since start.
uint32_t QuarnIrq_UnhandledCount();
