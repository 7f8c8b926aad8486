// HII helpers of the form modules: package lists, strings in every language, IFR opcodes built at run time
// and spliced into registered forms between labels, configuration strings, the browser's uncommitted data,
// and the engine that checks settings against a form's IFR or resets them to their defaults.
#pragma once

#include "Library/BaseLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"
#include "Uefi/UefiInternalFormRepresentation.h"
#include "Uefi/UefiSpec.h"

// ---- Opcode buffers ----

// A growable buffer of IFR opcodes; callers hold it as an opaque handle.
struct OpCodeBuffer {
    UINT8* Buffer;
    UINTN BufferSize;
    UINTN Position;
};

inline constexpr UINTN HII_OPCODE_BUFFER_INCREMENT = 512;

// Generated form content stands between a start and an end label with this GUID.
inline constexpr EFI_GUID gHiiLabelGuid = {
    0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
inline constexpr UINT8 HII_LABEL_EXTEND_OPCODE = 0x00;

#pragma pack(push, 1)
struct HII_IFR_GUID_LABEL {
    EFI_IFR_OP_HEADER Header;
    EFI_GUID Guid;
    UINT8 ExtendOpCode;
    UINT16 Number;
};
#pragma pack(pop)
static_assert(sizeof(HII_IFR_GUID_LABEL) == 21);

// A GUID opcode with this GUID before a question means the question's offset and width count bits.
inline constexpr EFI_GUID gHiiBitFieldVarStoreGuid = {
    0x82DDD68B, 0x9163, 0x4187, {0x9B, 0x27, 0x20, 0xA8, 0xFD, 0x60, 0xA7, 0x1D}};
// Numeric flags of bit-field questions: the width in bits, and unsigned display from 0x40 on.
inline constexpr UINT8 HII_IFR_NUMERIC_SIZE_BIT = 0x3F;

VOID* EFIAPI HiiOpCodeBufferAllocate();
VOID EFIAPI HiiOpCodeBufferFree(IN VOID* OpCodeHandle);
UINT8* EFIAPI HiiOpCodeBufferGrow(IN VOID* OpCodeHandle, IN UINTN Size);
UINT8* EFIAPI HiiOpCodeAppendExtended(IN VOID* OpCodeHandle, IN VOID* OpCodeTemplate, IN UINT8 OpCode,
                                      IN UINTN OpCodeSize, IN UINTN ExtensionSize, IN UINT8 Scope);
UINT8* EFIAPI HiiOpCodeAppend(IN VOID* OpCodeHandle, IN VOID* OpCodeTemplate, IN UINT8 OpCode,
                              IN UINTN OpCodeSize);
UINT8* EFIAPI HiiRawOpCodeAppend(IN VOID* OpCodeHandle, IN VOID* RawOpCodeHandle);
UINT8* EFIAPI HiiEndOpCodeAdd(IN VOID* OpCodeHandle);

// ---- Opcode builders: each returns the new opcode's address in the buffer ----
UINT8* EFIAPI HiiSubtitleOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_STRING_ID Prompt, IN UINT8 Scope);
UINT8* EFIAPI HiiOneOfOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_QUESTION_ID QuestionId,
                                IN EFI_VARSTORE_ID VarStoreId, IN UINT16 VarOffset, IN EFI_STRING_ID Prompt,
                                IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN UINT8 OneOfFlags,
                                IN VOID* OptionsOpCodeHandle);
UINT8* EFIAPI HiiCheckBoxOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_QUESTION_ID QuestionId, IN UINT16 VarOffset,
                                   IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help, IN UINT8 QuestionFlags,
                                   IN UINT8 CheckBoxFlags);
UINT8* EFIAPI HiiOneOfOptionOpCodeAdd(IN VOID* OpCodeHandle, IN UINT16 StringId, IN UINT8 Flags,
                                      IN UINT8 Type, IN UINT64 Value);
UINT8* EFIAPI HiiActionOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_QUESTION_ID QuestionId,
                                 IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help);
UINT8* EFIAPI HiiGotoOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_FORM_ID FormId, IN EFI_STRING_ID Prompt,
                               IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN EFI_QUESTION_ID QuestionId);
UINT8* EFIAPI HiiGotoExOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help,
                                 IN EFI_QUESTION_ID QuestionId, IN CONST EFI_GUID* FormSetGuid,
                                 IN EFI_STRING_ID DevicePath);
UINT8* EFIAPI HiiLabelOpCodeAdd(IN VOID* OpCodeHandle);

// The bytes of a one-of option's value for each value type.
UINTN EFIAPI HiiValueWidthOfType(IN UINT8 Type);

// ---- Package lists and forms ----
// Packages are given as pointers to a 32-bit length (counting itself) followed by the package; the list ends
// with NULL.
EFI_HII_HANDLE EFIAPI HiiPackageListAdd(IN CONST EFI_GUID* PackageListGuid,
                                        IN EFI_HANDLE DeviceHandle OPTIONAL, ...);
VOID EFIAPI HiiPackageListRemove(IN EFI_HII_HANDLE HiiHandle);
EFI_HII_HANDLE* EFIAPI HiiHandleListGet();
EFI_STATUS EFIAPI HiiFormSetOpCodesGet(IN EFI_HII_HANDLE HiiHandle, OUT UINT8** Buffer,
                                       OUT UINTN* BufferSize);
BOOLEAN EFIAPI HiiFormSetLookup(IN EFI_HII_HANDLE HiiHandle, IN CONST EFI_GUID* ClassGuid,
                                OUT EFI_GUID* FormSetGuid, OUT EFI_STRING_ID* FormSetTitle,
                                OUT EFI_STRING_ID* FormSetHelp);
EFI_STATUS EFIAPI HiiFormUpdate(IN EFI_HII_HANDLE HiiHandle, IN CONST EFI_GUID* FormSetGuid OPTIONAL,
                                IN EFI_FORM_ID FormId, IN VOID* StartOpCodeHandle,
                                IN VOID* EndOpCodeHandle OPTIONAL);

// ---- Strings ----
CHAR8* EFIAPI HiiSupportedLanguages(IN EFI_HII_HANDLE HiiHandle);
EFI_STRING EFIAPI HiiStringFetch(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId);
EFI_STRING_ID EFIAPI HiiStringStore(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId,
                                    IN CONST EFI_STRING String);

// ---- Configuration strings ----
// A module binds these to its one variable store (VarStoreGuid, VarStoreName).
EFI_STRING EFIAPI HiiConfigHeaderBuild(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                       IN EFI_HANDLE DriverHandle OPTIONAL);
BOOLEAN EFIAPI HiiConfigHeaderMatch(IN CONST EFI_STRING ConfigHdr, IN CONST EFI_GUID* VarStoreGuid,
                                    IN CONST CHAR16* VarStoreName);
BOOLEAN EFIAPI HiiConfigElementCompare(IN CONST EFI_STRING FirstString, IN CONST EFI_STRING SecondString,
                                       IN CONST CHAR16* StartSearchString, IN CONST CHAR16* StopSearchString);
EFI_STRING EFIAPI HiiBrowserDataGet(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                    IN CONST EFI_STRING SetResultsData OPTIONAL);
// The browser's uncommitted data of a buffer store as a block of Size bytes, through the configuration
// routing and the dummy header "GUID=0...0&NAME=0000&PATH=00". Get leaves Block as it was when the exchange
// fails; both answer whether it succeeded.
BOOLEAN EFIAPI HiiBrowserBlockGet(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                  IN OUT UINT8* Block, IN UINTN Size);
BOOLEAN EFIAPI HiiBrowserBlockSet(IN CONST EFI_GUID* VarStoreGuid, IN CONST CHAR16* VarStoreName,
                                  IN CONST UINT8* Block, IN UINTN Size);
// ExtractConfig of a module's one buffer store: Block (Size bytes) converted for Request, which is built as
// "<header>&OFFSET=0&WIDTH=<Size>" when NULL or without "OFFSET"; EFI_NOT_FOUND for a request of another
// store. *Progress as the configuration-access protocol gives it.
EFI_STATUS EFIAPI HiiBlockExtract(IN CONST EFI_STRING Request OPTIONAL, IN CONST EFI_GUID* VarStoreGuid,
                                  IN CONST CHAR16* VarStoreName, IN EFI_HANDLE DriverHandle,
                                  IN CONST UINT8* Block, IN UINTN Size, OUT EFI_STRING* Progress,
                                  OUT EFI_STRING* Results);
EFI_STATUS EFIAPI ExtractConfigNotFound(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                        IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                        OUT EFI_STRING* Results);
EFI_STATUS EFIAPI RouteConfigNotFound(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                      IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);

// Value actions of HiiConfigValueAction.
inline constexpr UINT8 HII_VALUE_ACTION_SET_DEFAULTS = 1;
inline constexpr UINT8 HII_VALUE_ACTION_CHECK = 2;

BOOLEAN EFIAPI HiiConfigValueAction(IN CONST EFI_STRING Request OPTIONAL, IN UINT16 DefaultId,
                                    IN UINT8 ActionType);

// Helpers of the engine.
EFI_STATUS EFIAPI HiiConfigNumberParse(IN EFI_STRING ValueString, OUT UINT8** ValueData,
                                       OUT UINTN* ValueLength);
EFI_STATUS EFIAPI HiiConfigElementValueGet(IN CONST CHAR16* Key, IN EFI_STRING ConfigText, OUT UINT64* Value);
EFI_STATUS EFIAPI HiiConfigStringToBuffer(OUT UINT8* Buffer, IN UINT8 BufferKind, IN EFI_STRING ConfigText);

struct HII_BLOCK_DATA {
    ListLink Link;
    UINT16 Offset;
    UINT16 Width;
};
BOOLEAN EFIAPI HiiBlockRangeFind(IN UINT16 Offset, IN UINT16 Width, IN ListLink* BlockList);
