// BuildSettingStore: the DXE build-setting service. Its database is the PEI database that the PCD database
// HOB carries (with every value PEI modules set) followed by the DXE image of its own raw section; it
// installs the full and PI PCD protocols and the two information protocols, and locks the variables of
// read-only HII settings once the variable-lock protocol is there.
#include "BuildSettingStore.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/VariableLock.h"

namespace {

// The module's own file name: its raw section is the DXE image.
constexpr EFI_GUID kBuildSettingStoreFileGuid = {
    0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41}};

// All four protocols share this handle: the first install creates it from NULL and the second adds
// to it.
EFI_HANDLE mPcdHandle;
VOID* mVariableLockRegistration;

// The raw section of the module's own file, read from the volume it was loaded from.
EFI_STATUS OwnSectionRead(VOID** Section, UINTN* Size) {
    EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                            reinterpret_cast<VOID**>(&LoadedImage));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = NULL;
    Status = gBS->HandleProtocol(LoadedImage->DeviceHandle,
                                 const_cast<EFI_GUID*>(&gEfiFirmwareVolume2ProtocolGuid),
                                 reinterpret_cast<VOID**>(&Volume));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // With *Section set to NULL, ReadSection allocates the buffer from pool itself. The caller
    // then owns it: the entry code frees it when the image is refused and otherwise keeps it for
    // good.
    UINT32 Authentication = 0;
    *Section = NULL;
    return Volume->ReadSection(Volume, &kBuildSettingStoreFileGuid, EFI_SECTION_RAW, 0, Section, Size,
                               &Authentication);
}

// HobLength counts the HOB header and GUID, 24 bytes together, so a length of 104 gives 80 bytes
// of data. A length of 24 or less gives 0 instead of wrapping around.
UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* Hob) {
    return Hob->Header.HobLength > sizeof(*Hob) ? Hob->Header.HobLength - sizeof(*Hob) : 0;
}

// Needs both halves in place. Global token numbers run through the PEI half first and then the DXE
// half. With 10 PEI tokens (3 of them Ex) and 20 DXE tokens (5 Ex), Total is 30, PeiPlain 7,
// DxePlain 15 and TotalEx 8.
VOID CountsDerive() {
    DxePcdCounts& Counts = mPcdCounts;
    const PcdImageHeader* Pei = mPcdDatabase.PeiDb;
    const PcdImageHeader* Dxe = mPcdDatabase.DxeDb;
    Counts.PeiLocal = Pei->LocalTokenCount;
    Counts.DxeLocal = Dxe->LocalTokenCount;
    Counts.Total = Counts.PeiLocal + Counts.DxeLocal;
    Counts.PeiPlain = Counts.PeiLocal - Pei->ExTokenCount;
    Counts.DxePlain = Counts.DxeLocal - Dxe->ExTokenCount;
    Counts.TotalEx = UINTN{Pei->ExTokenCount} + Dxe->ExTokenCount;
    Counts.PeiDatabaseEmpty = Counts.PeiLocal == 0 ? TRUE : FALSE;
    Counts.PeiExMapEmpty = Pei->ExTokenCount == 0 ? TRUE : FALSE;
    Counts.DxeExMapEmpty = Dxe->ExTokenCount == 0 ? TRUE : FALSE;
}

// The PEI half: the first PCD database HOB (and the whole PEI section from the second), or an empty header.
VOID PeiHalfTake() {
    mPcdDatabase.PeiDb = NULL;
    mPcdDatabase.PeiAll = NULL;
    mPcdDatabase.PeiAllSize = 0;
    const auto* First =
        static_cast<const EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gBuildSettingDatabaseHobGuid, HobListGet()));
    // The PEI service left a checked image there; a HOB that does not hold one is taken for none.
    if (First != NULL && GuidHobDataSize(First) >= sizeof(PcdImageHeader)) {
        auto* Pei = reinterpret_cast<PcdImageHeader*>(const_cast<EFI_HOB_GUID_TYPE*>(First) + 1);
        const UINTN HobSize = GuidHobDataSize(First);
        // LengthForAllSkus can exceed what this HOB holds, and ImageCheck is told the larger
        // extent. That is why the live part, Length plus the zero tail, is tested against the
        // HOB's own size as well: with a HOB of 0x800 bytes and an extent of 0xC00, it must still
        // fit in 0x800.
        const UINTN Extent = Pei->LengthForAllSkus > HobSize ? Pei->LengthForAllSkus : HobSize;
        if (UINT64{Pei->Length} + Pei->UninitDataBaseSize <= HobSize &&
            ImageCheck(reinterpret_cast<const UINT8*>(Pei), Extent)) {
            // The PEI half is used in place, so later sets of its settings write into the HOB's
            // data.
            mPcdDatabase.PeiDb = Pei;
        }
        // The search resumes behind the first HOB; started at the HOB itself, it would find the
        // same one again.
        const auto* Next = reinterpret_cast<const UINT8*>(First) + First->Header.HobLength;
        const auto* Second =
            static_cast<const EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gBuildSettingDatabaseHobGuid, Next));
        if (mPcdDatabase.PeiDb != NULL && Second != NULL) {
            mPcdDatabase.PeiAll = reinterpret_cast<const UINT8*>(Second + 1);
            mPcdDatabase.PeiAllSize = GuidHobDataSize(Second);
        }
    }
    // A zero header counts no tokens and names no SKU, so the other code needs no special case:
    // the DXE tokens then simply start at global number 1.
    if (mPcdDatabase.PeiDb == NULL) {
        mPcdDatabase.PeiDb = static_cast<PcdImageHeader*>(PoolAllocateZeroed(sizeof(PcdImageHeader)));
        // clang-format off
        ASSERT(mPcdDatabase.PeiDb != ((void *) 0));
        // clang-format on
    }
}

// The order matters: the DXE image, the PEI half, the counts over both, the SKU, then the tables
// sized by those counts. The protocols come after these, because a client may call them as soon as
// they are installed.
EFI_STATUS EFIAPI BuildSettingStoreMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    (void)ImageHandle;
    (void)SystemTable;
    VOID* Installed = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gPcdProtocolGuid), NULL, &Installed))) {
        ReportAssert(__FILE__, __LINE__, "&gPcdProtocolGuid already installed in database");
        return EFI_ALREADY_STARTED;
    }
    VOID* Section = NULL;
    UINTN SectionSize = 0;
    EFI_STATUS Status = OwnSectionRead(&Section, &SectionSize);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const auto* Image = static_cast<const UINT8*>(Section);
    PcdImageHeader Header{};
    // Copies no more than the section holds; whatever a short section lacks stays zero in the
    // local header.
    CopyMem(&Header, Image, SectionSize < sizeof(Header) ? SectionSize : sizeof(Header));
    ASSERT(CompareGuid(&Header.Signature, &gBuildSettingImageGuid));
    ASSERT(Header.BuildVersion == PCD_IMAGE_BUILD_VERSION);
    if (!CompareGuid(&Header.Signature, &gBuildSettingImageGuid) ||
        Header.BuildVersion != PCD_IMAGE_BUILD_VERSION || !ImageCheck(Image, SectionSize)) {
        DEBUG((DEBUG_ERROR, "BuildSettingStore - the database image is not one this service reads\n"));
        PoolFree(Section);
        return EFI_UNSUPPORTED;
    }
    // The section stays allocated because the SKU delta records are read from it, not from the
    // pool copy.
    mPcdDatabase.DxeAll = Image;
    mPcdDatabase.DxeAllSize = SectionSize;
    // The live copy has room for the uninitialized tail that the image does not store. For a
    // Length of 0x1000 and a tail of 0x200, 0x1200 zeroed bytes are allocated and the first 0x1000
    // are filled.
    mPcdDatabase.DxeDb =
        static_cast<PcdImageHeader*>(PoolAllocateZeroed(UINTN{Header.Length} + Header.UninitDataBaseSize));
    // clang-format off
    ASSERT(mPcdDatabase.DxeDb != ((void *) 0));
    // clang-format on
    if (mPcdDatabase.DxeDb == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(mPcdDatabase.DxeDb, Image, Header.Length);

    PeiHalfTake();
    if (mPcdDatabase.PeiDb == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    CountsDerive();
    // FALSE leaves the PEI half as the HOB brought it, with the values set during PEI; only the
    // DXE half is patched for the SKU.
    if (mPcdDatabase.PeiDb->SystemSkuId != 0) {
        Status = SkuUpdate(mPcdDatabase.PeiDb->SystemSkuId, FALSE);
        ASSERT_EFI_ERROR(Status);
    }
    mPcdDatabase.DxeDb->SystemSkuId = mPcdDatabase.PeiDb->SystemSkuId;

    // One pointer for each Ex token of both halves, plus one so that the size is not zero when
    // there are none.
    auto* TokenSpaces =
        static_cast<const EFI_GUID**>(PoolAllocateZeroed((mPcdCounts.TotalEx + 1) * sizeof(EFI_GUID*)));
    TokenSpaceListSet(TokenSpaces);
    mCallbackFnTable = static_cast<ListLink*>(PoolAllocate((mPcdCounts.Total + 1) * sizeof(ListLink)));
    // clang-format off
    ASSERT(mCallbackFnTable != ((void *) 0));
    // clang-format on
    if (mCallbackFnTable == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Every list must be a valid empty one before the first set, since the callback walk starts
    // from its head without any check.
    for (UINTN Token = 0; Token < mPcdCounts.Total; ++Token) {
        ListHeadInit(&mCallbackFnTable[Token]);
    }

    mPcdHandle = NULL;
    Status = gBS->InstallMultipleProtocolInterfaces(&mPcdHandle, &gPcdProtocolGuid, &mPcdInstance,
                                                    &gEfiPcdProtocolGuid, &mPiPcdInstance, NULL);
    ASSERT_EFI_ERROR(Status);
    Status = gBS->InstallMultipleProtocolInterfaces(&mPcdHandle, &gPcdInfoProtocolGuid, &mPcdInfoInstance,
                                                    &gEfiGetPcdInfoProtocolGuid, &mPiPcdInfoInstance, NULL);
    ASSERT_EFI_ERROR(Status);
    // The entry point returns this result; failures in the event setup below do not change it.
    const EFI_STATUS InfoStatus = Status;

    EFI_EVENT Event = NULL;
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableLockNotify, NULL, &Event);
    ASSERT_EFI_ERROR(Status);
    if (!EFI_ERROR(Status)) {
        Status = gBS->RegisterProtocolNotify(const_cast<EFI_GUID*>(&gVariableLockProtocolGuid), Event,
                                             &mVariableLockRegistration);
        ASSERT_EFI_ERROR(Status);
        // The registration only reports installs to come, so the event is signalled once by hand
        // for a variable-lock protocol that is already there.
        gBS->SignalEvent(Event);
    }

    mVpdBaseAddress = 0;
    // The VPD base is itself a setting, looked up by GUID and Ex number. Without a token or a
    // value the base stays 0, which GetWorker takes as no VPD region.
    const UINTN VpdToken = GetExPcdTokenNumber(&gBuildSettingControlTokenSpaceGuid, PCD_CONTROL_VPD_BASE);
    const VOID* Vpd = VpdToken != 0 ? GetWorker(VpdToken, sizeof(UINT64)) : NULL;
    if (Vpd != NULL) {
        CopyMem(&mVpdBaseAddress, Vpd, sizeof(mVpdBaseAddress));
    }
    return InfoStatus;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_RUNTIME_SERVICES, ENTRY_FRAME_HOB_LIST};
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, TRUE, kLibraries, BuildSettingStoreMain, NULL, {}};

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
BuildSettingStoreEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}
