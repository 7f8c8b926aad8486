// PortAccessService: memory-mapped and port I/O for SMM code through the MM CPU I/O protocol, and the same
// services in the MM system table's I/O member. Every request is checked before it touches anything:
// the width, the buffer, the address range of the count of elements, and the alignment.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/MmCpuIo.h"

namespace {

// Decides the highest address, and whether 8-byte elements are accepted.
enum class IoKind { Memory, Port };

// The stride of each width.
constexpr UINT8 mStride[] = {1, 2, 4, 8};

// Returns EFI_INVALID_PARAMETER for a bad width or buffer and EFI_UNSUPPORTED for a bad range or
// alignment. The four services call it before their first access, so a refused request has no
// partial effect.
EFI_STATUS CpuIoCheckParameter(IoKind Kind, EFI_MM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                               const VOID* Buffer) {
    // Comes first because Width is used below as a shift count and as an index into mStride.
    if (Width > MM_IO_UINT64 || Buffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // x86 has no 64-bit port instruction.
    if (Kind == IoKind::Port && Width == MM_IO_UINT64) {
        return EFI_INVALID_PARAMETER;
    }
    const UINT64 Limit = Kind == IoKind::Memory ? MAX_UINT64 : 0xFFFF;
    // With no elements only the address is judged; Count - 1 in the other branch would wrap.
    if (Count == 0) {
        if (Address > Limit) {
            return EFI_UNSUPPORTED;
        }
    } else {
        // Works in elements, so no product can overflow. For two 4-byte ports MaxCount is 0x3FFF
        // and the highest start is 0x3FFE << 2 = 0xFFF8, whose second element ends exactly at
        // 0xFFFF. The first test keeps MaxCount - Count + 1 from going negative.
        const UINT64 MaxCount = Limit >> Width;
        if (Count - 1 > MaxCount || Address > ((MaxCount - Count + 1) << Width)) {
            return EFI_UNSUPPORTED;
        }
    }
    // Strides are powers of two, so stride - 1 masks the low bits. Only the device address must be
    // aligned; the caller's buffer need not be, as elements are moved with CopyMem.
    if ((Address & (mStride[Width] - 1)) != 0) {
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

// The default case is the 8-byte width, the one left once CpuIoCheckParameter has passed. The
// assertions repeat its alignment rule.
UINT64 MemoryReadElement(EFI_MM_IO_WIDTH Width, UINT64 Address) {
    switch (Width) {
    case MM_IO_UINT8:
        return MmioLoad8(Address);
    case MM_IO_UINT16:
        ASSERT((Address & 1) == 0);
        return MmioLoad16(Address);
    case MM_IO_UINT32:
        ASSERT((Address & 3) == 0);
        return MmioLoad32(Address);
    default:
        ASSERT((Address & 7) == 0);
        return MmioLoad64(Address);
    }
}

VOID MemoryWriteElement(EFI_MM_IO_WIDTH Width, UINT64 Address, UINT64 Value) {
    switch (Width) {
    case MM_IO_UINT8:
        MmioStore8(Address, static_cast<UINT8>(Value));
        break;
    case MM_IO_UINT16:
        ASSERT((Address & 1) == 0);
        MmioStore16(Address, static_cast<UINT16>(Value));
        break;
    case MM_IO_UINT32:
        ASSERT((Address & 3) == 0);
        MmioStore32(Address, static_cast<UINT32>(Value));
        break;
    default:
        ASSERT((Address & 7) == 0);
        MmioStore64(Address, Value);
        break;
    }
}

// The default case is the 4-byte width, since 8-byte ports were refused earlier. Narrower values
// come back widened to 32 bits.
UINT32 PortReadElement(EFI_MM_IO_WIDTH Width, UINT16 Port) {
    switch (Width) {
    case MM_IO_UINT8:
        return PortRead8(Port);
    case MM_IO_UINT16:
        ASSERT((Port & 1) == 0);
        return PortRead16(Port);
    default:
        ASSERT((Port & 3) == 0);
        return PortRead32(Port);
    }
}

VOID PortWriteElement(EFI_MM_IO_WIDTH Width, UINT16 Port, UINT32 Value) {
    switch (Width) {
    case MM_IO_UINT8:
        PortWrite8(Port, static_cast<UINT8>(Value));
        break;
    case MM_IO_UINT16:
        ASSERT((Port & 1) == 0);
        PortWrite16(Port, static_cast<UINT16>(Value));
        break;
    default:
        ASSERT((Port & 3) == 0);
        PortWrite32(Port, Value);
        break;
    }
}

// Makes one access of the requested width per element, in rising address order. Device registers
// can react to the size and order of accesses, so this must not become one bulk copy.
EFI_STATUS EFIAPI CpuMemoryServiceRead(IN CONST VOID*, IN EFI_MM_IO_WIDTH Width, IN UINT64 Address,
                                       IN UINTN Count, OUT VOID* Buffer) {
    const EFI_STATUS Status = CpuIoCheckParameter(IoKind::Memory, Width, Address, Count, Buffer);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    auto* Out = static_cast<UINT8*>(Buffer);
    for (UINTN Index = 0; Index < Count; ++Index) {
        const UINT64 Value = MemoryReadElement(Width, Address + Index * mStride[Width]);
        // On a little-endian processor the element sits in the low bytes of Value, so copying just
        // the stride drops the padding.
        CopyMem(Out + Index * mStride[Width], &Value, mStride[Width]);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuMemoryServiceWrite(IN CONST VOID*, IN EFI_MM_IO_WIDTH Width, IN UINT64 Address,
                                        IN UINTN Count, IN VOID* Buffer) {
    const EFI_STATUS Status = CpuIoCheckParameter(IoKind::Memory, Width, Address, Count, Buffer);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const auto* In = static_cast<const UINT8*>(Buffer);
    for (UINTN Index = 0; Index < Count; ++Index) {
        // Cleared first, because a narrow element fills only the low bytes.
        UINT64 Value = 0;
        CopyMem(&Value, In + Index * mStride[Width], mStride[Width]);
        MemoryWriteElement(Width, Address + Index * mStride[Width], Value);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuIoServiceRead(IN CONST VOID*, IN EFI_MM_IO_WIDTH Width, IN UINT64 Address,
                                   IN UINTN Count, OUT VOID* Buffer) {
    const EFI_STATUS Status = CpuIoCheckParameter(IoKind::Port, Width, Address, Count, Buffer);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    auto* Out = static_cast<UINT8*>(Buffer);
    for (UINTN Index = 0; Index < Count; ++Index) {
        // The cast loses nothing: the check has kept the last element at or below port 0xFFFF.
        const UINT32 Value = PortReadElement(Width, static_cast<UINT16>(Address + Index * mStride[Width]));
        CopyMem(Out + Index * mStride[Width], &Value, mStride[Width]);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuIoServiceWrite(IN CONST VOID*, IN EFI_MM_IO_WIDTH Width, IN UINT64 Address,
                                    IN UINTN Count, IN VOID* Buffer) {
    const EFI_STATUS Status = CpuIoCheckParameter(IoKind::Port, Width, Address, Count, Buffer);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const auto* In = static_cast<const UINT8*>(Buffer);
    for (UINTN Index = 0; Index < Count; ++Index) {
        UINT32 Value = 0;
        CopyMem(&Value, In + Index * mStride[Width], mStride[Width]);
        PortWriteElement(Width, static_cast<UINT16>(Address + Index * mStride[Width]), Value);
    }
    return EFI_SUCCESS;
}

// Used twice: copied by value into the MM system table, and installed by address as the protocol,
// so it has to outlive the entry point.
EFI_MM_CPU_IO_PROTOCOL mMmCpuIo = {{CpuMemoryServiceRead, CpuMemoryServiceWrite},
                                   {CpuIoServiceRead, CpuIoServiceWrite}};

VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

// The global table pointers are set first, then the constructor, which supplies the gMmst that the
// copy and the protocol installation below depend on.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
PortAccessServiceEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    RunConstructor(MmServicesTableLibConstructor(ImageHandle, SystemTable));
    // The services in the MM system table, then the protocol.
    CopyMem(&gMmst->SmmIo, &mMmCpuIo, sizeof(mMmCpuIo));
    // A NULL handle asks the installation to create a new one.
    EFI_HANDLE Handle = NULL;
    const EFI_STATUS Status = gMmst->SmmInstallProtocolInterface(
        &Handle, const_cast<EFI_GUID*>(&gEfiMmCpuIoProtocolGuid), EFI_NATIVE_INTERFACE, &mMmCpuIo);
    ASSERT_EFI_ERROR(Status);
    return Status;
}
