// A small module that exercises the base library's debug output, guest-type tests and I/O back ends on
// behalf of the tests. Built as its own shared object in every flavour; exports only ModuleEntry.
#include "Library/BaseLib.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"

#include "guest_module_commands.h"

namespace {
// Holds the setting for the next library query: the CcGuestIsSev command stores it here and
// LibPcdGet64 hands it back.
UINT64 mGuestAttribute = 0;
// Stays 0 until an Assert command has run, so a test sends Assert before it asks for AssertLine.
UINTN mAssertLine = 0;

// The local copy named A gives the assertion the text "A == 0". The return is reached when A is 0,
// or when the dead-loop hook releases the module after the failure.
UINT64 RunAssert(UINT64 Value) {
    const UINT64 A = Value;
    // The ASSERT has to stay on the very next line, because __LINE__ + 1 is how its line number is
    // recorded.
    mAssertLine = __LINE__ + 1;
    ASSERT(A == 0);
    return 1;
}
} // namespace

// The module's build setting access: the guest attribute is the only setting the base library reads here.
UINT64 EFIAPI LibPcdGet64(IN UINTN TokenNumber) {
    return TokenNumber == PCD_CC_GUEST_ATTRIBUTE_TOKEN ? mGuestAttribute : 0;
}

// All arguments travel as 64-bit integers, pointers included, which works because the module and
// the tests share one address space.
extern "C" __attribute__((visibility("default"))) UINT64 EFIAPI ModuleEntry(UINT64 Command, UINT64 A,
                                                                            UINT64 B, UINT64 C) {
    using Cmd = GuestModuleCommand;
    // Converted for every command, though C is a plain value for PrintValue; only the FIFO
    // commands use it as a buffer.
    auto* Buffer = reinterpret_cast<VOID*>(static_cast<UINTN>(C));
    switch (static_cast<Cmd>(Command)) {
    case Cmd::Print:
        DEBUG((A, reinterpret_cast<const CHAR8*>(B)));
        return 0;
    case Cmd::PrintValue:
        DEBUG((A, reinterpret_cast<const CHAR8*>(B), C));
        return 0;
    case Cmd::Assert:
        return RunAssert(A);
    case Cmd::AssertEfiError:
        ASSERT_EFI_ERROR(A);
        return 1;
    case Cmd::AssertSourceFile:
        return reinterpret_cast<UINTN>(__FILE__);
    case Cmd::AssertLine:
        return mAssertLine;
    case Cmd::DebugPortPresent:
        return DebugPortPresent();
    case Cmd::StringIoUnrollNeeded:
        return StringIoUnrollNeeded();
    case Cmd::CcGuestIsSev:
        // Must be stored before the call, which reads it through LibPcdGet64. The first answer is
        // kept, so a later attribute has no effect in the same loaded module.
        mGuestAttribute = A;
        return CcGuestIsSev();
    case Cmd::PortRead32:
        return PortRead32(static_cast<UINT16>(A));
    case Cmd::PortWrite32:
        return PortWrite32(static_cast<UINT16>(A), static_cast<UINT32>(B));
    case Cmd::PortReadFifo8:
        PortReadFifo8(static_cast<UINT16>(A), B, Buffer);
        return 0;
    case Cmd::PortReadFifo16:
        PortReadFifo16(static_cast<UINT16>(A), B, Buffer);
        return 0;
    case Cmd::PortReadFifo32:
        PortReadFifo32(static_cast<UINT16>(A), B, Buffer);
        return 0;
    case Cmd::PortWriteFifo16:
        PortWriteFifo16(static_cast<UINT16>(A), B, Buffer);
        return 0;
    case Cmd::PortWriteFifo32:
        PortWriteFifo32(static_cast<UINT16>(A), B, Buffer);
        return 0;
    case Cmd::MmioLoad32:
        return MmioLoad32(A);
    case Cmd::MmioStore32:
        return MmioStore32(A, static_cast<UINT32>(B));
    case Cmd::StrCpyS: {
        CHAR16 Source[8] = {};
        const auto* Text = reinterpret_cast<const CHAR8*>(B);
        // Copies at most 7 characters, so the zero-filled eighth element always ends the string.
        for (UINTN Index = 0; Index + 1 < ARRAY_SIZE(Source) && Text[Index] != 0; Index++) {
            // Going through UINT8 prevents sign extension: a byte 0xE9 becomes 0x00E9 and not
            // 0xFFE9.
            Source[Index] = static_cast<UINT8>(Text[Index]);
        }
        CHAR16 Destination[4] = {};
        return StrCpyS(Destination, A, Source);
    }
#if VMFW_TDX_SUPPORT
    // Without VMFW_TDX_SUPPORT these cases are compiled out, and their commands reach the default
    // and return kNotInThisBuild.
    case Cmd::GuestType:
        return GuestTypeFromWorkArea();
    case Cmd::IsTdxGuest:
        return IsTdxGuest();
    case Cmd::TdxPortRead8:
        return TdxPortRead8(static_cast<UINT16>(A));
    case Cmd::TdSharedBitMaskGet:
        return TdSharedBitMaskGet();
#endif
    default:
        return kNotInThisBuild;
    }
}
