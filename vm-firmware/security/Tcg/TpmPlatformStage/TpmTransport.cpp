// The TPM 2.0 command transport: TIS / PTP FIFO (status, burst count and data FIFO) and PTP CRB (control
// area and data buffer) at locality 0. Every wait polls every 30 us on the ACPI timer.
#include "TpmPlatformStage.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiTpmLib.h"

namespace {

// Carries one command at a time to the TPM and its response back, by whichever register interface
// the caller names. Both routes follow the same path: make the TPM ready, hand over the command,
// start it, wait, read the ten-byte header, let HeaderCheck judge the claimed size, and only then
// read the rest into the caller's buffer. Stopwatch and WaitBits bound the register waits. Once
// past the ready stage, each route hands the TPM back on failure as well as on success.
constexpr UINT64 kTisStatus = TPM_BASE + 0x18;
constexpr UINT64 kTisBurstLow = TPM_BASE + 0x19;
constexpr UINT64 kTisBurstHigh = TPM_BASE + 0x1A;
constexpr UINT64 kTisFifo = TPM_BASE + 0x24;
// Tells that the expect and data-available bits can be relied on, which is why the waits for those
// include it.
constexpr UINT8 kStsValid = 0x80;
constexpr UINT8 kStsCommandReady = 0x40;
constexpr UINT8 kStsGo = 0x20;
constexpr UINT8 kStsDataAvailable = 0x10;
constexpr UINT8 kStsExpect = 0x08;
// Bit 24 of the register read as 32 bits lies outside the status byte, so cancelling needs a
// 32-bit store.
constexpr UINT32 kStsCancel = 0x01000000;

constexpr UINT64 kCrbRequest = TPM_BASE + 0x40;
constexpr UINT64 kCrbStatus = TPM_BASE + 0x44;
constexpr UINT64 kCrbCancel = TPM_BASE + 0x48;
constexpr UINT64 kCrbStart = TPM_BASE + 0x4C;
constexpr UINT64 kCrbCommandSize = TPM_BASE + 0x58;
constexpr UINT64 kCrbCommandLow = TPM_BASE + 0x5C;
constexpr UINT64 kCrbCommandHigh = TPM_BASE + 0x60;
constexpr UINT64 kCrbResponseSize = TPM_BASE + 0x64;
constexpr UINT64 kCrbResponseAddress = TPM_BASE + 0x68;
constexpr UINT64 kCrbBuffer = TPM_BASE + 0x80;
constexpr UINT32 kCrbBufferSize = 0xF80;
constexpr UINT32 kCrbCommandReady = 1;
constexpr UINT32 kCrbGoIdle = 2;
// The same value as kCrbGoIdle but for another register: that one is a request written to
// kCrbRequest, this one a state read from kCrbStatus.
constexpr UINT32 kCrbIdle = 2;

constexpr UINTN kPollMicroseconds = 30;
constexpr UINTN kTimeoutA = 750000;
constexpr UINTN kTimeoutB = 2000000;
constexpr UINTN kTimeoutC = 200000;
constexpr UINTN kTimeoutMax = 90000000;
// At 30 us each, 25000 tries wait about 750000 us, as long as kTimeoutA.
constexpr UINTN kBurstRetries = 25000;
constexpr UINT16 kTagTpm12Response = 0x00C4;
// Tag (2 bytes), total size (4) and response code (4).
constexpr UINT32 kHeaderSize = 10;

UINT32 Be32(const UINT8* Bytes) {
    return (UINT32{Bytes[0]} << 24) | (UINT32{Bytes[1]} << 16) | (UINT32{Bytes[2]} << 8) | Bytes[3];
}

// All bytes up to 256; of longer ones the first 64, "...... " and the last 32.
VOID Dump(const CHAR8* Title, const UINT8* Bytes, UINT32 Size) {
    DEBUG((DEBUG_VERBOSE, "%a", Title));
    for (UINT32 Index = 0; Index < Size; ++Index) {
        if (Size > 256 && Index == 64) {
            DEBUG((DEBUG_VERBOSE, "...... "));
            // Resumes at the start of the last 32 bytes, and the print below shows that byte at
            // once. For 300 bytes, 0 to 63 and 268 to 299 appear.
            Index = Size - 32;
        }
        DEBUG((DEBUG_VERBOSE, "%02x ", static_cast<UINT32>(Bytes[Index])));
    }
    DEBUG((DEBUG_VERBOSE, "\n"));
}

// Time on the ACPI timer since a start, in ticks: the 24-bit differences of every reading added up, so that
// waits longer than the timer's period are measured right.
struct Stopwatch {
    UINT32 Last = PmTimerRead() & 0xFFFFFFu;
    UINT64 Ticks = 0;
    UINT64 ElapsedMicroseconds() {
        const UINT32 Now = PmTimerRead() & 0xFFFFFFu;
        // The mask makes the difference right across a wrap: from 0xFFFFF0 to 0x000010 is 0x20
        // ticks. This holds only if the timer is read at least once per period, which polling
        // does.
        Ticks += (Now - Last) & 0xFFFFFFu;
        Last = Now;
        return Ticks * 1000000 / ACPI_TIMER_FREQUENCY;
    }
};

// Polls every 30 us until the register has the Set bits and not the Clear bits, for up to the timeout.
template <typename Load> BOOLEAN WaitBits(Load&& Read, UINT32 Set, UINT32 Clear, UINTN TimeoutMicroseconds) {
    Stopwatch Watch;
    for (;;) {
        // The register is read before the time is looked at, so a condition already met succeeds
        // even with a timeout of 0.
        const UINT32 Value = Read();
        if ((Value & Set) == Set && (Value & Clear) == 0) {
            return TRUE;
        }
        if (Watch.ElapsedMicroseconds() >= TimeoutMicroseconds) {
            return FALSE;
        }
        TpmMicroSecondDelay(kPollMicroseconds);
    }
}

BOOLEAN WaitStatus8(UINT64 Register, UINT8 Set, UINT8 Clear, UINTN TimeoutMicroseconds) {
    return WaitBits([Register]() -> UINT32 { return MmioLoad8(Register); }, Set, Clear, TimeoutMicroseconds);
}

BOOLEAN WaitRegister32(UINT64 Register, UINT32 Set, UINT32 Clear, UINTN TimeoutMicroseconds) {
    return WaitBits([Register]() -> UINT32 { return MmioLoad32(Register); }, Set, Clear, TimeoutMicroseconds);
}

// The burst count, retried every 30 us while it is 0; 0 when it stays 0.
UINT16 BurstCount() {
    for (UINTN Retry = 0; Retry < kBurstRetries; ++Retry) {
        // The count is spread over two byte registers: 0x40 in the low and 0x01 in the high one
        // mean 320 bytes.
        const UINT16 Burst = static_cast<UINT16>(MmioLoad8(kTisBurstLow) |
                                                 (static_cast<UINT16>(MmioLoad8(kTisBurstHigh)) << 8));
        if (Burst != 0) {
            return Burst;
        }
        TpmMicroSecondDelay(kPollMicroseconds);
    }
    return 0;
}

BOOLEAN FifoRead(UINT8* Buffer, UINT32 Size) {
    // For Size 0 nothing is read and the result is TRUE, as for a response that is only a header.
    for (UINT32 Done = 0; Done < Size;) {
        const UINT16 Burst = BurstCount();
        if (Burst == 0) {
            return FALSE;
        }
        // Takes no more than the burst count allows, then asks for a new count: the TPM guarantees
        // only that many transfers without waiting.
        for (UINT16 Index = 0; Index < Burst && Done < Size; ++Index) {
            Buffer[Done++] = MmioLoad8(kTisFifo);
        }
    }
    return TRUE;
}

// The response header's checks, common to both transports.
EFI_STATUS HeaderCheck(const UINT8* Header, UINT32 BufferSize, UINT32* Size) {
    const UINT16 Tag = static_cast<UINT16>((Header[0] << 8) | Header[1]);
    // A TPM 1.2 response tag means that the device did not treat this as a TPM 2.0 command.
    if (Tag == kTagTpm12Response) {
        DEBUG((DEBUG_ERROR, "TPM2: TPM_ST_RSP error - %x\n", static_cast<UINT32>(Tag)));
        return EFI_UNSUPPORTED;
    }
    *Size = Be32(Header + 2);
    if (*Size > BufferSize) {
        return EFI_BUFFER_TOO_SMALL;
    }
    // A response shorter than its own header has no rest to read.
    if (*Size < kHeaderSize) {
        return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
}

EFI_STATUS TisSubmit(const UINT8* Command, UINT32 CommandSize, UINT8* Response, UINT32* ResponseSize,
                     BOOLEAN Sensitive) {
    Dump("Tpm2TisTpmCommand Send - ", Command, Sensitive ? kHeaderSize : CommandSize);
    // Asks the TPM to drop what it was doing and accept a command; the FIFO may be written only
    // once the same bit reads back as set.
    MmioStore8(kTisStatus, kStsCommandReady);
    if (!WaitStatus8(kTisStatus, kStsCommandReady, 0, kTimeoutB)) {
        DEBUG((DEBUG_ERROR, "Tpm2 is not ready for command!\n"));
        return EFI_DEVICE_ERROR;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    for (UINT32 Sent = 0; Sent < CommandSize && !EFI_ERROR(Status);) {
        const UINT16 Burst = BurstCount();
        if (Burst == 0) {
            Status = EFI_DEVICE_ERROR;
            break;
        }
        for (UINT16 Index = 0; Index < Burst && Sent < CommandSize; ++Index) {
            MmioStore8(kTisFifo, Command[Sent++]);
        }
    }
    // The TPM knows from the header's size field how many bytes to expect. If it still expects
    // more after the last one, the command is incomplete and must not be started.
    if (!EFI_ERROR(Status) && !WaitStatus8(kTisStatus, kStsValid, kStsExpect, kTimeoutA)) {
        DEBUG((DEBUG_ERROR, "Tpm2 The send buffer too small!\n"));
        Status = EFI_BUFFER_TOO_SMALL;
    }
    if (!EFI_ERROR(Status)) {
        MmioStore8(kTisStatus, kStsGo);
        if (!WaitStatus8(kTisStatus, kStsValid | kStsDataAvailable, 0, kTimeoutMax)) {
            DEBUG((DEBUG_ERROR, "Wait for Tpm2 response data time out. Trying to cancel the command!!\n"));
            MmioStore32(kTisStatus, kStsCancel);
            // A cancelled command still produces a response, so when one arrives in time it is
            // read like any other and its code tells the caller what happened.
            if (!WaitStatus8(kTisStatus, kStsValid | kStsDataAvailable, 0, kTimeoutB)) {
                Status = EFI_DEVICE_ERROR;
            }
        }
    }
    UINT8 Header[kHeaderSize] = {};
    UINT32 Size = 0;
    if (!EFI_ERROR(Status)) {
        Status = FifoRead(Header, kHeaderSize) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
    if (!EFI_ERROR(Status)) {
        Dump("Tpm2TisTpmCommand ReceiveHeader - ", Header, kHeaderSize);
        // Here *ResponseSize is still the capacity of the caller's buffer. It becomes the
        // response's size only after the check has passed.
        Status = HeaderCheck(Header, *ResponseSize, &Size);
    }
    if (!EFI_ERROR(Status)) {
        CopyMem(Response, Header, kHeaderSize);
        *ResponseSize = Size;
        Status = FifoRead(Response + kHeaderSize, Size - kHeaderSize) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
    if (!EFI_ERROR(Status)) {
        Dump("Tpm2TisTpmCommand Receive - ", Response, Sensitive ? kHeaderSize : Size);
    }
    // Reached after errors too: it discards any unread response and leaves the TPM ready for the
    // next command.
    MmioStore8(kTisStatus, kStsCommandReady);
    return Status;
}

EFI_STATUS CrbSubmit(UINT8 IdleBypass, const UINT8* Command, UINT32 CommandSize, UINT8* Response,
                     UINT32* ResponseSize, BOOLEAN Sensitive) {
    Dump("PtpCrbTpmCommand Send - ", Command, Sensitive ? kHeaderSize : CommandSize);
    EFI_STATUS Status = EFI_SUCCESS;
    // Up to three attempts to get the TPM from idle to ready, with a go-idle request after the
    // first and the second failure.
    for (UINTN Attempt = 1;; ++Attempt) {
        BOOLEAN Ready = TRUE;
        // With the bypass set, the wait for the idle state is left out and ready is requested
        // directly.
        if (IdleBypass == 0 && (MmioLoad32(kCrbStatus) & kCrbIdle) == 0) {
            Ready = WaitRegister32(kCrbStatus, kCrbIdle, 0, kTimeoutC);
        }
        if (Ready) {
            MmioStore32(kCrbRequest, kCrbCommandReady);
            // The TPM clears the request bit when it has taken the request, and the idle bit when
            // it has left that state; both must happen.
            Ready = WaitRegister32(kCrbRequest, 0, kCrbCommandReady, kTimeoutC) &&
                    WaitRegister32(kCrbStatus, 0, kCrbIdle, kTimeoutC);
        }
        if (Ready) {
            break;
        }
        if (Attempt == 3) {
            Status = EFI_DEVICE_ERROR;
            break;
        }
        MmioStore32(kCrbRequest, kCrbGoIdle);
    }
    if (!EFI_ERROR(Status) && CommandSize > kCrbBufferSize) {
        Status = EFI_BAD_BUFFER_SIZE;
    }
    if (!EFI_ERROR(Status)) {
        for (UINT32 Index = 0; Index < CommandSize; ++Index) {
            MmioStore8(kCrbBuffer + Index, Command[Index]);
        }
        // Command and response share one buffer, so both addresses are the same and the response
        // overwrites the command.
        MmioStore32(kCrbCommandHigh, 0);
        MmioStore32(kCrbCommandLow, static_cast<UINT32>(kCrbBuffer));
        MmioStore32(kCrbCommandSize, kCrbBufferSize);
        MmioStore64(kCrbResponseAddress, kCrbBuffer);
        MmioStore32(kCrbResponseSize, kCrbBufferSize);
        // The TPM clears this bit when the response is complete, which is what the wait below
        // looks for.
        MmioStore32(kCrbStart, 1);
        if (!WaitRegister32(kCrbStart, 0, 1, kTimeoutMax)) {
            MmioStore32(kCrbCancel, 1);
            const BOOLEAN Done = WaitRegister32(kCrbStart, 0, 1, kTimeoutB);
            // The cancel request is withdrawn whether or not the TPM reacted, as it would
            // otherwise also apply to the next command.
            MmioStore32(kCrbCancel, 0);
            if (!Done) {
                Status = EFI_DEVICE_ERROR;
            }
        }
    }
    UINT8 Header[kHeaderSize] = {};
    UINT32 Size = 0;
    if (!EFI_ERROR(Status)) {
        for (UINT32 Index = 0; Index < kHeaderSize; ++Index) {
            Header[Index] = MmioLoad8(kCrbBuffer + Index);
        }
        Dump("PtpCrbTpmCommand ReceiveHeader - ", Header, kHeaderSize);
        // The smaller limit counts: a caller's buffer of 1035 bytes allows 1035, and one larger
        // than the data buffer allows 0xF80.
        Status = HeaderCheck(Header, *ResponseSize < kCrbBufferSize ? *ResponseSize : kCrbBufferSize, &Size);
    }
    if (!EFI_ERROR(Status)) {
        CopyMem(Response, Header, kHeaderSize);
        // The first ten bytes were copied from Header, so reading goes on behind them.
        for (UINT32 Index = kHeaderSize; Index < Size; ++Index) {
            Response[Index] = MmioLoad8(kCrbBuffer + Index);
        }
        *ResponseSize = Size;
        Dump("PtpCrbTpmCommand Receive - ", Response, Sensitive ? kHeaderSize : Size);
    }
    // Done on failures as well, so that the next command finds the TPM going idle, the state its
    // first step waits for.
    MmioStore32(kCrbRequest, kCrbGoIdle);
    return Status;
}

} // namespace

EFI_STATUS TpmCommandSubmit(UINT8 InterfaceType, UINT8 IdleBypass, IN CONST UINT8* Command,
                            UINT32 CommandSize, OUT UINT8* Response, IN OUT UINT32* ResponseSize,
                            BOOLEAN Sensitive) {
    switch (InterfaceType) {
    case TPM_INTERFACE_TIS:
    case TPM_INTERFACE_FIFO:
        return TisSubmit(Command, CommandSize, Response, ResponseSize, Sensitive);
    case TPM_INTERFACE_CRB:
        // Only this interface has an idle state to manage, so IdleBypass has no effect on the
        // other two.
        return CrbSubmit(IdleBypass, Command, CommandSize, Response, ResponseSize, Sensitive);
    default:
        return EFI_NOT_FOUND;
    }
}
