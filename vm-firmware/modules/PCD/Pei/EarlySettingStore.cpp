// EarlySettingStore: the PEI build-setting service. The first run places the database image of its raw
// section into the PCD database HOB and installs the four PCD PPIs; the run from memory installs them again
// over the first. At the end of PEI the whole section is left for DXE, unless a SKU was chosen or the boot
// is an S3 resume.
#include "EarlySettingStore.h"
#include "SettingAccessors.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "Pi/PiFirmwareFile.h"
#include "Ppi/PeiPhaseEvents.h"

namespace {

// Sizes the callback table HOB that the entry point builds from the local token count: 10 tokens
// take 640 bytes. A HOB's length is a 16-bit field, so 1023 tokens (65472 bytes) still fit and
// 1024 do not.
constexpr UINTN kCallbackTableBytesPerToken = 64;
constexpr UINTN kDefaultStoreMinimum = 16;

// The shared typed gets and sets over this service's workers.
using Pei = SettingAccessors<GetWorker, PeiPcdGetSize, ExTokenNumberGet, SetWorker, ExSetWorker>;

// ---- The PPI functions ----

VOID EFIAPI PeiPcdSetSku(IN UINTN SkuId);
EFI_STATUS EFIAPI CallbackOnSet(IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber,
                                IN PCD_SET_CALLBACK CallBackFunction) {
    // Registering and cancelling share one worker; the last argument alone tells it to add or to
    // remove.
    return CallbackRegistration(Guid, TokenNumber, CallBackFunction, TRUE);
}
EFI_STATUS EFIAPI CancelCallback(IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber,
                                 IN PCD_SET_CALLBACK CallBackFunction) {
    return CallbackRegistration(Guid, TokenNumber, CallBackFunction, FALSE);
}

// Plain tokens are the consecutive numbers 1 to the plain count, and 0 both starts and ends the
// walk. With two plain tokens, successive calls turn 0 into 1, 1 into 2, and 2 into 0 with
// EFI_NOT_FOUND.
EFI_STATUS EFIAPI GetNextToken(IN CONST EFI_GUID* Guid OPTIONAL, IN OUT UINTN* TokenNumber) {
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL) {
        return EFI_NOT_FOUND;
    }
    if (Guid == NULL) {
        const UINTN Plain = PlainTokenCount(Database);
        // A number already past the range is refused unchanged. Testing before the increment also
        // keeps the largest UINTN from wrapping to 0 and passing as valid.
        if (*TokenNumber > Plain) {
            return EFI_NOT_FOUND;
        }
        ++*TokenNumber;
        if (*TokenNumber > Plain) {
            *TokenNumber = 0;
            return EFI_NOT_FOUND;
        }
        return EFI_SUCCESS;
    }
    return ExMapNextToken(Database, Guid, TokenNumber);
}

// Spaces come in the order of their first entry in the Ex map. The caller passes back the pointer
// it was given, which points into the database's own GUID table.
EFI_STATUS EFIAPI GetNextTokenSpace(IN OUT CONST EFI_GUID** Guid) {
    // clang-format off
    ASSERT(Guid != ((void *) 0));
    // clang-format on
    PcdImageHeader* Database = DatabaseGet();
    // Without Ex tokens there is no entry 0 to read below.
    if (Guid == NULL || Database == NULL || Database->ExTokenCount == 0) {
        return EFI_NOT_FOUND;
    }
    const auto* Guids =
        reinterpret_cast<const EFI_GUID*>(DatabaseBytes(Database) + Database->GuidTableOffset);
    if (*Guid == NULL) {
        *Guid = &Guids[ExMapEntry(Database, 0).ExGuidIndex];
        return EFI_SUCCESS;
    }
    UINTN GuidIndex = 0;
    UINTN First = 0;
    if (!ExMapFirstOf(Database, *Guid, &GuidIndex, &First)) {
        return EFI_NOT_FOUND;
    }
    // A later entry opens a new space only if no entry before it has the same GUID index. For
    // indexes 0, 1, 0, 2 the walk after space 1 passes the second 0, which was seen at the start,
    // and returns space 2.
    for (UINTN Entry = First + 1; Entry < Database->ExTokenCount; ++Entry) {
        const UINT16 Space = ExMapEntry(Database, Entry).ExGuidIndex;
        BOOLEAN Seen = FALSE;
        for (UINTN Earlier = 0; Earlier < Entry && !Seen; ++Earlier) {
            Seen = ExMapEntry(Database, Earlier).ExGuidIndex == Space ? TRUE : FALSE;
        }
        if (!Seen) {
            *Guid = &Guids[Space];
            return EFI_SUCCESS;
        }
    }
    *Guid = NULL;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfoEx(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, OUT EFI_PCD_INFO* PcdInfo) {
    // clang-format off
    ASSERT(PcdInfo != ((void *) 0));
    // clang-format on
    PcdImageHeader* Database = DatabaseGet();
    if (PcdInfo == NULL || Database == NULL) {
        return EFI_NOT_FOUND;
    }
    // A null GUID selects the plain tokens, which is how GetInfo and callers of the PPI without a
    // GetInfo reach them.
    if (Guid == NULL) {
        if (TokenNumber > PlainTokenCount(Database)) {
            return EFI_NOT_FOUND;
        }
        // Token 0 is no setting, yet it succeeds with an 8-bit type, size 0 and no name. It has to
        // be answered before PcdInfoFill, which is given real token numbers.
        if (TokenNumber == 0) {
            *PcdInfo = EFI_PCD_INFO{EFI_PCD_TYPE_8, 0, NULL};
            return EFI_SUCCESS;
        }
        PcdInfoFill(Database, TokenNumber, PcdInfo);
        return EFI_SUCCESS;
    }
    return ExMapInfoGet(Database, Guid, TokenNumber, PcdInfo);
}
EFI_STATUS EFIAPI GetInfo(IN UINTN TokenNumber, OUT EFI_PCD_INFO* PcdInfo) {
    return GetInfoEx(NULL, TokenNumber, PcdInfo);
}
UINTN EFIAPI GetSku() {
    PcdImageHeader* Database = DatabaseGet();
    // Without a database the answer is 0, the same as while no SKU has been chosen.
    return Database != NULL ? Database->SystemSkuId : 0;
}

// The SKU can leave 0 once. Its delta is patched into the live database, and the identifier is
// recorded last, so a request that fails leaves the SKU at 0 and a later one can still succeed.
VOID EFIAPI PeiPcdSetSku(IN UINTN SkuId) {
    DEBUG((DEBUG_INFO, "PcdPei - SkuId 0x%lx is to be set.\n", static_cast<UINT64>(SkuId)));
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL) {
        return;
    }
    if (SkuId == Database->SystemSkuId) {
        DEBUG((DEBUG_INFO, "PcdPei - SkuId is same to current system Sku.\n"));
        return;
    }
    // Once a SKU is set, a request for 0 is refused too: the default bytes in the database have
    // been overwritten by the delta.
    if (Database->SystemSkuId != 0) {
        DEBUG((DEBUG_ERROR, "PcdPei - The SKU Id could be changed only once."));
        DEBUG((DEBUG_ERROR,
               "PcdPei - The SKU Id was set to 0x%lx already, it could not be set to 0x%lx any more.",
               Database->SystemSkuId, static_cast<UINT64>(SkuId)));
        // Where assertions are compiled out or return, the function still leaves here without
        // touching the database.
        ASSERT(FALSE);
        return;
    }
    const UINT8* Bytes = DatabaseBytes(Database);
    // The table is a 64-bit count followed by 64-bit identifiers, so identifier 0 lies 8 bytes
    // after the table's offset and identifier 1 lies 16 bytes after it.
    const UINT64 SkuCount = Read64(Bytes, Database->SkuIdTableOffset);
    for (UINT64 Index = 0; Index < SkuCount; ++Index) {
        if (Read64(Bytes, Database->SkuIdTableOffset + 8 + Index * 8) != SkuId) {
            continue;
        }
        DEBUG((DEBUG_INFO, "PcdPei - SkuId is found in SkuId table.\n"));
        VOID* Section = NULL;
        UINTN SectionSize = 0;
        // The database HOB received just the image part of the section, so the delta records have
        // to be read from the module's own raw section.
        if (OwnSectionFind(&Section, &SectionSize) &&
            SkuDeltaApply(Database, static_cast<const UINT8*>(Section), SectionSize, SkuId)) {
            Database->SystemSkuId = SkuId;
            DEBUG((DEBUG_INFO, "PcdPei - Set current SKU Id to 0x%lx.\n", static_cast<UINT64>(SkuId)));
            return;
        }
        break;
    }
    DEBUG((DEBUG_ERROR, "PcdPei - Invalid input SkuId, the default SKU Id will be still used.\n"));
}

EFI_STATUS EFIAPI EndOfPeiNotify(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR*, IN VOID*) {
    EFI_BOOT_MODE BootMode = 0;
    const EFI_STATUS Status =
        (*PeiServices)->GetBootMode(const_cast<CONST EFI_PEI_SERVICES**>(PeiServices), &BootMode);
    ASSERT_EFI_ERROR(Status);
    PcdImageHeader* Database = DatabaseGet();
    // With a SKU chosen, the database already carries its delta. With SKU 0, DXE may still choose
    // one and needs the PEI delta records to patch this half.
    if (BootMode == BOOT_ON_S3_RESUME || Database == NULL || Database->SystemSkuId != 0) {
        return EFI_SUCCESS;
    }
    VOID* Section = NULL;
    UINTN SectionSize = 0;
    if (!OwnSectionFind(&Section, &SectionSize)) {
        return EFI_SUCCESS;
    }
    // The header's length for all SKUs is capped by the real section size, so the copy below
    // cannot read past the section.
    const UINTN Length = Database->LengthForAllSkus < SectionSize ? Database->LengthForAllSkus : SectionSize;
    // This HOB has the same GUID as the database HOB from the entry point and comes after it in
    // the list. It is filled from the section, so values set during PEI are found in the first
    // HOB, not in this one.
    VOID* Copy = GuidHobBuild(&gBuildSettingDatabaseHobGuid, Length);
    if (Copy != NULL) {
        CopyMem(Copy, Section, Length);
    }
    return EFI_SUCCESS;
}

// The default-store callback: the new default-store identifier picks the variable store the default-store
// buffer holds for the current SKU; it is copied into a HOB named by its signature. Runs once.
VOID EFIAPI DefaultStoreCallback(IN CONST EFI_GUID* CallBackGuid OPTIONAL, IN UINTN CallBackToken,
                                 IN OUT VOID* TokenData, IN UINTN TokenDataSize) {
    (void)CallBackGuid;
    (void)CallBackToken;
    UINT16 DefaultId = 0;
    // At most two bytes are taken; a one-byte value leaves the upper byte 0.
    CopyMem(&DefaultId, TokenData, TokenDataSize < sizeof(DefaultId) ? TokenDataSize : sizeof(DefaultId));
    PcdImageHeader* Database = DatabaseGet();
    const UINT64 SkuId = Database != NULL ? Database->SystemSkuId : 0;
    const UINTN BufferSize =
        Pei::GetSizeEx(&gBuildSettingControlTokenSpaceGuid, PCD_CONTROL_DEFAULT_STORE_BUFFER);
    const auto* Buffer = static_cast<const UINT8*>(
        Pei::GetPtrEx(&gBuildSettingControlTokenSpaceGuid, PCD_CONTROL_DEFAULT_STORE_BUFFER));
    // The fields at offsets 16 and 20 are four bytes each, so 24 bytes are the least that can be
    // read below.
    if (BufferSize > kDefaultStoreMinimum && Buffer != NULL && BufferSize >= 24) {
        // Everything is bounded by the buffer the setting really holds.
        const UINT64 Total = Read32(Buffer, 4) < BufferSize ? Read32(Buffer, 4) : BufferSize;
        const UINT64 FirstData = Read32(Buffer, 16);
        const UINT64 HeaderLength = Read32(Buffer, 20);
        // The header length counts from its own field at offset 20. A length of 20 puts the store
        // at offset 40, with the info entries between 24 and 40. The 64-bit sum cannot wrap for a
        // huge length.
        const UINT64 Store = 20 + HeaderLength;
        // The store begins with a 16-byte GUID and then its 32-bit size. Both its first 28 bytes
        // and its stated size must fit before anything is copied.
        if (Store + 28 <= Total && Read32(Buffer, Store + 16) >= 28 &&
            Store + Read32(Buffer, Store + 16) <= Total) {
            const UINT32 StoreSize = Read32(Buffer, Store + 16);
            EFI_GUID Signature{};
            CopyMem(&Signature, Buffer + Store, sizeof(Signature));
            auto* VarStoreHobData = static_cast<UINT8*>(GuidHobBuild(&Signature, StoreSize));
            // clang-format off
            ASSERT(VarStoreHobData != ((void *) 0));
            // clang-format on
            BOOLEAN Done = VarStoreHobData == NULL ? TRUE : FALSE;
            // Done starts as TRUE when the HOB could not be built, which skips the copy and both
            // loops, so the null pointer is not written through.
            if (!Done) {
                CopyMem(VarStoreHobData, Buffer + Store, StoreSize);
            }
            for (UINT64 Info = 24;
                 !Done && Info + sizeof(PcdDefaultInfo) <= 20 + HeaderLength && Info < Total;
                 Info += sizeof(PcdDefaultInfo)) {
                // A match in the first block means the store just copied is already the wanted
                // one, and no deltas are applied.
                Done = Read64(Buffer, Info) == SkuId && (Read32(Buffer, Info + 8) & 0xFFFF) == DefaultId
                           ? TRUE
                           : FALSE;
            }
            // The further blocks: a length of 0 would never advance, one past the buffer is not there.
            for (UINT64 Block = 16 + ((FirstData + 7) & ~UINT64{7}); !Done && Block + 8 <= Total;) {
                // Blocks start at multiples of 8. A first length of 100 rounds to 104 and puts the
                // next block at 120; if that one is 50 bytes long, 170 rounds up to 176 for the
                // one after.
                const UINT64 DataLength = Read32(Buffer, Block);
                const UINT64 BlockHeader = Read32(Buffer, Block + 4);
                // The loop condition keeps Block below Total, so the subtraction cannot go below
                // zero. The last test keeps the info entries and the start of the deltas inside
                // the block.
                if (DataLength == 0xFFFFFFFF || DataLength < 8 || DataLength > Total - Block ||
                    4 + BlockHeader > DataLength) {
                    break;
                }
                BOOLEAN Listed = FALSE;
                for (UINT64 Info = Block + 8;
                     !Listed && Info + sizeof(PcdDefaultInfo) <= Block + 4 + BlockHeader;
                     Info += sizeof(PcdDefaultInfo)) {
                    Listed = Read64(Buffer, Info) == SkuId && (Read32(Buffer, Info + 8) & 0xFFFF) == DefaultId
                                 ? TRUE
                                 : FALSE;
                }
                // The first block listing this SKU and default ends the search. If none does, the
                // HOB keeps the first block's store unpatched.
                if (Listed) {
                    for (UINT64 Delta = Block + 4 + BlockHeader; Delta + 4 <= Block + DataLength;
                         Delta += 4) {
                        // The low 24 bits are an offset in the store and the top 8 the new byte:
                        // 0x5A000030 writes 0x5A at offset 0x30.
                        const UINT32 Entry = Read32(Buffer, Delta);
                        // A delta outside the store changes nothing.
                        if ((Entry & 0xFFFFFF) < StoreSize) {
                            VarStoreHobData[Entry & 0xFFFFFF] = static_cast<UINT8>(Entry >> 24);
                        }
                    }
                    Done = TRUE;
                }
                Block = (Block + DataLength + 7) & ~UINT64{7};
            }
        }
    }
    // Reached even when the buffer held no usable store, so a later change of the identifier does
    // not build a second HOB.
    const EFI_STATUS Status = CancelCallback(&gBuildSettingControlTokenSpaceGuid,
                                             PCD_CONTROL_DEFAULT_STORE_ID, DefaultStoreCallback);
    ASSERT_EFI_ERROR(Status);
}

} // namespace

// The members are filled by position. Swapping two functions of the same signature, such as
// CallbackOnSet and CancelCallback, would compile without an error.
FullPcdPpi mPcdPpi = {PeiPcdSetSku,       Pei::Get<UINT8>,    Pei::Get<UINT16>,   Pei::Get<UINT32>,
                      Pei::Get<UINT64>,   Pei::GetPtr,        Pei::GetBool,       Pei::GetSize,
                      Pei::GetEx<UINT8>,  Pei::GetEx<UINT16>, Pei::GetEx<UINT32>, Pei::GetEx<UINT64>,
                      Pei::GetPtrEx,      Pei::GetBoolEx,     Pei::GetSizeEx,     Pei::Set<UINT8>,
                      Pei::Set<UINT16>,   Pei::Set<UINT32>,   Pei::Set<UINT64>,   Pei::SetPtr,
                      Pei::SetBool,       Pei::SetEx<UINT8>,  Pei::SetEx<UINT16>, Pei::SetEx<UINT32>,
                      Pei::SetEx<UINT64>, Pei::SetPtrEx,      Pei::SetBoolEx,     CallbackOnSet,
                      CancelCallback,     GetNextToken,       GetNextTokenSpace};
// This table has no gets or sets by plain token number; those are in mPcdPpi alone.
EFI_PEI_PCD_PPI mPiPcdPpi = {PeiPcdSetSku,       Pei::GetEx<UINT8>,  Pei::GetEx<UINT16>, Pei::GetEx<UINT32>,
                             Pei::GetEx<UINT64>, Pei::GetPtrEx,      Pei::GetBoolEx,     Pei::GetSizeEx,
                             Pei::SetEx<UINT8>,  Pei::SetEx<UINT16>, Pei::SetEx<UINT32>, Pei::SetEx<UINT64>,
                             Pei::SetPtrEx,      Pei::SetBoolEx,     CallbackOnSet,      CancelCallback,
                             GetNextToken,       GetNextTokenSpace};
PcdInfoPpi mPcdInfoPpi = {GetInfo, GetInfoEx, GetSku};
EFI_GET_PCD_INFO_PPI mPiPcdInfoPpi = {GetInfoEx, GetSku};

namespace {

// The terminate flag ends the list, so it must stay on the last descriptor.
EFI_PEI_PPI_DESCRIPTOR mPpiListA[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID*>(&gFullPcdPpiGuid), &mPcdPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&gEfiPeiPcdPpiGuid), &mPiPcdPpi}};
EFI_PEI_PPI_DESCRIPTOR mPpiListB[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID*>(&gPcdInfoPpiGuid), &mPcdInfoPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&gEfiGetPcdInfoPpiGuid), &mPiPcdInfoPpi}};
EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotifyList = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), EndOfPeiNotify};

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
EarlySettingStoreEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    // The first call asks for a second run from memory and succeeds; in that second run the same
    // call returns EFI_ALREADY_STARTED.
    EFI_STATUS Status = (*PeiServices)->RegisterForShadow(FileHandle);
    if (Status == EFI_ALREADY_STARTED) {
        // From memory: the PPIs of this copy replace those of the first.
        EFI_PEI_PPI_DESCRIPTOR* Own[] = {&mPpiListA[0], &mPpiListB[0], &mPpiListA[1], &mPpiListB[1]};
        // Just the interfaces are swapped, so callers reach code in memory. The database HOB is
        // not rebuilt, and values set since the first run remain.
        for (EFI_PEI_PPI_DESCRIPTOR* Descriptor : Own) {
            EFI_PEI_PPI_DESCRIPTOR* Installed = NULL;
            VOID* Interface = NULL;
            Status = PeiPpiLocate(Descriptor->Guid, 0, &Installed, &Interface);
            if (!EFI_ERROR(Status)) {
                Status = PeiPpiReinstall(Installed, Descriptor);
            }
            ASSERT_EFI_ERROR(Status);
        }
        return EFI_SUCCESS;
    }
    // clang-format off
    ASSERT(FileHandle != ((void *) 0));
    // clang-format on
    VOID* Section = NULL;
    UINT32 Authentication = 0;
    Status = PeiSectionDataFind3(EFI_SECTION_RAW, 0, FileHandle, &Section, &Authentication);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const UINTN SectionSize = SectionDataSize(static_cast<const UINT8*>(Section));
    const auto* Image = static_cast<const UINT8*>(Section);
    PcdImageHeader Header{};
    CopyMem(&Header, Image, sizeof(Header));
    ASSERT(CompareGuid(&Header.Signature, &gBuildSettingImageGuid));
    ASSERT(Header.BuildVersion == PCD_IMAGE_BUILD_VERSION);
    // The checks are repeated because the assertions above may be compiled out.
    if (!CompareGuid(&Header.Signature, &gBuildSettingImageGuid) ||
        Header.BuildVersion != PCD_IMAGE_BUILD_VERSION || !ImageCheck(Image, SectionSize)) {
        DEBUG((DEBUG_ERROR, "PcdPei - the database image is not one this service reads\n"));
        return EFI_UNSUPPORTED;
    }
    auto* Database = static_cast<UINT8*>(
        GuidHobBuild(&gBuildSettingDatabaseHobGuid, UINTN{Header.Length} + Header.UninitDataBaseSize));
    if (Database == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The image is shorter than the database: with Length 0x300 and a tail of 0x40, the copy fills
    // 0x300 bytes and the last 0x40 stay zero.
    ZeroMem(Database, UINTN{Header.Length} + Header.UninitDataBaseSize);
    CopyMem(Database, Image, Header.Length);
    auto* Callbacks = GuidHobBuild(&gEarlySettingStoreFileGuid,
                                   UINTN{Header.LocalTokenCount} * kCallbackTableBytesPerToken);
    if (Callbacks != NULL) {
        ZeroMem(Callbacks, UINTN{Header.LocalTokenCount} * kCallbackTableBytesPerToken);
    }
    // The database and callback table come first, because installing a PPI can immediately run
    // code that waits for it.
    Status = PeiPpiInstall(mPpiListA);
    ASSERT_EFI_ERROR(Status);
    Status = PeiPpiInstall(mPpiListB);
    ASSERT_EFI_ERROR(Status);
    Status = PeiPpiNotify(&mEndOfPeiNotifyList);
    ASSERT_EFI_ERROR(Status);
    // Registration needs the callback table, and its status becomes the module's own result.
    return CallbackOnSet(&gBuildSettingControlTokenSpaceGuid, PCD_CONTROL_DEFAULT_STORE_ID,
                         DefaultStoreCallback);
}
