// Strings of a package list: read in the best language, stored in every language.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiLib.h"

namespace {

// The PlatformLang variable as a terminated string in new pool memory, or NULL when it is missing. The
// variable is stored data: a value written without its terminator is cut at its size instead of being read
// past it.
CHAR8* PlatformLangRead() {
    VOID* Value = NULL;
    UINTN Size = 0;
    // The read returns a pool copy of the variable, which this function either passes on to its
    // caller or frees.
    if (EFI_ERROR(ReadGlobalVariableAlloc(u"PlatformLang", &Value, &Size)) || Value == NULL) {
        return NULL;
    }
    auto* Bytes = static_cast<CHAR8*>(Value);
    for (UINTN Index = 0; Index < Size; Index++) {
        // A terminator inside the value means the buffer can be handed out as it is, without a
        // second copy.
        if (Bytes[Index] == 0) {
            return Bytes;
        }
    }
    // The extra zeroed byte is the terminator: the five bytes "en-US" stored without one become a
    // six-byte string. If this allocation fails, the raw value is still freed and the caller gets
    // NULL.
    auto* Terminated = static_cast<CHAR8*>(PoolAllocateZeroed(Size + 1));
    if (Terminated != NULL) {
        CopyMem(Terminated, Bytes, Size);
    }
    PoolFree(Bytes);
    return Terminated;
}

} // namespace

CHAR8* EFIAPI HiiSupportedLanguages(IN EFI_HII_HANDLE HiiHandle) {
    // clang-format off
    ASSERT(HiiHandle != ((void *) 0));
    // clang-format on
    UINTN Size = 0;
    // Probe only supplies an address for the size query, as the size passed is zero. The result is
    // a list of language codes separated by semicolons, which the caller frees.
    CHAR8 Probe = 0;
    EFI_STATUS Status = gHiiString->GetLanguages(gHiiString, HiiHandle, &Probe, &Size);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return NULL;
    }
    auto* Languages = static_cast<CHAR8*>(PoolAllocate(Size));
    if (Languages == NULL) {
        return NULL;
    }
    if (EFI_ERROR(gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &Size))) {
        PoolFree(Languages);
        return NULL;
    }
    return Languages;
}

EFI_STRING EFIAPI HiiStringFetch(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId) {
    // clang-format off
    ASSERT(HiiHandle != ((void *) 0));
    // clang-format on
    ASSERT(StringId != 0);
    CHAR8* Supported = HiiSupportedLanguages(HiiHandle);
    if (Supported == NULL) {
        return NULL;
    }
    CHAR8* PlatformLang = PlatformLangRead();
    CHAR8 Empty[] = "";
    // The platform language stands ahead of the supported list, which serves as the fallback when
    // the variable is missing or names a language this package list lacks. NULL closes the
    // arguments.
    CHAR8* Best = BestLanguageMatch(Supported, FALSE, Empty, PlatformLang != NULL ? PlatformLang : Empty,
                                    Supported, NULL);
    EFI_STRING String = NULL;
    if (Best != NULL) {
        UINTN Size = 0;
        CHAR16 Probe = 0;
        // The string is read in two steps, first its size in bytes and then its text. A missing
        // string ends here with a NULL result.
        if (gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, &Probe, &Size, NULL) ==
            EFI_BUFFER_TOO_SMALL) {
            String = static_cast<EFI_STRING>(PoolAllocate(Size));
            if (String != NULL && EFI_ERROR(gHiiString->GetString(gHiiString, Best, HiiHandle, StringId,
                                                                  String, &Size, NULL))) {
                // A failed read must not hand out a partly filled buffer. The three language
                // buffers are released below on every path that gets this far.
                PoolFree(String);
                String = NULL;
            }
        }
        PoolFree(Best);
    }
    PoolFree(Supported);
    if (PlatformLang != NULL) {
        PoolFree(PlatformLang);
    }
    return String;
}

EFI_STRING_ID EFIAPI HiiStringStore(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId,
                                    IN CONST EFI_STRING String) {
    // clang-format off
    ASSERT(HiiHandle != ((void *) 0));
    ASSERT(String != ((void *) 0));
    // clang-format on
    CHAR8* Supported = HiiSupportedLanguages(HiiHandle);
    // Without a language list there is nothing to store the string under, and 0 serves as the
    // failure value because it is not a valid string ID.
    if (Supported == NULL) {
        return 0;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    for (CHAR8* Language = Supported; *Language != 0 && !EFI_ERROR(Status);) {
        CHAR8* End = Language;
        while (*End != 0 && *End != ';') {
            End++;
        }
        // The list is cut in place: the separator becomes a terminator while Language is in use
        // and is put back afterwards. For "en-US;fr-FR" the first pass sees only "en-US".
        CHAR8 Saved = *End;
        *End = 0;
        // Languages whose code starts with "x-UEFI" do not receive the string.
        if (AsciiStrCompareN(Language, "x-UEFI", 6) != 0) {
            // With an ID of 0 the first language creates the string and NewString fills in
            // StringId. The remaining languages then take the other branch and store their text
            // under that same ID.
            if (StringId == 0) {
                Status =
                    gHiiString->NewString(gHiiString, HiiHandle, &StringId, Language, NULL, String, NULL);
            } else {
                Status = gHiiString->SetString(gHiiString, HiiHandle, StringId, Language, String, NULL);
            }
        }
        *End = Saved;
        // After a separator the next code starts one character on. At the end of the list Language
        // stays on the terminator, which stops the loop.
        Language = Saved != 0 ? End + 1 : End;
    }
    PoolFree(Supported);
    return EFI_ERROR(Status) ? 0 : StringId;
}
