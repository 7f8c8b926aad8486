// Growable opcode buffers and the IFR opcode builders. Every opcode built here is at most 0x7F bytes, so its
// length fits the 7-bit length field of the opcode header.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"

// Builds a stream of form opcodes in a pool buffer that grows on demand. Each builder fills a
// zeroed template on the stack and passes it to the append functions, which write the two header
// bytes, reserve room through HiiOpCodeBufferGrow and copy the template in. The handle holds the
// buffer, its capacity and the write position, and opcodes follow each other in call order. Growth
// can move the buffer, so a returned opcode pointer is good only until the next append.
VOID* EFIAPI HiiOpCodeBufferAllocate() {
    auto* Handle = static_cast<OpCodeBuffer*>(PoolAllocate(sizeof(OpCodeBuffer)));
    if (Handle == NULL) {
        return NULL;
    }
    Handle->Buffer = static_cast<UINT8*>(PoolAllocate(HII_OPCODE_BUFFER_INCREMENT));
    // The handle is useless without a buffer, so it is released and the caller sees a single
    // failure result.
    if (Handle->Buffer == NULL) {
        PoolFree(Handle);
        return NULL;
    }
    Handle->BufferSize = HII_OPCODE_BUFFER_INCREMENT;
    Handle->Position = 0;
    return Handle;
}

// Frees the buffer together with the handle, so opcode pointers obtained from it end here too.
VOID EFIAPI HiiOpCodeBufferFree(IN VOID* OpCodeHandle) {
    // clang-format off
    ASSERT(OpCodeHandle != ((void *) 0));
    // clang-format on
    auto* Handle = static_cast<OpCodeBuffer*>(OpCodeHandle);
    // The buffer goes first, because its address is stored in the handle.
    if (Handle->Buffer != NULL) {
        PoolFree(Handle->Buffer);
    }
    PoolFree(Handle);
}

// Reserves Size bytes at the write position and returns their address without initializing them.
// If growth fails, the handle's buffer, capacity and position keep their values.
UINT8* EFIAPI HiiOpCodeBufferGrow(IN VOID* OpCodeHandle, IN UINTN Size) {
    // clang-format off
    ASSERT(OpCodeHandle != ((void *) 0));
    // clang-format on
    auto* Handle = static_cast<OpCodeBuffer*>(OpCodeHandle);
    if (Handle->Position + Size > Handle->BufferSize) {
        // Adding an increment beyond the request leaves at least that much free afterwards, so a
        // run of small opcodes does not reallocate each time.
        UINTN NewSize = Handle->BufferSize + Size + HII_OPCODE_BUFFER_INCREMENT;
        auto* Buffer = static_cast<UINT8*>(PoolReallocate(Handle->BufferSize, NewSize, Handle->Buffer));
        // clang-format off
        ASSERT(Buffer != ((void *) 0));
        // clang-format on
        if (Buffer == NULL) {
            return NULL;
        }
        Handle->Buffer = Buffer;
        Handle->BufferSize = NewSize;
    }
    UINT8* Place = Handle->Buffer + Handle->Position;
    Handle->Position += Size;
    return Place;
}

// Writes the opcode and length into the caller's template, then copies OpCodeSize bytes of it. The
// ExtensionSize bytes after them are counted in the length and reserved but not filled, so they
// have to be written through the returned pointer.
UINT8* EFIAPI HiiOpCodeAppendExtended(IN VOID* OpCodeHandle, IN VOID* OpCodeTemplate, IN UINT8 OpCode,
                                      IN UINTN OpCodeSize, IN UINTN ExtensionSize, IN UINT8 Scope) {
    // clang-format off
    ASSERT(OpCodeTemplate != ((void *) 0));
    // clang-format on
    ASSERT((OpCodeSize + ExtensionSize) <= 0x7F);
    auto* Header = static_cast<UINT8*>(OpCodeTemplate);
    Header[0] = OpCode;
    // Scope takes the top bit and the length the other seven: 6 bytes with Scope 1 give 0x86.
    Header[1] = static_cast<UINT8>((Scope << 7) | (OpCodeSize + ExtensionSize));
    UINT8* Place = HiiOpCodeBufferGrow(OpCodeHandle, OpCodeSize + ExtensionSize);
    if (Place == NULL) {
        return NULL;
    }
    return static_cast<UINT8*>(CopyMem(Place, OpCodeTemplate, OpCodeSize));
}

UINT8* EFIAPI HiiOpCodeAppend(IN VOID* OpCodeHandle, IN VOID* OpCodeTemplate, IN UINT8 OpCode,
                              IN UINTN OpCodeSize) {
    return HiiOpCodeAppendExtended(OpCodeHandle, OpCodeTemplate, OpCode, OpCodeSize, 0, 0);
}

// Appends what has been written to the other buffer, up to its Position rather than its capacity.
// The source is only read and stays with the caller, who still has to free it.
UINT8* EFIAPI HiiRawOpCodeAppend(IN VOID* OpCodeHandle, IN VOID* RawOpCodeHandle) {
    // clang-format off
    ASSERT(RawOpCodeHandle != ((void *) 0));
    // clang-format on
    auto* Raw = static_cast<OpCodeBuffer*>(RawOpCodeHandle);
    UINT8* RawBuffer = Raw->Buffer;
    // clang-format off
    ASSERT(RawBuffer != ((void *) 0));
    // clang-format on
    UINT8* Place = HiiOpCodeBufferGrow(OpCodeHandle, Raw->Position);
    if (Place == NULL) {
        return NULL;
    }
    return static_cast<UINT8*>(CopyMem(Place, RawBuffer, Raw->Position));
}

// Closes the innermost open scope; each opcode appended with Scope 1 needs one of these after its
// children.
UINT8* EFIAPI HiiEndOpCodeAdd(IN VOID* OpCodeHandle) {
    EFI_IFR_END End;
    ZeroMem(&End, sizeof(End));
    return HiiOpCodeAppend(OpCodeHandle, &End, EFI_IFR_END_OP, sizeof(End));
}

// The type is the index into the table: type 3 gives 8 bytes, and a type past the end, such as 9,
// gives 0.
UINTN EFIAPI HiiValueWidthOfType(IN UINT8 Type) {
    static constexpr UINT8 Widths[] = {1, 2, 4, 8, 1, 3, 4, 2, 4};
    return Type < sizeof(Widths) ? Widths[Type] : 0;
}

namespace {

VOID QuestionHeaderSet(EFI_IFR_QUESTION_HEADER* Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                       EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                       UINT8 Flags) {
    Question->Header.Prompt = Prompt;
    Question->Header.Help = Help;
    Question->QuestionId = QuestionId;
    Question->VarStoreId = VarStoreId;
    Question->VarStoreInfo.VarOffset = VarOffset;
    Question->Flags = Flags;
}

// The variable store id of the check boxes built here.
constexpr EFI_VARSTORE_ID CheckBoxVarStoreId = 0x1000;

} // namespace

// With Scope 1 the caller must add the statements that belong to the subtitle and then call
// HiiEndOpCodeAdd; nothing is closed here.
UINT8* EFIAPI HiiSubtitleOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_STRING_ID Prompt, IN UINT8 Scope) {
    EFI_IFR_SUBTITLE Subtitle;
    ZeroMem(&Subtitle, sizeof(Subtitle));
    Subtitle.Statement.Prompt = Prompt;
    return HiiOpCodeAppendExtended(OpCodeHandle, &Subtitle, EFI_IFR_SUBTITLE_OP, sizeof(Subtitle), 0, Scope);
}

// Emits the question with an open scope, then the options prepared in a separate buffer, then the
// end opcode, so the caller adds no end of its own. The options buffer remains the caller's.
UINT8* EFIAPI HiiOneOfOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_QUESTION_ID QuestionId,
                                IN EFI_VARSTORE_ID VarStoreId, IN UINT16 VarOffset, IN EFI_STRING_ID Prompt,
                                IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN UINT8 OneOfFlags,
                                IN VOID* OptionsOpCodeHandle) {
    // clang-format off
    ASSERT(OptionsOpCodeHandle != ((void *) 0));
    // clang-format on
    EFI_IFR_ONE_OF OneOf;
    ZeroMem(&OneOf, sizeof(OneOf));
    QuestionHeaderSet(&OneOf.Question, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
    OneOf.Flags = OneOfFlags;
    // The minimum, maximum and step stay zero, in the width the flags give.
    UINTN Size = OFFSET_OF(EFI_IFR_ONE_OF, data) + 3 * (1u << (OneOfFlags & EFI_IFR_NUMERIC_SIZE));
    // The offset is remembered instead of the address, because appending the options may move the
    // buffer. The returned pointer is worked out from the final buffer.
    UINTN Position = static_cast<OpCodeBuffer*>(OpCodeHandle)->Position;
    if (HiiOpCodeAppendExtended(OpCodeHandle, &OneOf, EFI_IFR_ONE_OF_OP, Size, 0, 1) == NULL) {
        return NULL;
    }
    HiiRawOpCodeAppend(OpCodeHandle, OptionsOpCodeHandle);
    HiiEndOpCodeAdd(OpCodeHandle);
    return static_cast<OpCodeBuffer*>(OpCodeHandle)->Buffer + Position;
}

UINT8* EFIAPI HiiCheckBoxOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_QUESTION_ID QuestionId, IN UINT16 VarOffset,
                                   IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help, IN UINT8 QuestionFlags,
                                   IN UINT8 CheckBoxFlags) {
    EFI_IFR_CHECKBOX CheckBox;
    ZeroMem(&CheckBox, sizeof(CheckBox));
    QuestionHeaderSet(&CheckBox.Question, Prompt, Help, QuestionId, CheckBoxVarStoreId, VarOffset,
                      QuestionFlags);
    CheckBox.Flags = CheckBoxFlags;
    return HiiOpCodeAppend(OpCodeHandle, &CheckBox, EFI_IFR_CHECKBOX_OP, sizeof(CheckBox));
}

UINT8* EFIAPI HiiOneOfOptionOpCodeAdd(IN VOID* OpCodeHandle, IN UINT16 StringId, IN UINT8 Flags,
                                      IN UINT8 Type, IN UINT64 Value) {
    EFI_IFR_ONE_OF_OPTION Option;
    ZeroMem(&Option, sizeof(Option));
    Option.Option = StringId;
    Option.Flags = Flags;
    Option.Type = Type;
    UINTN Width = HiiValueWidthOfType(Type);
    // Takes the low Width bytes of Value, which relies on little-endian order. The opcode is cut
    // to the same width, so a type of width 0 yields an option without value bytes.
    CopyMem(&Option.Value, &Value, Width);
    return HiiOpCodeAppend(OpCodeHandle, &Option, EFI_IFR_ONE_OF_OPTION_OP,
                           OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) + Width);
}

// An action stores nothing, so its store id and offset are 0, and the callback flag is set
// regardless of the caller.
UINT8* EFIAPI HiiActionOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_QUESTION_ID QuestionId,
                                 IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help) {
    EFI_IFR_ACTION Action;
    ZeroMem(&Action, sizeof(Action));
    QuestionHeaderSet(&Action.Question, Prompt, Help, QuestionId, 0, 0, EFI_IFR_FLAG_CALLBACK);
    return HiiOpCodeAppend(OpCodeHandle, &Action, EFI_IFR_ACTION_OP, sizeof(Action));
}

// Links to a form by FormId alone. The store id and offset are 0 because the link holds no value.
UINT8* EFIAPI HiiGotoOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_FORM_ID FormId, IN EFI_STRING_ID Prompt,
                               IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN EFI_QUESTION_ID QuestionId) {
    EFI_IFR_REF Goto;
    ZeroMem(&Goto, sizeof(Goto));
    QuestionHeaderSet(&Goto.Question, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
    Goto.FormId = FormId;
    return HiiOpCodeAppend(OpCodeHandle, &Goto, EFI_IFR_REF_OP, sizeof(Goto));
}

UINT8* EFIAPI HiiGotoExOpCodeAdd(IN VOID* OpCodeHandle, IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help,
                                 IN EFI_QUESTION_ID QuestionId, IN CONST EFI_GUID* FormSetGuid,
                                 IN EFI_STRING_ID DevicePath) {
    EFI_IFR_REF4 Goto;
    ZeroMem(&Goto, sizeof(Goto));
    QuestionHeaderSet(&Goto.Question, Prompt, Help, QuestionId, 0, 0, 0);
    if (FormSetGuid != NULL) {
        CopyMem(&Goto.FormSetId, FormSetGuid, sizeof(EFI_GUID));
    }
    Goto.DevicePath = DevicePath;
    // Without a device path the shorter form (form set and question) is enough.
    UINTN Size = DevicePath != 0 ? sizeof(EFI_IFR_REF4) : sizeof(EFI_IFR_REF3);
    // Both forms share one opcode and the same leading fields, so the shorter one is simply the
    // template cut before DevicePath; a reader tells them apart by the length in the header.
    return HiiOpCodeAppend(OpCodeHandle, &Goto, EFI_IFR_REF_OP, Size);
}

// Only the GUID is filled in; the remaining label fields stay zero, so each label added here is
// identical.
UINT8* EFIAPI HiiLabelOpCodeAdd(IN VOID* OpCodeHandle) {
    HII_IFR_GUID_LABEL Label;
    ZeroMem(&Label, sizeof(Label));
    CopyMem(&Label.Guid, &gHiiLabelGuid, sizeof(EFI_GUID));
    return HiiOpCodeAppend(OpCodeHandle, &Label, EFI_IFR_GUID_OP, sizeof(Label));
}
