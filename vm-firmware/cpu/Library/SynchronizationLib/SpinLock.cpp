// Spin locks over compare-exchange, with a time-out measured on the ACPI PM timer.
#include "Library/AcpiTimerLib.h"
#include "Library/DebugLib.h"
#include "Library/SynchronizationLib.h"
#include "Platform/CpuInstructions.h"

namespace {

// The timer is treated as a 24-bit counter, so it goes from 0xFFFFFF back to 0.
constexpr UINT32 kPmTimerMask = 0xFFFFFF;

// Zero is not a legal value, so a lock in zeroed memory fails here until SpinLockInit has run. The
// value is read once, so that both comparisons judge the same one even while another processor
// changes it.
VOID CheckLockValue(SPIN_LOCK* SpinLock) {
    const UINTN LockValue = *SpinLock;
    if (!(LockValue == SPIN_LOCK_ACQUIRED || LockValue == SPIN_LOCK_RELEASED)) {
        ReportAssert(__FILE__, __LINE__, "LockValue == ((UINTN) 2) || LockValue == ((UINTN) 1)");
    }
}

} // namespace

SPIN_LOCK* EFIAPI SpinLockInit(OUT SPIN_LOCK* SpinLock) {
    if (SpinLock == NULL) {
        ReportAssert(__FILE__, __LINE__, "SpinLock != ((void *) 0)");
    }
    *SpinLock = SPIN_LOCK_RELEASED;
    return SpinLock;
}

// A single attempt that never waits. The exchange is the strong form, so FALSE means the lock did
// not hold the released value, not a chance failure.
BOOLEAN EFIAPI AcquireSpinLockOrFail(IN OUT SPIN_LOCK* SpinLock) {
    if (SpinLock == NULL) {
        ReportAssert(__FILE__, __LINE__, "SpinLock != ((void *) 0)");
    }
    CheckLockValue(SpinLock);
    UINTN Expected = SPIN_LOCK_RELEASED;
    return __atomic_compare_exchange_n(SpinLock, &Expected, SPIN_LOCK_ACQUIRED, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)
               ? TRUE
               : FALSE;
}

// An uncontended lock is taken without touching the timer. Otherwise the function returns only
// once the lock is held: if ReportAssert comes back after the time-out, the loop keeps trying.
SPIN_LOCK* EFIAPI SpinLockAcquire(IN OUT SPIN_LOCK* SpinLock) {
    if (AcquireSpinLockOrFail(SpinLock)) {
        return SpinLock;
    }
    UINT64 Total = 0;
    UINT32 Previous = AcpiTimerCounterRead();
    while (!AcquireSpinLockOrFail(SpinLock)) {
        CpuPause();
        const UINT32 Now = AcpiTimerCounterRead();
        // Adds the ticks since the last pass, allowing for one wrap between reads: from 0xFFFFF0
        // to 0x10 gives 0x10 + 0x1000000 - 0xFFFFF0 = 0x20.
        Total += Now >= Previous ? Now - Previous : Now + (kPmTimerMask + 1) - Previous;
        Previous = Now;
        if (Total > SPIN_LOCK_TIMEOUT_TICKS - 1) {
            ReportAssert(__FILE__, __LINE__, "Total < Timeout");
        }
    }
    return SpinLock;
}

SPIN_LOCK* EFIAPI SpinLockRelease(IN OUT SPIN_LOCK* SpinLock) {
    if (SpinLock == NULL) {
        ReportAssert(__FILE__, __LINE__, "SpinLock != ((void *) 0)");
    }
    CheckLockValue(SpinLock);
    // Release order makes everything written under the lock visible to the processor that takes it
    // next.
    __atomic_store_n(SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
    return SpinLock;
}

// CPUID leaf 1 gives the CLFLUSH line in units of 8 bytes in EBX bits 8 to 15, so a field of 8
// means 64 bytes.
UINTN EFIAPI SpinLockProperties() {
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    UINTN Size = ((Leaf1.Ebx >> 8) & 0xFF) * 8;
    const UINT32 Family = (Leaf1.Eax >> 8) & 0xF;
    // The extended model goes into the high four bits: signature 0x000A0F11 gives model 0xA1.
    // Without it the model would be 1, and the test below would double the line size.
    const UINT32 Model =
        ((Leaf1.Eax >> 4) & 0xF) | (Family == 0xF || Family == 0x6 ? ((Leaf1.Eax >> 12) & 0xF0) : 0);
    if (Family == 0xF && (Model < 5 || Model == 6)) {
        Size = ((Leaf1.Ebx >> 8) & 0xFF) * 16;
    }
    return Size < 32 ? 32 : Size;
}

// Returns the value after the addition, as the other increments and decrements here return their
// new value.
UINT32 EFIAPI InterlockedIncrement32(IN volatile UINT32* Value) {
    return __atomic_add_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT32 EFIAPI InterlockedDecrement32(IN volatile UINT32* Value) {
    return __atomic_sub_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT64 EFIAPI InterlockedIncrement64(IN volatile UINT64* Value) {
    return __atomic_add_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT64 EFIAPI InterlockedDecrement64(IN volatile UINT64* Value) {
    return __atomic_sub_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT32 EFIAPI InterlockedCompareExchange32(IN OUT volatile UINT32* Value, IN UINT32 CompareValue,
                                           IN UINT32 ExchangeValue) {
    __atomic_compare_exchange_n(Value, &CompareValue, ExchangeValue, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return CompareValue; // the value found, whether or not the exchange happened
}

UINT64 EFIAPI InterlockedCompareExchange64(IN OUT volatile UINT64* Value, IN UINT64 CompareValue,
                                           IN UINT64 ExchangeValue) {
    __atomic_compare_exchange_n(Value, &CompareValue, ExchangeValue, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return CompareValue;
}
