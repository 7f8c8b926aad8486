// Fill, copy and compare. Large fills and forward copies use the string instructions (REP STOSQ, REP MOVSQ,
// through the processor-instruction boundary) and then the byte tail; below that, and for compares and
// backward copies, 64-byte blocks move through the 128-bit SSE2 registers that every x86-64 processor has,
// then 16-byte pieces; the last few bytes are covered by a pair of fixed-size accesses that may overlap. No
// fill or copy here is a byte loop, so the compiler has nothing to turn into a call of the C library's
// memset or memcpy (the firmware carries none).
#include <cstring>
#include <emmintrin.h>

#include "../BaseLib/BaseDebug.h"
#include "Library/BaseMemoryLib.h"
#include "Platform/CpuInstructions.h"

namespace {

using Bytes = UINT8*;
using ConstBytes = const UINT8*;
using Vector = __m128i;

constexpr UINTN kVectorBytes = sizeof(Vector);
constexpr UINTN kBlockBytes = 4 * kVectorBytes;
// From these lengths on the string instructions are faster than the vector loops: their start-up cost is
// paid back, and they store whole cache lines.
constexpr UINTN kStringFillBytes = 2048;
constexpr UINTN kStringCopyBytes = 2048;

template <typename T> T Load(ConstBytes Pointer) {
    T Value;
    std::memcpy(&Value, Pointer, sizeof(Value));
    return Value;
}

template <typename T> void Store(Bytes Pointer, T Value) {
    std::memcpy(Pointer, &Value, sizeof(Value));
}

Vector LoadVector(ConstBytes Pointer) {
    return _mm_loadu_si128(reinterpret_cast<const Vector*>(Pointer));
}

void StoreVector(Bytes Pointer, Vector Value) {
    _mm_storeu_si128(reinterpret_cast<Vector*>(Pointer), Value);
}

// The string instructions, behind the processor-instruction boundary whose functions follow the host's
// calling convention. A UEFI function that calls one must keep the vector registers that convention does not
// (xmm6 to xmm15), and would save all ten in its prologue on every call, long or short: these stay out of
// line and in the UEFI convention themselves, so that only the long paths pay for it.
__attribute__((noinline)) VOID EFIAPI StringStore64(VOID* Destination, UINT64 Value, UINTN Count) {
    CpuRepStos64(Destination, Value, Count);
}

__attribute__((noinline)) VOID EFIAPI StringMove64(VOID* Destination, const VOID* Source, UINTN Count) {
    CpuRepMovs64(Destination, Source, Count);
}

// Buffer + Length - 1 must not pass the top of the address space.
bool FitsAddressSpace(const VOID* Buffer, UINTN Length) {
    return Length - 1 <= MAX_ADDRESS - reinterpret_cast<UINTN>(Buffer);
}

// Copies Length (below 16) bytes: both pieces of each size are read before either is written, so the
// source and destination may overlap either way.
void CopyShort(Bytes Destination, ConstBytes Source, UINTN Length) {
    if (Length >= 8) {
        const UINT64 Head = Load<UINT64>(Source);
        const UINT64 Tail = Load<UINT64>(Source + Length - 8);
        Store(Destination, Head);
        Store(Destination + Length - 8, Tail);
    } else if (Length >= 4) {
        const UINT32 Head = Load<UINT32>(Source);
        const UINT32 Tail = Load<UINT32>(Source + Length - 4);
        Store(Destination, Head);
        Store(Destination + Length - 4, Tail);
    } else if (Length != 0) {
        // 1 to 3 bytes: first, middle and last (some of them the same byte).
        const UINT8 First = Source[0];
        const UINT8 Middle = Source[Length / 2];
        const UINT8 Last = Source[Length - 1];
        Destination[0] = First;
        Destination[Length / 2] = Middle;
        Destination[Length - 1] = Last;
    }
}

VOID* Fill(VOID* Buffer, UINTN Length, UINT8 Value) {
    Bytes Out = static_cast<Bytes>(Buffer);
    if (Length >= kStringFillBytes) {
        const UINT64 Pattern = 0x0101010101010101ull * Value;
        StringStore64(Out, Pattern, Length / 8);
        // The tail (under 8 bytes) as one store that ends at the buffer's end.
        if (Length % 8 != 0) {
            Store(Out + Length - 8, Pattern);
        }
        return Buffer;
    }
    if (Length >= kVectorBytes) {
        const Vector Pattern = _mm_set1_epi8(static_cast<char>(Value));
        Bytes End = Out + Length;
        for (; static_cast<UINTN>(End - Out) >= kBlockBytes; Out += kBlockBytes) {
            StoreVector(Out, Pattern);
            StoreVector(Out + kVectorBytes, Pattern);
            StoreVector(Out + 2 * kVectorBytes, Pattern);
            StoreVector(Out + 3 * kVectorBytes, Pattern);
        }
        for (; static_cast<UINTN>(End - Out) >= kVectorBytes; Out += kVectorBytes) {
            StoreVector(Out, Pattern);
        }
        if (Out != End) {
            StoreVector(End - kVectorBytes, Pattern);
        }
        return Buffer;
    }
    const UINT64 Pattern = 0x0101010101010101ull * Value;
    if (Length >= 8) {
        Store(Out, Pattern);
        Store(Out + Length - 8, Pattern);
    } else if (Length >= 4) {
        Store(Out, static_cast<UINT32>(Pattern));
        Store(Out + Length - 4, static_cast<UINT32>(Pattern));
    } else if (Length != 0) {
        Out[0] = Value;
        Out[Length / 2] = Value;
        Out[Length - 1] = Value;
    }
    return Buffer;
}

// Copies upwards. Each block is read whole before it is written, which is safe while the source lies at
// or above the destination.
void CopyForward(Bytes Destination, ConstBytes Source, UINTN Length) {
    if (Length >= kStringCopyBytes) {
        // REP MOVSQ moves element by element upwards, safe for the same reason.
        const UINTN Words = Length / 8;
        StringMove64(Destination, Source, Words);
        CopyShort(Destination + Words * 8, Source + Words * 8, Length % 8);
        return;
    }
    for (; Length >= kBlockBytes; Length -= kBlockBytes, Destination += kBlockBytes, Source += kBlockBytes) {
        const Vector A = LoadVector(Source);
        const Vector B = LoadVector(Source + kVectorBytes);
        const Vector C = LoadVector(Source + 2 * kVectorBytes);
        const Vector D = LoadVector(Source + 3 * kVectorBytes);
        StoreVector(Destination, A);
        StoreVector(Destination + kVectorBytes, B);
        StoreVector(Destination + 2 * kVectorBytes, C);
        StoreVector(Destination + 3 * kVectorBytes, D);
    }
    for (; Length >= kVectorBytes;
         Length -= kVectorBytes, Destination += kVectorBytes, Source += kVectorBytes) {
        StoreVector(Destination, LoadVector(Source));
    }
    CopyShort(Destination, Source, Length);
}

// Copies downwards from the last byte, block by block: safe when the source range runs into the
// destination from below.
void CopyBackward(Bytes Destination, ConstBytes Source, UINTN Length) {
    for (; Length >= kBlockBytes; Length -= kBlockBytes) {
        const UINTN At = Length - kBlockBytes;
        const Vector A = LoadVector(Source + At);
        const Vector B = LoadVector(Source + At + kVectorBytes);
        const Vector C = LoadVector(Source + At + 2 * kVectorBytes);
        const Vector D = LoadVector(Source + At + 3 * kVectorBytes);
        StoreVector(Destination + At + 3 * kVectorBytes, D);
        StoreVector(Destination + At + 2 * kVectorBytes, C);
        StoreVector(Destination + At + kVectorBytes, B);
        StoreVector(Destination + At, A);
    }
    for (; Length >= kVectorBytes; Length -= kVectorBytes) {
        StoreVector(Destination + Length - kVectorBytes, LoadVector(Source + Length - kVectorBytes));
    }
    CopyShort(Destination, Source, Length);
}

// A 16-bit mask with bit n set where byte n of the two vectors differs.
int DifferingBytes(Vector Left, Vector Right) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(Left, Right)) ^ 0xFFFF;
}

INTN ByteDifference(ConstBytes Left, ConstBytes Right, UINTN Index) {
    return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
}

// The difference at the first differing byte of a 16-byte piece known to differ.
INTN VectorDifference(ConstBytes Left, ConstBytes Right) {
    const int Differing = DifferingBytes(LoadVector(Left), LoadVector(Right));
    return ByteDifference(Left, Right, static_cast<UINTN>(__builtin_ctz(static_cast<unsigned>(Differing))));
}

INTN Compare(ConstBytes Left, ConstBytes Right, UINTN Length) {
    UINTN Index = 0;
    // Two blocks a step: the differences of eight pieces folded into one vector, one test per 128 bytes.
    for (; Length - Index >= 2 * kBlockBytes; Index += 2 * kBlockBytes) {
        Vector Folded[4];
        for (UINTN Piece = 0; Piece < 4; Piece++) {
            const UINTN At = Index + Piece * kVectorBytes;
            Folded[Piece] = _mm_or_si128(
                _mm_xor_si128(LoadVector(Left + At), LoadVector(Right + At)),
                _mm_xor_si128(LoadVector(Left + At + kBlockBytes), LoadVector(Right + At + kBlockBytes)));
        }
        const Vector All =
            _mm_or_si128(_mm_or_si128(Folded[0], Folded[1]), _mm_or_si128(Folded[2], Folded[3]));
        if (DifferingBytes(All, _mm_setzero_si128()) != 0) {
            break;
        }
    }
    for (; Length - Index >= kVectorBytes; Index += kVectorBytes) {
        if (DifferingBytes(LoadVector(Left + Index), LoadVector(Right + Index)) != 0) {
            return VectorDifference(Left + Index, Right + Index);
        }
    }
    if (Length >= kVectorBytes) {
        // The last piece, overlapping the one before it: its first difference lies in the new bytes.
        const UINTN Last = Length - kVectorBytes;
        return DifferingBytes(LoadVector(Left + Last), LoadVector(Right + Last)) == 0
                   ? 0
                   : VectorDifference(Left + Last, Right + Last);
    }
    for (; Index < Length; Index++) {
        if (Left[Index] != Right[Index]) {
            return ByteDifference(Left, Right, Index);
        }
    }
    return 0;
}

bool AllZero(ConstBytes In, UINTN Length) {
    if (Length < kVectorBytes) {
        UINT64 Bits = 0;
        if (Length >= 8) {
            Bits = Load<UINT64>(In) | Load<UINT64>(In + Length - 8);
        } else if (Length >= 4) {
            Bits = Load<UINT32>(In) | Load<UINT32>(In + Length - 4);
        } else if (Length != 0) {
            Bits = In[0] | In[Length / 2] | In[Length - 1];
        }
        return Bits == 0;
    }
    const Vector Zero = _mm_setzero_si128();
    UINTN Index = 0;
    for (; Length - Index >= kBlockBytes; Index += kBlockBytes) {
        const Vector Bits =
            _mm_or_si128(_mm_or_si128(LoadVector(In + Index), LoadVector(In + Index + kVectorBytes)),
                         _mm_or_si128(LoadVector(In + Index + 2 * kVectorBytes),
                                      LoadVector(In + Index + 3 * kVectorBytes)));
        if (DifferingBytes(Bits, Zero) != 0) {
            return false;
        }
    }
    for (; Length - Index >= kVectorBytes; Index += kVectorBytes) {
        if (DifferingBytes(LoadVector(In + Index), Zero) != 0) {
            return false;
        }
    }
    return DifferingBytes(LoadVector(In + Length - kVectorBytes), Zero) == 0;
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
        CopyForward(Destination, Source, Length);
    } else {
        // The source range runs into the destination from below.
        CopyBackward(Destination, Source, Length);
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
    return Compare(static_cast<ConstBytes>(DestinationBuffer), static_cast<ConstBytes>(SourceBuffer), Length);
}

BOOLEAN EFIAPI IsZeroBuffer(IN CONST VOID* Buffer, IN UINTN Length) {
    if (Length == 0) {
        return TRUE;
    }
    ASSERT(Buffer != NULL);
    ASSERT(FitsAddressSpace(Buffer, Length));
    return AllZero(static_cast<ConstBytes>(Buffer), Length) ? TRUE : FALSE;
}
