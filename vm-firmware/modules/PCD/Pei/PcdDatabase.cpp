// The live build-setting database (the first PCD database HOB), token checks and sizes, the Ex look-up, and
// the module's own section.
#include "EarlySettingStore.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "Pi/PiFirmwareFile.h"

// Finds the live database through the HOB list on every call and answers questions about its
// tokens: whether a number is in range, how large the setting is, and which local number belongs
// to a GUID and Ex number. The database is the payload that follows the GUID HOB's header. Zero is
// the failure answer of the size and Ex look-ups, which works for the latter because local token
// numbers begin at 1. The search for the module's raw section needs no database and goes through
// the PEI services.
PcdImageHeader* DatabaseGet() {
    auto* GuidHob = static_cast<EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gBuildSettingDatabaseHobGuid));
    // clang-format off
    ASSERT(GuidHob != ((void *) 0));
    // clang-format on
    return GuidHob != NULL ? reinterpret_cast<PcdImageHeader*>(GuidHob + 1) : NULL;
}

BOOLEAN TokenNumberValid(PcdImageHeader* Database, UINTN TokenNumber) {
    // Numbers are 1-based: with a LocalTokenCount of 10, 1 to 10 pass, 0 and 11 do not.
    if (TokenNumber == 0 || TokenNumber > Database->LocalTokenCount) {
        ReportAssert(__FILE__, __LINE__, "TokenNumber + 1 < (LocalTokenCount + 1)");
        return FALSE;
    }
    return TRUE;
}

UINTN PeiPcdGetSize(UINTN TokenNumber) {
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL || !TokenNumberValid(Database, TokenNumber)) {
        return 0;
    }
    return TokenSizeGet(Database, TokenNumber);
}

UINTN ExTokenNumberGet(const EFI_GUID* Guid, UINTN ExTokenNumber) {
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL) {
        return 0;
    }
    const UINT8* Bytes = DatabaseBytes(Database);
    const auto* Guids = reinterpret_cast<const EFI_GUID*>(Bytes + Database->GuidTableOffset);
    const VOID* MatchGuid = GuidScan(Guids, Database->GuidTableCount * sizeof(EFI_GUID), Guid);
    // clang-format off
    ASSERT(MatchGuid != ((void *) 0));
    // clang-format on
    if (MatchGuid == NULL) {
        return 0;
    }
    // The map entries name a GUID by its index, so the match is turned into one: a match 32 bytes
    // into the table is index 2.
    const UINTN GuidIndex = static_cast<UINTN>(static_cast<const EFI_GUID*>(MatchGuid) - Guids);
    for (UINTN Entry = 0; Entry < Database->ExTokenCount; ++Entry) {
        PcdExMapEntry Map{};
        CopyMem(&Map, Bytes + Database->ExMapTableOffset + Entry * sizeof(Map), sizeof(Map));
        if (Map.ExTokenNumber == ExTokenNumber && Map.ExGuidIndex == GuidIndex) {
            return Map.TokenNumber;
        }
    }
    return 0;
}

BOOLEAN OwnSectionFind(VOID** Section, UINTN* Size) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    // Ends only when the file is found or a call fails, as when the volumes run out; a volume
    // without the file is passed over.
    for (UINTN Instance = 0;; ++Instance) {
        EFI_PEI_FV_HANDLE Volume = NULL;
        EFI_STATUS Status = (*PeiServices)->FfsFindNextVolume(PeiServices, Instance, &Volume);
        ASSERT_EFI_ERROR(Status);
        if (EFI_ERROR(Status)) {
            return FALSE;
        }
        EFI_PEI_FILE_HANDLE File = NULL;
        if ((*PeiServices)->FfsFindFileByName(&gEarlySettingStoreFileGuid, Volume, &File) != EFI_SUCCESS) {
            continue;
        }
        Status = (*PeiServices)->FfsFindSectionData(PeiServices, EFI_SECTION_RAW, File, Section);
        ASSERT_EFI_ERROR(Status);
        if (EFI_ERROR(Status)) {
            return FALSE;
        }
        *Size = SectionDataSize(static_cast<const UINT8*>(*Section));
        return TRUE;
    }
}
