// The format engine behind every formatted text of the firmware.
//
// Arguments are collected by their conversion: 32-bit conversions read a 32-bit value, the 'l'/'L' forms,
// %r and %p read 64 bits, and the text conversions read pointers. Under the x86-64 UEFI calling convention
// every argument occupies one 8-byte slot, but the upper half of the slot of a 32-bit argument is not
// defined, so it is never read as part of the value.
#include "Library/PrintLib.h"

#include <cstring>

#include "../BaseLib/BaseDebug.h"
#include "Library/BaseLib.h"
#include "PrintFill.h"
#include "PrintStatusText.h"
#include "Uefi/UefiSpec.h"

namespace {

constexpr UINTN kCallerFlags = OUTPUT_UNICODE | FORMAT_UNICODE;

// Reads character Index of a format or argument text of 1 or 2 bytes per character.
UINT32 ReadCharacter(const CHAR8* Text, UINTN BytesPerCharacter, UINTN Index) {
    if (BytesPerCharacter == 1) {
        return static_cast<UINT8>(Text[Index]);
    }
    // The text may sit at any address; a fixed-size copy is one unaligned load.
    UINT16 Character;
    std::memcpy(&Character, Text + Index * 2, sizeof(Character));
    return Character;
}

// Characters of Text before its terminator, at most Limit.
UINTN BoundedLength(const CHAR8* Text, UINTN BytesPerCharacter, UINTN Limit) {
    UINTN Length = 0;
    while (Length < Limit && ReadCharacter(Text, BytesPerCharacter, Length) != 0) {
        Length++;
    }
    return Length;
}

struct Output {
    CHAR8* Buffer;
    CHAR8* End;
    INTN Increment;

    void Fill(UINTN Count, UINTN Character) {
        // Count may come from a caller's width; the fill stops at the end of the buffer anyway, so
        // clamp it to what can still be written to keep the loop short.
        UINTN Room = static_cast<UINTN>(End - Buffer) >> (Increment == 2 ? 1 : 0);
        if (Count > Room) {
            Count = Room;
        }
        Buffer = FillCharacters(Buffer, End, static_cast<INTN>(Count), Character, Increment);
    }
    void Put(UINTN Character) { Buffer = FillCharacters(Buffer, End, 1, Character, Increment); }
    [[nodiscard]] bool Full() const { return Buffer >= End; }
};

UINTN Excess(UINTN Larger, UINTN Smaller) {
    return Larger > Smaller ? Larger - Smaller : 0;
}

// Lays out one converted text: leading spaces to the width, sign, zeros or spaces to the precision, the
// text itself, trailing spaces when left-aligned.
struct Item {
    const CHAR8* Text = nullptr;
    UINTN BytesPerCharacter = 1;
    UINTN TextLength = 0; // characters of Text to write
    bool IsNumber = false;
    bool Reversed = false; // Text points at the last digit of a reversed digit buffer
    CHAR8 Sign = 0;
    bool Commas = false;
};

void EmitItem(Output& Out, const Item& It, UINTN Flags, UINTN Width, UINTN Precision) {
    UINTN Length = It.TextLength;
    if (It.Commas && It.TextLength > 0) {
        Length += (It.TextLength - 1) / 3;
    }
    if (It.Sign != 0) {
        Length++;
    }
    UINTN Padded = Precision > Length ? Precision : Length;
    bool HasWidth = (Flags & PAD_TO_WIDTH) != 0;
    bool Left = (Flags & LEFT_JUSTIFY) != 0;

    if (HasWidth && !Left) {
        Out.Fill(Excess(Width, Padded), ' ');
    }
    if (It.IsNumber) {
        if (It.Sign != 0) {
            Out.Put(static_cast<UINT8>(It.Sign));
        }
        Out.Fill(Padded - Length, '0');
    } else {
        Out.Fill(Padded - Length, ' ');
    }
    for (UINTN Index = 0; Index < It.TextLength && !Out.Full(); Index++) {
        if (It.Reversed) {
            Out.Put(static_cast<UINT8>(*(It.Text - Index)));
            UINTN Remaining = It.TextLength - Index - 1;
            if (It.Commas && Remaining != 0 && Remaining % 3 == 0) {
                Out.Put(',');
            }
        } else {
            Out.Put(ReadCharacter(It.Text, It.BytesPerCharacter, Index));
        }
    }
    if (HasWidth && Left) {
        Out.Fill(Excess(Width, Padded), ' ');
    }
}

// An 8-bit text item, cut to the precision when one was given.
Item TextItem(const CHAR8* Text, UINTN BytesPerCharacter, UINTN Flags, UINTN& Precision) {
    Item It;
    It.Text = Text;
    It.BytesPerCharacter = BytesPerCharacter;
    UINTN Limit = (Flags & PRECISION) != 0 ? Precision : PcdMaximumUnicodeStringLength;
    It.TextLength = BoundedLength(Text, BytesPerCharacter, Limit);
    if ((Flags & PRECISION) == 0) {
        Precision = It.TextLength;
    }
    return It;
}

} // namespace

UINTN EFIAPI PrintFormatCore(IN CONST CHAR8* Format, IN UINTN Flags, IN VA_LIST ArgumentList,
                             IN UINTN BufferSize, OUT CHAR8* Buffer) {
    if (BufferSize != 0) {
        // clang-format off
        ASSERT((Buffer != ((void *) 0)));
        if (Buffer == NULL) {
            return 0;
        }
        ASSERT((Format != ((void *) 0)));
        // clang-format on
        if (Format == NULL) {
            return 0;
        }
    }
    UINTN BytesPerFormat = (Flags & FORMAT_UNICODE) != 0 ? 2 : 1;
    UINTN BytesPerOutput = (Flags & OUTPUT_UNICODE) != 0 ? 2 : 1;
    UINTN Limit = BytesPerOutput == 2 ? PcdMaximumUnicodeStringLength : PcdMaximumAsciiStringLength;
    ASSERT(BufferSize <= Limit);
    if (BufferSize > Limit) {
        return 0;
    }
    // The format is measured even when nothing is to be written; a NULL format (allowed with no buffer)
    // measures 0.
    UINTN FormatLimit = BytesPerFormat == 2 ? PcdMaximumUnicodeStringLength : PcdMaximumAsciiStringLength;
    bool FormatTooLong =
        Format != NULL && BoundedLength(Format, BytesPerFormat, FormatLimit + 1) > FormatLimit;
    ASSERT(!FormatTooLong);
    if (FormatTooLong) {
        return 0;
    }
    if (BufferSize == 0) {
        return 0;
    }

    Flags &= kCallerFlags;
    Output Out{Buffer, Buffer + (BufferSize - 1) * BytesPerOutput, static_cast<INTN>(BytesPerOutput)};
    UINTN Position = 0;
    auto At = [&](UINTN Index) { return ReadCharacter(Format, BytesPerFormat, Index); };

    // Both "\n" and "\n\r" and "\r\n" become one line end; a lone "\r" stays.
    auto EmitLineBreak = [&](UINT32 Character) {
        if (Character == '\n') {
            Out.Put('\r');
            Out.Put('\n');
            if (At(Position + 1) == '\r') {
                Position++;
            }
        } else if (At(Position + 1) == '\n') {
            Out.Put('\r');
            Out.Put('\n');
            Position++;
        } else {
            Out.Put('\r');
        }
    };

    CHAR8 Digits[65];
    CHAR8 Nested[PRINT_NESTED_BUFFER_SIZE];

    while (!Out.Full()) {
        UINT32 Character = At(Position);
        if (Character == 0) {
            break;
        }
        if (Character == '\n' || Character == '\r') {
            EmitLineBreak(Character);
            Position++;
            continue;
        }
        if (Character != '%') {
            Out.Put(Character);
            Position++;
            continue;
        }

        // A conversion: flags, width and precision, then the conversion character.
        Flags &= kCallerFlags;
        UINTN Width = 0;
        UINTN Precision = 1;
        bool Parsing = true;
        while (Parsing) {
            Position++;
            Character = At(Position);
            switch (Character) {
            case '.':
                Flags |= PRECISION;
                Precision = 0;
                break;
            case '-':
                Flags |= LEFT_JUSTIFY;
                break;
            case '+':
                Flags |= PREFIX_SIGN;
                break;
            case ' ':
                Flags |= PREFIX_BLANK;
                break;
            case ',':
                Flags |= COMMA_TYPE;
                break;
            case 'l':
            case 'L':
                Flags |= LONG_TYPE;
                break;
            case '*':
                if ((Flags & PRECISION) == 0) {
                    Flags |= PAD_TO_WIDTH;
                    Width = VA_ARG(ArgumentList, UINT32);
                } else {
                    Precision = VA_ARG(ArgumentList, UINT32);
                }
                break;
            case '0':
                if ((Flags & PRECISION) == 0) {
                    Flags |= PREFIX_ZERO;
                }
                [[fallthrough]];
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                UINTN Count = 0;
                while (Character >= '0' && Character <= '9') {
                    // Saturate rather than wrap: a huge width simply fills the rest of the buffer.
                    Count = Count > PcdMaximumUnicodeStringLength ? Count : Count * 10 + (Character - '0');
                    Position++;
                    Character = At(Position);
                }
                Position--;
                if ((Flags & PRECISION) == 0) {
                    Flags |= PAD_TO_WIDTH;
                    Width = Count;
                } else {
                    Precision = Count;
                }
                break;
            }
            default:
                Parsing = false;
                break;
            }
        }

        Item It;
        bool IsNumeric = false;
        bool IsPointer = false;
        switch (Character) {
        case 0:
            // The format ends inside a conversion: print nothing for it.
            continue;
        case '\n':
        case '\r':
            EmitLineBreak(Character);
            Position++;
            continue;
        case 'p':
            Flags &= ~(PREFIX_BLANK | PREFIX_SIGN | PREFIX_ZERO | LONG_TYPE);
            Flags |= LONG_TYPE;
            IsPointer = true;
            [[fallthrough]];
        case 'X':
            Flags |= PREFIX_ZERO;
            [[fallthrough]];
        case 'x':
            Flags |= RADIX_HEX;
            [[fallthrough]];
        case 'u':
            if ((Flags & RADIX_HEX) == 0) {
                Flags |= UNSIGNED_TYPE; // '+' and ' ' still put their sign in front
            }
            [[fallthrough]];
        case 'd':
            IsNumeric = true;
            break;
        case 'a':
        case 's':
        case 'S': {
            const CHAR8* Text;
            UINTN Bytes = 1;
            if (Character == 'a') {
                Text = VA_ARG(ArgumentList, const CHAR8*);
            } else {
                Text = reinterpret_cast<const CHAR8*>(VA_ARG(ArgumentList, const CHAR16*));
                Flags |= ARGUMENT_UNICODE;
                Bytes = 2;
            }
            if (Text == NULL) {
                Text = "<null string>";
                Bytes = 1;
            }
            It = TextItem(Text, Bytes, Flags, Precision);
            break;
        }
        case 'c': {
            UINT16 Wide = static_cast<UINT16>(VA_ARG(ArgumentList, UINT32) & 0xFFFF);
            static_assert(sizeof(Wide) == 2);
            // One 16-bit character, kept in Digits so that the item can point at it.
            StoreUnaligned16(reinterpret_cast<UINT16*>(Digits), Wide);
            It.Text = Digits;
            It.BytesPerCharacter = 2;
            It.TextLength = 1;
            Precision = 1;
            break;
        }
        case 'g': {
            const GUID* Guid = VA_ARG(ArgumentList, const GUID*);
            const CHAR8* Text = "<null guid>";
            if (Guid != NULL) {
                // The GUID may sit at any address: read its fields as bytes.
                const UINT8* Bytes = reinterpret_cast<const UINT8*>(Guid);
                PrintFormatNested(
                    Nested, sizeof(Nested), 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    LoadUnaligned32(reinterpret_cast<const UINT32*>(Bytes)),
                    static_cast<UINT32>(LoadUnaligned16(reinterpret_cast<const UINT16*>(Bytes + 4))),
                    static_cast<UINT32>(LoadUnaligned16(reinterpret_cast<const UINT16*>(Bytes + 6))),
                    static_cast<UINT32>(Bytes[8]), static_cast<UINT32>(Bytes[9]),
                    static_cast<UINT32>(Bytes[10]), static_cast<UINT32>(Bytes[11]),
                    static_cast<UINT32>(Bytes[12]), static_cast<UINT32>(Bytes[13]),
                    static_cast<UINT32>(Bytes[14]), static_cast<UINT32>(Bytes[15]));
                Text = Nested;
            }
            It = TextItem(Text, 1, Flags, Precision);
            break;
        }
        case 't': {
            const EFI_TIME* Time = VA_ARG(ArgumentList, const EFI_TIME*);
            const CHAR8* Text = "<null time>";
            if (Time != NULL) {
                PrintFormatNested(Nested, sizeof(Nested), 0, "%02d/%02d/%04d  %02d:%02d",
                                  static_cast<UINT32>(Time->Month), static_cast<UINT32>(Time->Day),
                                  static_cast<UINT32>(Time->Year), static_cast<UINT32>(Time->Hour),
                                  static_cast<UINT32>(Time->Minute));
                Text = Nested;
            }
            It = TextItem(Text, 1, Flags, Precision);
            break;
        }
        case 'r': {
            RETURN_STATUS Status = VA_ARG(ArgumentList, UINT64);
            const CHAR8* Text = StatusText(Status);
            if (Text == NULL) {
                PrintFormatNested(Nested, sizeof(Nested), 0, "%08X", static_cast<UINT32>(Status));
                Text = Nested;
            }
            It = TextItem(Text, 1, Flags, Precision);
            break;
        }
        default: {
            // '%' and every character that names no conversion print as themselves.
            StoreUnaligned16(reinterpret_cast<UINT16*>(Digits), static_cast<UINT16>(Character));
            It.Text = Digits;
            It.BytesPerCharacter = 2;
            It.TextLength = 1;
            Precision = 1;
            break;
        }
        }

        if (IsNumeric) {
            UINT64 Value;
            bool Negative = false;
            if (IsPointer) {
                Value = reinterpret_cast<UINTN>(VA_ARG(ArgumentList, VOID*));
            } else if ((Flags & LONG_TYPE) != 0) {
                Value = VA_ARG(ArgumentList, UINT64);
                if ((Flags & (RADIX_HEX | UNSIGNED_TYPE)) == 0 && static_cast<INT64>(Value) < 0) {
                    Negative = true;
                }
            } else {
                UINT32 Value32 = VA_ARG(ArgumentList, UINT32);
                Value = Value32;
                if ((Flags & (RADIX_HEX | UNSIGNED_TYPE)) == 0 && static_cast<INT32>(Value32) < 0) {
                    Negative = true;
                    Value = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Value32)));
                }
            }
            UINTN Radix = 10;
            if ((Flags & RADIX_HEX) != 0) {
                Radix = 16;
                Flags &= ~COMMA_TYPE;
            } else {
                if (Negative) {
                    Value = 0 - Value;
                    It.Sign = '-';
                } else if ((Flags & PREFIX_SIGN) != 0) {
                    It.Sign = '+';
                } else if ((Flags & PREFIX_BLANK) != 0) {
                    It.Sign = ' ';
                }
            }
            if ((Flags & COMMA_TYPE) != 0) {
                Flags &= ~PREFIX_ZERO;
                Precision = 1;
                It.Commas = true;
            }
            It.IsNumber = true;
            It.Reversed = true;
            It.Text = ValueToDigits(Digits, Value, Radix);
            It.TextLength = static_cast<UINTN>(It.Text - Digits);
            if (Value == 0 && Precision == 0) {
                It.TextLength = 0;
            }
            Flags |= ARGUMENT_REVERSED;
            if ((Flags & (PAD_TO_WIDTH | LEFT_JUSTIFY | PREFIX_ZERO | PRECISION)) ==
                (PAD_TO_WIDTH | PREFIX_ZERO)) {
                Precision = Width;
            }
        }

        EmitItem(Out, It, Flags, Width, Precision);
        Position++;
    }

    // The end pointer leaves room for one terminator of the output width.
    FillCharacters(Out.Buffer, Out.Buffer + BytesPerOutput, 1, 0, static_cast<INTN>(BytesPerOutput));
    return static_cast<UINTN>(Out.Buffer - Buffer) / BytesPerOutput;
}
