// Base types of the virtual-machine firmware, as the UEFI specification defines them for x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uint64_t;
using INTN = std::int64_t;
using BOOLEAN = std::uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t; // UCS-2, written with u"" literals
using VOID = void;

// Code may hold a pointer in a UINTN without losing bits; a build for 32-bit pointers stops here.
static_assert(sizeof(UINTN) == sizeof(void*), "x86-64 only");

// 1 in the PEI form of the base library (the build setting PHASE pei), which keeps no caches.
#ifndef VMFW_PHASE_PEI
#define VMFW_PHASE_PEI 0
#endif

// BOOLEAN is a byte, not bool: a value such as 2 counts as true in a condition but does not equal
// TRUE.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

#ifndef NULL
#define NULL nullptr
#endif

// The x86-64 UEFI calling convention, so that our function tables are call-compatible with UEFI images.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
#define GLOBAL_REMOVE_IF_UNREFERENCED

// Variadic arguments of EFIAPI functions follow the same convention.
using VA_LIST = __builtin_ms_va_list;
// These work on the Microsoft-convention list, so VA_START belongs in an EFIAPI function; a
// function of the default convention needs the standard va_list.
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_ms_va_copy(Dest, Start)

using PHYSICAL_ADDRESS = UINT64;

inline constexpr UINTN MAX_UINTN = UINT64_MAX;
inline constexpr UINT64 MAX_UINT64 = UINT64_MAX;
inline constexpr UINT32 MAX_UINT32 = UINT32_MAX;
inline constexpr UINT16 MAX_UINT16 = UINT16_MAX;
inline constexpr UINT8 MAX_UINT8 = UINT8_MAX;
inline constexpr INTN MAX_INTN = INT64_MAX;
inline constexpr UINTN MAX_ADDRESS = UINT64_MAX;

// BIT0 to BIT31 are 32 bits wide, so ~BIT0 is 0xFFFFFFFE and, used as a mask on a UINT64, also
// clears the upper half. Widen the bit before inverting it.
#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u
#define BIT23 0x00800000u
#define BIT31 0x80000000u
#define BIT63 0x8000000000000000ull

// The first character goes into the lowest byte, so that a little-endian store puts the text in
// reading order: 'M', 'Z' gives 0x5A4D, in memory 4D 5A.
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H)                                                                 \
    (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

// Needs a real array; for a pointer, such as an array parameter, it divides the pointer's size
// instead.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define OFFSET_OF(TYPE, Field) ((UINTN)offsetof(TYPE, Field))
// Goes from a field back to the structure holding it: a Record of 0x1008 whose Field has offset 8
// gives 0x1000. Record must really point at that field.
#define BASE_CR(Record, TYPE, Field) ((TYPE*)((CHAR8*)(Record)-OFFSET_OF(TYPE, Field)))
// Rounds up to a power of two and leaves aligned values alone: 0x1234 with 0x1000 adds 0xDCC and
// gives 0x2000. Both arguments are evaluated more than once, so they must have no side effects.
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment)-1)))

// Return status of base-library functions: the same encoding as EFI_STATUS.
using RETURN_STATUS = UINTN;
// Sets the top bit: code 5 becomes 0x8000000000000005. MAX_BIT may be defined further down because
// the macro is expanded only where it is used.
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))
// The top bit is the sign bit of an INTN, so errors are negative, while success and warnings are
// not and do not count as errors.
#define RETURN_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)
inline constexpr UINTN MAX_BIT = 0x8000000000000000ull;

#define RETURN_SUCCESS 0
#define RETURN_LOAD_ERROR ENCODE_ERROR(1)
#define RETURN_INVALID_PARAMETER ENCODE_ERROR(2)
#define RETURN_UNSUPPORTED ENCODE_ERROR(3)
#define RETURN_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define RETURN_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define RETURN_NOT_READY ENCODE_ERROR(6)
#define RETURN_DEVICE_ERROR ENCODE_ERROR(7)
#define RETURN_WRITE_PROTECTED ENCODE_ERROR(8)
#define RETURN_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define RETURN_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define RETURN_VOLUME_FULL ENCODE_ERROR(11)
#define RETURN_NO_MEDIA ENCODE_ERROR(12)
#define RETURN_MEDIA_CHANGED ENCODE_ERROR(13)
#define RETURN_NOT_FOUND ENCODE_ERROR(14)
#define RETURN_ACCESS_DENIED ENCODE_ERROR(15)
#define RETURN_NO_RESPONSE ENCODE_ERROR(16)
#define RETURN_NO_MAPPING ENCODE_ERROR(17)
#define RETURN_TIMEOUT ENCODE_ERROR(18)
#define RETURN_NOT_STARTED ENCODE_ERROR(19)
#define RETURN_ALREADY_STARTED ENCODE_ERROR(20)
#define RETURN_ABORTED ENCODE_ERROR(21)
#define RETURN_ICMP_ERROR ENCODE_ERROR(22)
#define RETURN_TFTP_ERROR ENCODE_ERROR(23)
#define RETURN_PROTOCOL_ERROR ENCODE_ERROR(24)
#define RETURN_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define RETURN_SECURITY_VIOLATION ENCODE_ERROR(26)
#define RETURN_CRC_ERROR ENCODE_ERROR(27)
#define RETURN_END_OF_MEDIA ENCODE_ERROR(28)
// The codes are not consecutive: 29 and 30 have no name here.
#define RETURN_END_OF_FILE ENCODE_ERROR(31)
#define RETURN_INVALID_LANGUAGE ENCODE_ERROR(32)
#define RETURN_COMPROMISED_DATA ENCODE_ERROR(33)
// Warnings reuse the low numbers of the errors, so only the whole value tells them apart: 1 is
// this warning, 0x8000000000000001 is RETURN_LOAD_ERROR.
#define RETURN_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define RETURN_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define RETURN_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define RETURN_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define RETURN_WARN_STALE_DATA ENCODE_WARNING(5)
#define RETURN_WARN_FILE_SYSTEM ENCODE_WARNING(6)

// The first three fields are little-endian integers and Data4 is plain bytes, so a GUID beginning
// AF9FFD67 is stored as 67 FD 9F AF.
struct GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(GUID) == 16);
