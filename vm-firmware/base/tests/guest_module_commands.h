// The commands of the small test module (guest_module.cpp), shared by the module and the tests.
#pragma once

#include <cstdint>

enum class GuestModuleCommand : std::uint64_t {
    Print = 1,        // DEBUG((A, B)) with B a format without arguments
    PrintValue,       // DEBUG((A, B, C)) with one 64-bit argument
    Assert,           // ASSERT(A == 0); returns 1 when the module is released
    AssertEfiError,   // ASSERT_EFI_ERROR(A); returns 1 when the module is released
    AssertSourceFile, // the file name and line the Assert command reports
    AssertLine,
    DebugPortPresent,
    GuestType,  // TDX builds only
    IsTdxGuest, // TDX builds only
    StringIoUnrollNeeded,
    CcGuestIsSev,  // A = the guest attribute setting the module's build settings give
    PortRead32,    // A = port
    PortWrite32,   // A = port, B = value
    TdxPortRead8,  // TDX builds only
    PortReadFifo8, // A = port, B = count, C = buffer
    PortReadFifo16,
    PortReadFifo32,
    PortWriteFifo16,
    PortWriteFifo32,
    MmioLoad32,         // A = address
    MmioStore32,        // A = address, B = value
    TdSharedBitMaskGet, // TDX builds only
    StrCpyS,            // StrCpyS into a 4-character buffer with DestMax A (at most 4) from the text B
};

// What a command returns in a build that does not carry it.
inline constexpr std::uint64_t kNotInThisBuild = ~0ull;
