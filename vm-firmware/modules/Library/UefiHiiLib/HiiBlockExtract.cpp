// The ExtractConfig answer of a module's one buffer store: the request made whole when it names no block,
// the block converted by the configuration routing, and the progress pointer put where the caller's request
// ended.
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiHiiServicesLib.h"

namespace {

// Answers a configuration request from one in-memory block. A request that names a different store
// is turned away. A request that is absent, or that has no OFFSET, is replaced by a temporary one
// covering the whole block; any other goes on unchanged. The routing protocol then does the
// conversion, after which the temporary request is freed and Progress is expressed again in terms
// of the caller's own string.
constexpr UINTN kWidthSuffixCharacters = 33; // "&OFFSET=0&WIDTH=" and 16 digits and the terminator

} // namespace

EFI_STATUS EFIAPI HiiBlockExtract(IN CONST EFI_STRING Request OPTIONAL, IN CONST EFI_GUID* VarStoreGuid,
                                  IN CONST CHAR16* VarStoreName, IN EFI_HANDLE DriverHandle,
                                  IN CONST UINT8* Block, IN UINTN Size, OUT EFI_STRING* Progress,
                                  OUT EFI_STRING* Results) {
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    // The match looks at GUID and NAME only, so the PATH of the request plays no part. On a
    // mismatch Progress already points at the start of Request.
    if (Request != NULL && !HiiConfigHeaderMatch(Request, VarStoreGuid, VarStoreName)) {
        return EFI_NOT_FOUND;
    }
    EFI_STRING ConfigRequest = Request;
    EFI_STRING Built = NULL;
    if (Request == NULL || WideStrFind(Request, u"OFFSET") == NULL) {
        EFI_STRING Header = HiiConfigHeaderBuild(VarStoreGuid, VarStoreName, DriverHandle);
        if (Header == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        const UINTN Characters = WideStrLength(Header) + kWidthSuffixCharacters;
        Built = static_cast<EFI_STRING>(PoolAllocateZeroed(Characters * sizeof(CHAR16)));
        if (Built == NULL) {
            PoolFree(Header);
            return EFI_OUT_OF_RESOURCES;
        }
        // The width is zero-padded to 16 digits, so a Size of 0x20 ends the text with
        // WIDTH=0000000000000020 and the length is the same for each Size.
        WideFormat(Built, Characters * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", Header,
                   static_cast<UINT64>(Size));
        PoolFree(Header);
        ConfigRequest = Built;
    }
    const EFI_STATUS Status =
        gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, ConfigRequest, Block, Size, Results, Progress);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: BlockToConfig(): %r, Progress=\"%s\"\n", "ExtractConfig", Status,
               Status == EFI_DEVICE_ERROR ? NULL : *Progress));
    } else {
        DEBUG((DEBUG_VERBOSE, "%a: Results=\"%s\"\n", "ExtractConfig", *Results));
    }
    // BlockToConfig reported its progress against Built, which is freed here, so that pointer must
    // not reach the caller.
    if (Built != NULL) {
        PoolFree(Built);
        if (Request == NULL) {
            *Progress = NULL;
        } else {
            *Progress = EFI_ERROR(Status) ? Request : Request + WideStrLength(Request);
        }
    }
    return Status;
}
