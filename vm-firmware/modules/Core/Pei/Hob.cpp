// The HOB list in temporary RAM and then in permanent memory: the phase hand-off HOB first, new HOBs
// appended at its end, an end HOB always after the last one.
#include "PhaseOneKernel.h"

namespace {
// The largest multiple of 8 a UINT16 can hold. A longer length such as 0xFFF9 would round up to
// 0x10000, and the cast in HobCreate would turn that into 0.
constexpr UINT16 kMaxHobLength = 0xFFF8;

VOID EndHobWrite(EFI_PHYSICAL_ADDRESS Address) {
    *reinterpret_cast<UINT64*>(static_cast<UINTN>(Address)) = EFI_HOB_END_OF_LIST_VALUE;
}
} // namespace

// Must run before HobCreate and PeiGetHobList, which both take the list from Instance->HobList,
// set here as the last step.
VOID HandOffHobCreate(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    const auto Base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(SecCoreData->PeiTemporaryRamBase);
    auto* HandOff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(static_cast<UINTN>(Base));
    HandOff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
    HandOff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    HandOff->Header.Reserved = 0;
    HandOff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    HandOff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
    HandOff->EfiMemoryBottom = Base;
    HandOff->EfiMemoryTop = Base + SecCoreData->PeiTemporaryRamSize;
    HandOff->EfiFreeMemoryTop = HandOff->EfiMemoryTop;
    HandOff->EfiEndOfHobList = Base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    EndHobWrite(HandOff->EfiEndOfHobList);
    // EfiEndOfHobList is the address of the end HOB itself, so free memory starts one header
    // beyond it.
    HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
    Instance->HobList = HandOff;
}

EFI_STATUS HobCreate(CoreInstance* Instance, UINT16 Type, UINT16 Length, VOID** Hob) {
    if (Length > kMaxHobLength) {
        return EFI_INVALID_PARAMETER;
    }
    // A length below the header could not hold the header written here; it counts as the header alone.
    UINT16 Rounded = static_cast<UINT16>((Length + 7u) & ~7u);
    // Just a Length of 0 gets here, since 1 to 8 already round up to 8.
    if (Rounded < sizeof(EFI_HOB_GENERIC_HEADER)) {
        Rounded = sizeof(EFI_HOB_GENERIC_HEADER);
    }
    EFI_HOB_HANDOFF_INFO_TABLE* HandOff = Instance->HobList;
    // The new HOB takes over the end HOB's place and a new end HOB follows it, so free memory
    // shrinks by exactly Rounded and an exact fit succeeds.
    if (HandOff->EfiFreeMemoryTop - HandOff->EfiFreeMemoryBottom < Rounded) {
        DEBUG((DEBUG_ERROR, "PeiCreateHob fail: Length - 0x%08x\n", (UINT32)Rounded));
        DEBUG((DEBUG_ERROR, "  FreeMemoryTop    - 0x%08x\n", (UINT32)HandOff->EfiFreeMemoryTop));
        DEBUG((DEBUG_ERROR, "  FreeMemoryBottom - 0x%08x\n", (UINT32)HandOff->EfiFreeMemoryBottom));
        return EFI_OUT_OF_RESOURCES;
    }
    // This overwrites the old end HOB. Bytes after the header keep what the memory held, so the
    // caller has to fill them.
    auto* Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<UINTN>(HandOff->EfiEndOfHobList));
    Header->HobType = Type;
    Header->HobLength = Rounded;
    Header->Reserved = 0;
    // A Length of 0x14 rounds to 0x18 and moves the end by 0x18, which keeps the next HOB on an
    // 8-byte step.
    HandOff->EfiEndOfHobList += Rounded;
    EndHobWrite(HandOff->EfiEndOfHobList);
    HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
    *Hob = Header;
    return EFI_SUCCESS;
}

// On failure *Hob is left as the caller passed it.
EFI_STATUS EFIAPI PeiCreateHob(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINT16 Type, IN UINT16 Length,
                               IN OUT VOID** Hob) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (Hob == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    return HobCreate(Instance, Type, Length, Hob);
}

// Hands out the hand-off HOB itself, not a copy, so a caller walks and changes the live list.
EFI_STATUS EFIAPI PeiGetHobList(IN CONST EFI_PEI_SERVICES** PeiServices, OUT VOID** HobList) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (HobList == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *HobList = Instance->HobList;
    return EFI_SUCCESS;
}
