// TpmPlatformStage: on an S3 resume during which one of the two trigger HOBs is there, gives the TPM's
// platform hierarchy a new random authorisation at the end of PEI, so that nothing after the firmware can use
// it. The random bytes come from the TPM (TPM2_GetRandom), else from RDRAND; the new value is never kept or
// shown.
#include "TpmPlatformStage.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "Library/PeiTpmLib.h"
#include "Platform/CpuInstructions.h"
#include "PlatformBuildSettings.h"
#include "Ppi/PeiPhaseEvents.h"

namespace {

// Works in two steps. The entry point settles which TPM interface to use on every boot and, on an
// S3 resume only, registers a callback for the end of PEI. The callback looks for a trigger HOB,
// sizes the new authorisation by the largest PCR bank digest, fills it with random bytes and sends
// TPM2_HierarchyChangeAuth. Commands are built by CommandWriter and go through Submit, which reads
// the interface settings stored by the entry point, so these must be in place before the first
// command.
constexpr EFI_GUID kTriggerHobGuid = {
    0x2B9FFB52, 0x1B13, 0x416F, {0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8}};
constexpr EFI_GUID kSecondTriggerHobGuid = {
    0xD26C221E, 0x2430, 0x4C8A, {0x91, 0x70, 0x3F, 0xCB, 0x45, 0x00, 0x41, 0x3F}};

constexpr UINT16 kTagNoSessions = 0x8001;
constexpr UINT16 kTagSessions = 0x8002;
constexpr UINT32 kCcHierarchyChangeAuth = 0x129;
constexpr UINT32 kCcGetCapability = 0x17A;
constexpr UINT32 kCcGetRandom = 0x17B;
constexpr UINT32 kRhPlatform = 0x4000000C;
constexpr UINT32 kRsPw = 0x40000009;
constexpr UINT32 kCapPcrs = 5;
// Equals the largest value DigestSize returns, so every array sized with it can hold any
// authorisation chosen here.
constexpr UINT32 kMaxAuthSize = 64;
constexpr UINT32 kChangeAuthResponseBuffer = 147;
constexpr UINT32 kCapabilityResponseBuffer = 1035;
constexpr UINT32 kMaxPcrBanks = 5;
constexpr UINT32 kMaxSelectSize = 3;

// 0 means not determined yet. Once set, the size is reused without asking the TPM again.
UINT32 mAuthSize = 0;

EFI_STATUS EFIAPI EndOfPeiCallback(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR*,
                                   IN VOID*);
// Static, because the PEI core holds on to the descriptor after the entry point has returned.
EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), EndOfPeiCallback};

FullPcdPpi* Pcd() {
    FullPcdPpi* Ppi = NULL;
    const EFI_STATUS Status = PeiPpiLocate(&gFullPcdPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Ppi));
    ASSERT_EFI_ERROR(Status);
    // Still NULL if the lookup failed and the assertion did not stop execution, so the callers
    // test for it.
    return Ppi;
}

EFI_STATUS Submit(const UINT8* Command, UINT32 CommandSize, UINT8* Response, UINT32* ResponseSize,
                  BOOLEAN Sensitive) {
    FullPcdPpi* Settings = Pcd();
    if (Settings == NULL) {
        return EFI_NOT_FOUND;
    }
    return TpmCommandSubmit(Settings->Get8(PCD_TOKEN_PcdTpmInterfaceType),
                            Settings->Get8(PCD_TOKEN_PcdTpmCrbIdleBypass), Command, CommandSize, Response,
                            ResponseSize, Sensitive);
}

// A command being built, big-endian.
struct CommandWriter {
    // The caller provides an array long enough for the whole command. Size is both the length so
    // far and the position of the next byte.
    UINT8* Bytes;
    UINT32 Size;
    VOID U8(UINT8 Value) { Bytes[Size++] = Value; }
    VOID U16(UINT16 Value) {
        U8(static_cast<UINT8>(Value >> 8));
        U8(static_cast<UINT8>(Value));
    }
    VOID U32(UINT32 Value) {
        U16(static_cast<UINT16>(Value >> 16));
        U16(static_cast<UINT16>(Value));
    }
    // Writes the total over the zero placeholder that follows the two-byte tag, then restores
    // Size, which U32 has moved. Call it last: bytes added later would not be counted.
    VOID Finish() {
        const UINT32 Total = Size;
        Size = 2;
        U32(Total);
        Size = Total;
    }
};

UINT32 Be32(const UINT8* Bytes) {
    // Each byte is widened first, since shifting a promoted int left by 24 could run into its sign
    // bit.
    return (UINT32{Bytes[0]} << 24) | (UINT32{Bytes[1]} << 16) | (UINT32{Bytes[2]} << 8) | Bytes[3];
}
UINT16 Be16(const UINT8* Bytes) {
    return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]);
}

// Digest lengths in bytes: SHA1 20, SHA256 and SM3_256 32, SHA384 48, SHA512 64. An unknown
// algorithm counts as 20, so it never raises the result above the caller's starting value.
UINT32 DigestSize(UINT16 HashAlgorithm) {
    switch (HashAlgorithm) {
    case 0x0004:
        return 20;
    case 0x000B:
    case 0x0012:
        return 32;
    case 0x000C:
        return 48;
    case 0x000D:
        return 64;
    default:
        return 20;
    }
}

// The PCR banks the TPM reports (active or not); the largest digest among them, or FALSE.
BOOLEAN PcrBanksLargestDigest(UINT32* Largest) {
    // The tag takes 2 bytes and the size, command code, capability, property and count 4 each, 22
    // in all.
    UINT8 Command[22];
    CommandWriter Writer{Command, 0};
    Writer.U16(kTagNoSessions);
    Writer.U32(0);
    Writer.U32(kCcGetCapability);
    Writer.U32(kCapPcrs);
    Writer.U32(0);
    Writer.U32(1);
    Writer.Finish();
    UINT8 Response[kCapabilityResponseBuffer] = {};
    UINT32 ResponseSize = sizeof(Response);
    if (EFI_ERROR(Submit(Command, Writer.Size, Response, &ResponseSize, FALSE))) {
        return FALSE;
    }
    const UINT32 Code = Be32(Response + 6);
    if (Code != 0) {
        DEBUG((DEBUG_ERROR, "Tpm2GetCapability: Response Code error! 0x%08x\r\n", Code));
        return FALSE;
    }
    // Header, more-data byte, capability, count; then {algorithm, select size, select} per bank, all inside
    // the response the TPM gave.
    if (ResponseSize < 19) {
        return FALSE;
    }
    const UINT32 Count = Be32(Response + 15);
    // Checked before the loop, because Count is the TPM's own figure and indexes Algorithms.
    if (Count > kMaxPcrBanks) {
        DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityPcrs - Pcrs->count error %x\n", Count));
        return FALSE;
    }
    UINT32 At = 19;
    UINT16 Algorithms[kMaxPcrBanks] = {};
    for (UINT32 Bank = 0; Bank < Count; ++Bank) {
        // The algorithm and the select size take three bytes, which must lie inside the response
        // before they are read.
        if (At + 3 > ResponseSize) {
            return FALSE;
        }
        Algorithms[Bank] = Be16(Response + At);
        const UINT8 SelectSize = Response[At + 2];
        if (SelectSize > kMaxSelectSize) {
            DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityPcrs - sizeofSelect error %x\n",
                   static_cast<UINT32>(SelectSize)));
            return FALSE;
        }
        // With two banks of three select bytes, At goes from 19 to 25 and then to 31.
        At += 3 + SelectSize;
        if (At > ResponseSize) {
            return FALSE;
        }
    }
    DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityPcrs - %08x\n", Count));
    // Runs only after every bank has passed its checks, so *Largest is unchanged when the result
    // is FALSE. The maximum starts from the caller's value.
    for (UINT32 Bank = 0; Bank < Count; ++Bank) {
        DEBUG((DEBUG_ERROR, "alg - %x\n", static_cast<UINT32>(Algorithms[Bank])));
        const UINT32 Size = DigestSize(Algorithms[Bank]);
        *Largest = Size > *Largest ? Size : *Largest;
    }
    return TRUE;
}

// Random bytes from the TPM; FALSE when it gives none.
BOOLEAN TpmRandom(UINT8* Buffer, UINT32 Size) {
    // A TPM may return fewer bytes than asked for, so each round requests the remainder: of 48
    // bytes, a first answer of 32 leaves 16 for the next command.
    for (UINT32 Done = 0; Done < Size;) {
        UINT8 Command[12];
        CommandWriter Writer{Command, 0};
        Writer.U16(kTagNoSessions);
        Writer.U32(0);
        Writer.U32(kCcGetRandom);
        Writer.U16(static_cast<UINT16>(Size - Done));
        Writer.Finish();
        UINT8 Response[12 + kMaxAuthSize] = {};
        UINT32 ResponseSize = sizeof(Response);
        const EFI_STATUS Status = Submit(Command, Writer.Size, Response, &ResponseSize, TRUE);
        // A transport error, a short response and a TPM error code all become 0 bytes given,
        // leaving one failure path below.
        const UINT32 Given =
            !EFI_ERROR(Status) && ResponseSize >= 12 && Be32(Response + 6) == 0 ? Be16(Response + 10) : 0;
        const UINT32 Taken = Given < Size - Done ? Given : Size - Done;
        // Without the test for 0 the loop would never advance. The second test keeps the copy
        // inside the bytes actually received.
        if (Taken == 0 || 12 + Taken > ResponseSize) {
            // The response holds part of the future secret, so it is wiped on this exit as well as
            // after the copy.
            ZeroMem(Response, sizeof(Response));
            return FALSE;
        }
        CopyMem(Buffer + Done, Response + 12, Taken);
        ZeroMem(Response, sizeof(Response));
        Done += Taken;
    }
    return TRUE;
}

// Random bytes from RDRAND, where CPUID leaf 1 reports it.
BOOLEAN ProcessorRandom(UINT8* Buffer, UINT32 Size) {
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    // Bit 30 of ECX reports RDRAND; executing it on a processor without it would raise an
    // invalid-opcode exception.
    if ((Leaf1.Ecx & (1u << 30)) == 0) {
        return FALSE;
    }
    for (UINT32 Done = 0; Done < Size;) {
        UINT64 Value = 0;
        BOOLEAN Got = FALSE;
        // RDRAND can fail for a moment when its generator runs dry, so each value gets up to ten
        // tries.
        for (int Retry = 0; Retry < 10 && !Got; ++Retry) {
            Got = CpuRdRand64(&Value);
        }
        if (!Got) {
            return FALSE;
        }
        // Uses each value from its low byte up and stops at Size: 20 bytes take 8, 8 and 4.
        for (UINT32 Byte = 0; Byte < 8 && Done < Size; ++Byte) {
            Buffer[Done++] = static_cast<UINT8>(Value >> (8 * Byte));
        }
        Value = 0;
    }
    return TRUE;
}

EFI_STATUS PlatformAuthChange() {
    if (mAuthSize == 0) {
        UINT32 Size = 20;
        if (!PcrBanksLargestDigest(&Size)) {
            DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityPcrs fail!\n"));
            // 20 bytes is the fallback when the banks cannot be read, and it is remembered like a
            // size that was.
            Size = 20;
        }
        mAuthSize = Size;
    }
    UINT8 Auth[kMaxAuthSize] = {};
    // RDRAND is tried only after the TPM has failed and fills the buffer from its start, replacing
    // bytes a partly successful TPM loop left there.
    if (!TpmRandom(Auth, mAuthSize) && !ProcessorRandom(Auth, mAuthSize)) {
        DEBUG((DEBUG_ERROR,
               "Tpm2HierarchyChangeAuth: no random source for the new authorisation; nothing changed\n"));
        ZeroMem(Auth, sizeof(Auth));
        return EFI_NOT_READY;
    }
    // 29 bytes precede the new value: 10 of header, 4 for the hierarchy, 4 for the area's length,
    // 9 for the area and 2 for the value's length.
    UINT8 Command[29 + kMaxAuthSize] = {};
    CommandWriter Writer{Command, 0};
    Writer.U16(kTagSessions);
    Writer.U32(0);
    Writer.U32(kCcHierarchyChangeAuth);
    Writer.U32(kRhPlatform);
    Writer.U32(9); // the authorisation area: one password session
    // The session is a handle (4), an empty nonce (2), attributes (1) and an empty password (2),
    // which makes the 9. The TPM accepts it only while the platform authorisation is still empty.
    Writer.U32(kRsPw);
    Writer.U16(0);
    Writer.U8(0);
    Writer.U16(0);
    Writer.U16(static_cast<UINT16>(mAuthSize));
    for (UINT32 Byte = 0; Byte < mAuthSize; ++Byte) {
        Writer.U8(Auth[Byte]);
    }
    Writer.Finish();
    UINT8 Response[kChangeAuthResponseBuffer] = {};
    UINT32 ResponseSize = sizeof(Response);
    EFI_STATUS Status = Submit(Command, Writer.Size, Response, &ResponseSize, TRUE);
    if (!EFI_ERROR(Status)) {
        if (ResponseSize > kChangeAuthResponseBuffer) {
            DEBUG((DEBUG_ERROR, "HierarchyChangeAuth: Failed ExecuteCommand: Buffer Too Small\r\n"));
            Status = EFI_BUFFER_TOO_SMALL;
        } else if (Be32(Response + 2) > kChangeAuthResponseBuffer) {
            DEBUG((DEBUG_ERROR, "HierarchyChangeAuth: Response size too large! %d\r\n", Be32(Response + 2)));
            Status = EFI_BUFFER_TOO_SMALL;
        } else if (Be32(Response + 6) != 0) {
            DEBUG((DEBUG_ERROR, "HierarchyChangeAuth: Response Code error! 0x%08x\r\n", Be32(Response + 6)));
            Status = EFI_DEVICE_ERROR;
        }
    }
    // Command also carries the new value, so all three buffers are wiped whether or not the change
    // succeeded.
    ZeroMem(Command, sizeof(Command));
    ZeroMem(Response, sizeof(Response));
    ZeroMem(Auth, sizeof(Auth));
    DEBUG((DEBUG_INFO, "Tpm2HierarchyChangeAuth Result: - %r\n", Status));
    return Status;
}

EFI_STATUS EFIAPI EndOfPeiCallback(IN EFI_PEI_SERVICES**, IN EFI_PEI_NOTIFY_DESCRIPTOR*, IN VOID*) {
    // Either HOB is enough. The outcome of the change shows only in the debug log; the PEI core is
    // told success in any case.
    if (FirstGuidHobFind(&kTriggerHobGuid) != NULL || FirstGuidHobFind(&kSecondTriggerHobGuid) != NULL) {
        PlatformAuthChange();
    }
    return EFI_SUCCESS;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
TpmPlatformStageEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    // The transport measures its waits on this timer, so it is prepared before anything that
    // concerns the TPM.
    AcpiTimerLibConstructor();
    if (FullPcdPpi* Settings = Pcd(); Settings != NULL) {
        TpmInterfaceSettingsDetermine(Settings, PCD_TOKEN_PcdTpmInterfaceType, PCD_TOKEN_PcdTpmCrbIdleBypass);
    }
    EFI_BOOT_MODE BootMode = 0;
    const EFI_STATUS Status = (*PeiServices)->GetBootMode(PeiServices, &BootMode);
    ASSERT_EFI_ERROR(Status);
    // On other boots the interface settings have been determined, but no callback is registered
    // and the authorisation stays as it is.
    if (BootMode != BOOT_ON_S3_RESUME) {
        return EFI_SUCCESS;
    }
    return PeiPpiNotify(&mEndOfPeiNotify);
}
