// Spin locks and interlocked operations: the only primitive that processors share in SMM. A spin lock is
// a UINTN: 1 released, 2 taken; any other value is a corrupted lock and stops at an assertion.
#pragma once

#include "Uefi/UefiBaseType.h"

using SPIN_LOCK = volatile UINTN;

inline constexpr UINTN SPIN_LOCK_RELEASED = 1;
inline constexpr UINTN SPIN_LOCK_ACQUIRED = 2;
// How long an acquire may spin: 10 s of the ACPI PM timer (3579545 Hz).
inline constexpr UINT64 SPIN_LOCK_TIMEOUT_TICKS = 35795450;

SPIN_LOCK* EFIAPI SpinLockInit(OUT SPIN_LOCK* SpinLock);
// One compare-exchange from released to taken; TRUE when it took the lock.
BOOLEAN EFIAPI AcquireSpinLockOrFail(IN OUT SPIN_LOCK* SpinLock);
// Takes the lock, spinning; a lock still taken after the time-out is an assertion.
SPIN_LOCK* EFIAPI SpinLockAcquire(IN OUT SPIN_LOCK* SpinLock);
SPIN_LOCK* EFIAPI SpinLockRelease(IN OUT SPIN_LOCK* SpinLock);

// The size that keeps a lock or semaphore alone in its cache line: CPUID leaf 1 EBX bits 15:8 times 8
// (times 16 on family 0xF with display model below 5 or equal to 6), at least 32.
UINTN EFIAPI SpinLockProperties();

// Locked increments and decrements; each returns the new value.
UINT32 EFIAPI InterlockedIncrement32(IN volatile UINT32* Value);
UINT32 EFIAPI InterlockedDecrement32(IN volatile UINT32* Value);
UINT64 EFIAPI InterlockedIncrement64(IN volatile UINT64* Value);
UINT64 EFIAPI InterlockedDecrement64(IN volatile UINT64* Value);
// Returns the value before the exchange.
UINT32 EFIAPI InterlockedCompareExchange32(IN OUT volatile UINT32* Value, IN UINT32 CompareValue,
                                           IN UINT32 ExchangeValue);
UINT64 EFIAPI InterlockedCompareExchange64(IN OUT volatile UINT64* Value, IN UINT64 CompareValue,
                                           IN UINT64 ExchangeValue);
