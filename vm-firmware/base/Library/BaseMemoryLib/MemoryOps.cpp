// Fill, copy and compare, eight bytes at a time and then the byte tail.
#include <cstring>

#include "../BaseLib/BaseDebug.h"
#include "Library/BaseMemoryLib.h"

namespace {

using Bytes = UINT8*;
using ConstBytes = const UINT8*;

UINT64 Load64(ConstBytes Pointer) {
    UINT64 Value;
    std::memcpy(&Value, Pointer, sizeof(Value));
    return Value;
}

void Store64(Bytes Pointer, UINT64 Value) {
    std::memcpy(Pointer, &Value, sizeof(Value));
}

// Buffer + Length - 1 must not pass the top of the address space.
bool FitsAddressSpace(const VOID* Buffer, UINTN Length) {
    return Length - 1 <= MAX_ADDRESS - reinterpret_cast<UINTN>(Buffer);
}

VOID* Fill(VOID* Buffer, UINTN Length, UINT8 Value) {
    Bytes Out = static_cast<Bytes>(Buffer);
    UINT64 Pattern = 0x0101010101010101ull * Value;
    for (; Length >= 8; Length -= 8, Out += 8) {
        Store64(Out, Pattern);
    }
    for (; Length > 0; Length--) {
        *Out++ = Value;
    }
    return Buffer;
}

} // namespace

VOID* EFIAPI FillBytes(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value) {
    return Fill(Buffer, Length, Value);
}

VOID* EFIAPI ZeroMem(OUT VOID* Buffer, IN UINTN Length) {
    if (Length == 0) {
        return Buffer;
    }
    ASSERT(Buffer != NULL);
    ASSERT(FitsAddressSpace(Buffer, Length));
    return Fill(Buffer, Length, 0);
}

VOID* EFIAPI SetMem(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value) {
    if (Length == 0) {
        return Buffer;
    }
    ASSERT(Buffer != NULL);
    ASSERT(FitsAddressSpace(Buffer, Length));
    return Fill(Buffer, Length, Value);
}

VOID* EFIAPI SetMem16(OUT VOID* Buffer, IN UINTN Length, IN UINT16 Value) {
    if (Length == 0) {
        return Buffer;
    }
    ASSERT(Buffer != NULL);
    ASSERT(((UINTN)Buffer & 1) == 0);
    ASSERT(FitsAddressSpace(Buffer, Length));
    Bytes Out = static_cast<Bytes>(Buffer);
    for (UINTN Unit = 0; Unit < Length / 2; Unit++, Out += 2) {
        std::memcpy(Out, &Value, sizeof(Value));
    }
    return Buffer;
}

VOID* EFIAPI CopyMem(OUT VOID* DestinationBuffer, IN CONST VOID* SourceBuffer, IN UINTN Length) {
    if (Length == 0 || DestinationBuffer == SourceBuffer) {
        return DestinationBuffer;
    }
    ASSERT(FitsAddressSpace(DestinationBuffer, Length));
    ASSERT(FitsAddressSpace(SourceBuffer, Length));
    Bytes Destination = static_cast<Bytes>(DestinationBuffer);
    ConstBytes Source = static_cast<ConstBytes>(SourceBuffer);
    UINTN DestinationAddress = reinterpret_cast<UINTN>(Destination);
    UINTN SourceAddress = reinterpret_cast<UINTN>(Source);
    if (SourceAddress > DestinationAddress || SourceAddress + (Length - 1) < DestinationAddress) {
        // Forward: each eight-byte block is read whole before it is written, which is safe while the
        // source lies at or above the destination.
        for (; Length >= 8; Length -= 8, Destination += 8, Source += 8) {
            Store64(Destination, Load64(Source));
        }
        for (; Length > 0; Length--) {
            *Destination++ = *Source++;
        }
    } else {
        // The source range runs into the destination from below: copy backward from the last byte.
        for (UINTN Index = Length; Index > 0; Index--) {
            Destination[Index - 1] = Source[Index - 1];
        }
    }
    return DestinationBuffer;
}

INTN EFIAPI CompareMem(IN CONST VOID* DestinationBuffer, IN CONST VOID* SourceBuffer, IN UINTN Length) {
    if (Length == 0 || DestinationBuffer == SourceBuffer) {
        return 0;
    }
    ASSERT(DestinationBuffer != NULL);
    ASSERT(SourceBuffer != NULL);
    ASSERT(FitsAddressSpace(DestinationBuffer, Length));
    ASSERT(FitsAddressSpace(SourceBuffer, Length));
    ConstBytes Left = static_cast<ConstBytes>(DestinationBuffer);
    ConstBytes Right = static_cast<ConstBytes>(SourceBuffer);
    UINTN Index = 0;
    // Skip equal eight-byte blocks, then find the differing byte.
    while (Length - Index >= 8 && Load64(Left + Index) == Load64(Right + Index)) {
        Index += 8;
    }
    for (; Index < Length; Index++) {
        if (Left[Index] != Right[Index]) {
            return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
        }
    }
    return 0;
}

BOOLEAN EFIAPI IsZeroBuffer(IN CONST VOID* Buffer, IN UINTN Length) {
    if (Length == 0) {
        return TRUE;
    }
    ASSERT(Buffer != NULL);
    ASSERT(FitsAddressSpace(Buffer, Length));
    ConstBytes In = static_cast<ConstBytes>(Buffer);
    for (; Length >= 8; Length -= 8, In += 8) {
        if (Load64(In) != 0) {
            return FALSE;
        }
    }
    for (; Length > 0; Length--, In++) {
        if (*In != 0) {
            return FALSE;
        }
    }
    return TRUE;
}
