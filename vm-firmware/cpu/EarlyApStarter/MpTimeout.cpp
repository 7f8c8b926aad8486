/*
 * Turns microseconds into timer ticks and adds up the ticks that pass between polls. StartTimeout
 * gives the limit and the first timer value; the caller keeps both with a running total and passes
 * them to TimeoutElapsed on each poll.
 */
#include "MpTimeout.h"

#include "Library/PeiAcpiTimerLib.h"
#include "Library/DebugLib.h"

namespace {
constexpr UINT64 kTimerFrequency = 3579545;
constexpr UINT64 kMicrosecondsPerSecond = 1000000;
constexpr UINT64 kTimerRange = 1ull << 24;
} // namespace

UINT64 EFIAPI MicrosecondsToTicks(IN UINTN TimeoutInMicroseconds) {
    // 0 is "no limit": it has no ticks, and dividing by it would fault.
    if (TimeoutInMicroseconds == 0) {
        return 0;
    }
    // Multiplies first while the product fits 64 bits, which keeps fractions of a second: 100
    // microseconds give 357 ticks, rounded down.
    if (MAX_UINT64 / TimeoutInMicroseconds >= kTimerFrequency) {
        return TimeoutInMicroseconds * kTimerFrequency / kMicrosecondsPerSecond;
    }
    // Longer times are cut to whole seconds first. They exceed 5 x 10^12 microseconds, so the
    // divisor below cannot be 0.
    const UINT64 TimeoutInSeconds = TimeoutInMicroseconds / kMicrosecondsPerSecond;
    if (!(MAX_UINT64 / TimeoutInSeconds >= kTimerFrequency)) {
        ReportAssert(
            __FILE__, __LINE__,
            "DivU64x64Remainder (((UINT64)0xFFFFFFFFFFFFFFFFULL), TimeoutInSeconds, ((void *) 0)) >= "
            "TimestampCounterFreq");
    }
    return TimeoutInSeconds * kTimerFrequency;
}

UINT64 EFIAPI StartTimeout(IN UINTN TimeoutInMicroseconds, OUT UINT32* StartValue) {
    *StartValue = (PmTimerRead() & 0xFFFFFF);
    return MicrosecondsToTicks(TimeoutInMicroseconds);
}

BOOLEAN EFIAPI TimeoutElapsedAt(IN UINT64 ExpectedTicks, IN OUT UINT64* TotalTicks, IN OUT UINT32* LastValue,
                                IN UINT32 Now) {
    if (ExpectedTicks == 0) {
        return FALSE;
    }
    // From 0xFFFFF0 to 0x10 the difference is negative; adding 2^24 gives the true 0x20 ticks.
    INT64 Delta = static_cast<INT64>(Now) - static_cast<INT64>(*LastValue);
    if (Delta < 0) {
        Delta += static_cast<INT64>(kTimerRange);
    }
    *TotalTicks += static_cast<UINT64>(Delta);
    *LastValue = Now;
    return *TotalTicks > ExpectedTicks ? TRUE : FALSE;
}

BOOLEAN EFIAPI TimeoutElapsed(IN UINT64 ExpectedTicks, IN OUT UINT64* TotalTicks, IN OUT UINT32* LastValue) {
    return TimeoutElapsedAt(ExpectedTicks, TotalTicks, LastValue, (PmTimerRead() & 0xFFFFFF));
}
