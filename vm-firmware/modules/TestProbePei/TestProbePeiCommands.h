// The commands of the PEI test module's command entry, through which the tests run the PEI form of the
// base library inside the module's own copy of it.
#pragma once

enum class TestProbePeiCommandCode : unsigned long long {
    Print = 1,             // A: level, B: format
    ServicesPointerGet,    // the PEI services pointer below the IDT
    AcpiTimerConstruct,    // runs the ACPI timer constructor; returns the timer port
    PmTimerRead,           // one read of the ACPI timer
    PmTicksToNanoseconds,  // A: ticks
    GuidHobBuild,          // A: GUID, B: data length; returns the data
    FirstGuidHob,          // A: GUID; returns the HOB
    PoolAllocate,          // A: size
    AlignedPagesAllocate,  // A: pages, B: alignment
    StatusCodeReport,      // A: type, B: value; returns the status
    PciConfigOr8,          // A: register, B: bits; returns the new value
    GuestTypeRead,         // the guest type of the work area (TDX builds) or ~0
};
