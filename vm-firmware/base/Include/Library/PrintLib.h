// The format engine: 8-bit and 16-bit formatted text into a caller's buffer, never past its end.
#pragma once

#include "Uefi/UefiBaseType.h"

// Flags of PrintFormatCore. The caller sets only the output and format widths; the others are the
// engine's per-conversion state and WideValueToStringS's options.
inline constexpr UINTN LEFT_JUSTIFY = 0x0001;
inline constexpr UINTN PREFIX_SIGN = 0x0002;
inline constexpr UINTN PREFIX_BLANK = 0x0004;
inline constexpr UINTN COMMA_TYPE = 0x0008;
inline constexpr UINTN LONG_TYPE = 0x0010;
inline constexpr UINTN PREFIX_ZERO = 0x0020;
inline constexpr UINTN OUTPUT_UNICODE = 0x0040;
inline constexpr UINTN RADIX_HEX = 0x0080;
inline constexpr UINTN FORMAT_UNICODE = 0x0100;
inline constexpr UINTN PAD_TO_WIDTH = 0x0200;
inline constexpr UINTN ARGUMENT_UNICODE = 0x0400;
inline constexpr UINTN PRECISION = 0x0800;
inline constexpr UINTN ARGUMENT_REVERSED = 0x1000;
inline constexpr UINTN UNSIGNED_TYPE = 0x4000;

// Size of the buffer the engine formats GUIDs, times and unknown status values into.
inline constexpr UINTN PRINT_NESTED_BUFFER_SIZE = 38;

// Formats Format (8-bit, or 16-bit when Flags has FORMAT_UNICODE) into Buffer (8-bit characters, or 16-bit
// when Flags has OUTPUT_UNICODE). BufferSize counts characters of the output width. Writes at most
// BufferSize - 1 characters and a terminator; returns the characters written, terminator not counted.
// Arguments are read with the width their conversion names: 32 bits for %d %u %x %X %c and '*', 64 bits
// for the 'l'/'L' forms, %r and %p, pointers for %a %s %g %t.
UINTN EFIAPI PrintFormatCore(IN CONST CHAR8* Format, IN UINTN Flags, IN VA_LIST ArgumentList,
                             IN UINTN BufferSize, OUT CHAR8* Buffer);

// 16-bit format into a 16-bit buffer; BufferSize in bytes. The buffer must be 2-byte aligned.
UINTN EFIAPI WideFormatVa(OUT CHAR16* StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16* FormatString,
                          IN VA_LIST Marker);
UINTN EFIAPI WideFormat(OUT CHAR16* StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16* FormatString, ...);

// 8-bit format into an 8-bit buffer of BufferSize characters (the engine passes 38 for its nested texts).
UINTN EFIAPI PrintFormatNested(OUT CHAR8* Buffer, IN UINTN BufferSize, IN UINTN Flags,
                               IN CONST CHAR8* FormatString, ...);

// One number as 16-bit text of a fixed width. Only PREFIX_ZERO and RADIX_HEX of Flags are used; a Width of
// 0 means 37 without zero padding. BufferSize in bytes.
RETURN_STATUS EFIAPI WideValueToStringS(IN OUT CHAR16* Buffer, IN UINTN BufferSize, IN UINTN Flags,
                                        IN INT64 Value, IN UINTN Width);

// Writes a 0 and then the digits of Value, least significant first; returns the address of the last digit.
// Buffer must hold 65 characters (64 binary-width digits and the leading 0).
CHAR8* EFIAPI ValueToDigits(OUT CHAR8* Buffer, IN UINT64 Value, IN UINTN Radix);

// Writes Character Count times while Buffer is below EndBuffer, Increment (1 or 2) bytes each; returns the
// advanced Buffer.
CHAR8* EFIAPI PrintFillBuffer(OUT CHAR8* Buffer, IN CHAR8* EndBuffer, IN INTN Count, IN UINTN Character,
                              IN INTN Increment);
