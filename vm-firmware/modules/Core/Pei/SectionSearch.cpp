// The section search of a file: sections in order, encapsulations (compression and GUID-defined sections)
// decoded by their PPIs and searched depth-first, decoded outputs cached. Every section is checked against
// the space left for it: one shorter than its header is skipped, one longer than the rest of its file ends
// the search, and encapsulations nest at most SECTION_NESTING_LIMIT deep.
#include "PhaseOneKernel.h"
#include "Ppi/SectionExtraction.h"

namespace {

// Finds the n-th section of a wanted type in a run of sections, opening encapsulations on the way.
// SectionSearch walks the headers; for an encapsulation it tries the instance's
// DecodedSectionCache, else lets GuidDefinedDecode or CompressionDecode produce the output, and
// then calls itself on that output. One instance counter is shared by all nesting levels, and
// authentication bits are gathered on the way out. SectionDataLength stands apart: it goes back
// from found data to the header before it.
UINTN Align4(UINTN Value) {
    return (Value + 3) & ~static_cast<UINTN>(3);
}

// Must be the address of the field inside the instance, not of a copy: SecurityPpiArrival shows
// how CORE_INSTANCE_FROM_SERVICES gets the instance back from such a pointer.
CONST EFI_PEI_SERVICES** ServicesOf(CoreInstance* Instance) {
    return const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer);
}

// A GUID HOB named Guid whose data starts with the same GUID: the platform's mark that an extraction PPI
// of that GUID serves PEI.
BOOLEAN ExtractionHandlerAnnounced(CoreInstance* Instance, CONST EFI_GUID* Guid) {
    // HobLength is the stride to the next HOB, so one shorter than a generic header ends the walk;
    // a length of 0 would otherwise loop forever.
    for (auto* Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Instance->HobList);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(Hob) +
                                                               Hob->HobLength)) {
        // The length must cover the name and one more GUID, because the data after the header is
        // read as a GUID below.
        if (Hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION ||
            Hob->HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_GUID)) {
            continue;
        }
        const auto* GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob);
        if (CompareGuid(&GuidHob->Name, Guid) &&
            CompareGuid(reinterpret_cast<const EFI_GUID*>(GuidHob + 1), Guid)) {
            return TRUE;
        }
    }
    return FALSE;
}

// A decoded encapsulation: the output the decoder owns and the authentication status it reported.
struct Decoded {
    // Points into the section itself when a GUID-defined section needs no processing.
    VOID* Output;
    UINTN OutputSize;
    UINT32 AuthenticationStatus;
};

// Decodes a GUID-defined section; FALSE when it is to be skipped.
BOOLEAN GuidDefinedDecode(CoreInstance* Instance, const UINT8* Section, UINTN SectionLength, BOOLEAN Large,
                          Decoded* Result) {
    // The long form has a longer common header, which moves the GUID and the fields after it.
    const UINTN HeaderLength = Large ? sizeof(EFI_GUID_DEFINED_SECTION2) : sizeof(EFI_GUID_DEFINED_SECTION);
    if (SectionLength < HeaderLength) {
        return FALSE;
    }
    const UINTN CommonLength = Large ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
    EFI_GUID Guid;
    CopyMem(&Guid, Section + CommonLength, sizeof(Guid));
    // The GUID fills 16 bytes after the common header, then come two 16-bit fields. With the
    // 4-byte header they lie at offsets 20 and 22 of the section.
    const UINT16 DataOffset = LoadUnaligned16(reinterpret_cast<const UINT16*>(Section + CommonLength + 16));
    const UINT16 Attributes = LoadUnaligned16(reinterpret_cast<const UINT16*>(Section + CommonLength + 18));

    EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* Extraction = NULL;
    // The PPI is asked before the attributes are looked at, so it also gets sections that could be
    // read without it. If it fails, the section is skipped; there is no fallback to the plain
    // data.
    if (ExtractionHandlerAnnounced(Instance, &Guid) &&
        !EFI_ERROR(
            PeiLocatePpi(ServicesOf(Instance), &Guid, 0, NULL, reinterpret_cast<VOID**>(&Extraction)))) {
        return EFI_ERROR(Extraction->ExtractSection(Extraction, Section, &Result->Output, &Result->OutputSize,
                                                    &Result->AuthenticationStatus))
                   ? FALSE
                   : TRUE;
    }
    if ((Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) {
        return FALSE;
    }
    // These bits keep the output out of the cache in SectionSearch, and PeimVerify refuses a file
    // with this status when no security PPI is present.
    if ((Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0) {
        Result->AuthenticationStatus |= EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
    }
    // The data must start after the GUID-defined header and inside the section.
    if (DataOffset < HeaderLength || DataOffset > SectionLength) {
        return FALSE;
    }
    // DataOffset counts from the start of the section: length 0x100 and offset 0x18 leave 0xE8
    // bytes. An offset equal to the length gives an empty output, in which nothing is found.
    Result->Output = const_cast<UINT8*>(Section) + DataOffset;
    Result->OutputSize = SectionLength - DataOffset;
    return TRUE;
}

// Leaves AuthenticationStatus alone, so it stays at the 0 the caller set. Without the decompress
// PPI the section is skipped.
BOOLEAN CompressionDecode(CoreInstance* Instance, const UINT8* Section, UINTN SectionLength, BOOLEAN Large,
                          Decoded* Result) {
    if (SectionLength < (Large ? sizeof(EFI_COMPRESSION_SECTION2) : sizeof(EFI_COMPRESSION_SECTION))) {
        return FALSE;
    }
    EFI_PEI_DECOMPRESS_PPI* Decompress = NULL;
    if (EFI_ERROR(PeiLocatePpi(ServicesOf(Instance), &gEfiPeiDecompressPpiGuid, 0, NULL,
                               reinterpret_cast<VOID**>(&Decompress)))) {
        return FALSE;
    }
    return EFI_ERROR(Decompress->Decompress(Decompress,
                                            reinterpret_cast<const EFI_COMPRESSION_SECTION*>(Section),
                                            &Result->Output, &Result->OutputSize))
               ? FALSE
               : TRUE;
}

} // namespace

// SectionData must point just past a section header, since the length is read from the bytes
// before it. The short header is tried first, then the long one; if neither fits SectionType the
// result is 0.
UINTN SectionDataLength(CONST VOID* SectionData, EFI_SECTION_TYPE SectionType) {
    const auto* Data = static_cast<const UINT8*>(SectionData);
    EFI_COMMON_SECTION_HEADER Header;
    CopyMem(&Header, Data - sizeof(Header), sizeof(Header));
    const UINT32 Size = FfsSize24(Header.Size);
    // Before the data of a long section these four bytes are its ExtendedSize. 0x01000010 reads as
    // size 0x10 and type 0x01, which is not, say, EFI_SECTION_PE32, so the long form is tried
    // next.
    if (Header.Type == SectionType && Size != SECTION_SIZE_LARGE_MARK) {
        return Size >= sizeof(Header) ? Size - sizeof(Header) : 0;
    }
    EFI_COMMON_SECTION_HEADER2 Large;
    CopyMem(&Large, Data - sizeof(Large), sizeof(Large));
    if (Large.Type == SectionType && FfsSize24(Large.Size) == SECTION_SIZE_LARGE_MARK &&
        Large.ExtendedSize >= sizeof(Large)) {
        return Large.ExtendedSize - sizeof(Large);
    }
    return 0;
}

// SectionInstance counts from 1 and is lowered by each match at any depth, so it must not be 0 on
// entry and stays lowered after a failed search. On failure SectionData is NULL and
// AuthenticationStatus is not written.
EFI_STATUS SectionSearch(CoreInstance* Instance, EFI_SECTION_TYPE SectionType, UINTN* SectionInstance,
                         CONST VOID* Start, UINTN Size, VOID** SectionData, UINT32* AuthenticationStatus,
                         BOOLEAN Ffs3Volume, UINTN Depth) {
    *SectionData = NULL;
    const auto* Base = static_cast<const UINT8*>(Start);
    DecodedSectionCacheState& Cache = Instance->DecodedSectionCache;
    UINTN Parsed = 0;
    while (Parsed < Size) {
        const UINTN Left = Size - Parsed;
        const UINT8* Section = Base + Parsed;
        if (Left < sizeof(EFI_COMMON_SECTION_HEADER)) {
            return EFI_NOT_FOUND;
        }
        EFI_COMMON_SECTION_HEADER2 Header{};
        CopyMem(&Header, Section, sizeof(EFI_COMMON_SECTION_HEADER));
        const BOOLEAN Large = FfsSize24(Header.Size) == SECTION_SIZE_LARGE_MARK ? TRUE : FALSE;
        UINTN HeaderLength = sizeof(EFI_COMMON_SECTION_HEADER);
        UINTN SectionLength = FfsSize24(Header.Size);
        if (Large) {
            // Only the short header was known to fit, so the space is checked again before the
            // longer one is copied.
            if (Left < sizeof(EFI_COMMON_SECTION_HEADER2)) {
                return EFI_NOT_FOUND;
            }
            CopyMem(&Header, Section, sizeof(EFI_COMMON_SECTION_HEADER2));
            ASSERT(Header.ExtendedSize > 0x00FFFFFF);
            HeaderLength = sizeof(EFI_COMMON_SECTION_HEADER2);
            SectionLength = Header.ExtendedSize;
        }
        if (SectionLength == 0 || SectionLength > Left) {
            // Nothing to skip by, or a section longer than the rest of its file.
            return EFI_NOT_FOUND;
        }
        // The last section may end without padding: with 0x15 bytes left and a length of 0x15, the
        // aligned 0x18 would overshoot, so Next is the end of the run.
        const UINTN Next = Parsed + (Align4(SectionLength) <= Left ? Align4(SectionLength) : Left);
        // Zero was refused above, so Next is past Parsed here and the loop moves on.
        if (SectionLength < HeaderLength) {
            Parsed = Next;
            continue;
        }
        if (Large && !Ffs3Volume) {
            DEBUG((DEBUG_ERROR, "Found a FFS3 formatted section in a non-FFS3 formatted FV.\n"));
            Parsed = Next;
            continue;
        }
        // Tested before the encapsulation check: when the wanted type is itself an encapsulation,
        // such sections are counted but not opened.
        if (Header.Type == SectionType) {
            if (--*SectionInstance == 0) {
                *SectionData = const_cast<UINT8*>(Section) + HeaderLength;
                *AuthenticationStatus = 0;
                return EFI_SUCCESS;
            }
            Parsed = Next;
            continue;
        }
        // At the limit an encapsulation is passed over like any other unwanted section; its
        // neighbours are still searched.
        if ((Header.Type != EFI_SECTION_COMPRESSION && Header.Type != EFI_SECTION_GUID_DEFINED) ||
            Depth >= SECTION_NESTING_LIMIT) {
            Parsed = Next;
            continue;
        }
        BOOLEAN Cached = FALSE;
        // Slots fill from 1 on and wrap; a slot never filled holds no section.
        for (UINTN Slot = 0; Slot < DECODED_SECTION_CACHE_SIZE; ++Slot) {
            // The key is the address of the section header, not its contents.
            if (Cache.Section[Slot] == NULL ||
                Cache.Section[Slot] != reinterpret_cast<const EFI_COMMON_SECTION_HEADER*>(Section)) {
                continue;
            }
            Cached = TRUE;
            UINT32 Nested = 0;
            if (!EFI_ERROR(SectionSearch(Instance, SectionType, SectionInstance, Cache.Output[Slot],
                                         Cache.OutputSize[Slot], SectionData, &Nested, Ffs3Volume,
                                         Depth + 1))) {
                *AuthenticationStatus = Cache.AuthenticationStatus[Slot] | Nested;
                return EFI_SUCCESS;
            }
        }
        // Its matches are already taken off SectionInstance; decoding and searching it again would
        // count them twice.
        if (Cached) {
            Parsed = Next;
            continue;
        }
        // The status must start at 0, as GuidDefinedDecode may only OR bits into it.
        Decoded Result{NULL, 0, 0};
        const BOOLEAN Ok = Header.Type == EFI_SECTION_GUID_DEFINED
                               ? GuidDefinedDecode(Instance, Section, SectionLength, Large, &Result)
                               : CompressionDecode(Instance, Section, SectionLength, Large, &Result);
        if (!Ok) {
            Parsed = Next;
            continue;
        }
        // An untested output is decoded anew by the next search, which can then use an extraction
        // PPI installed in the meantime.
        if ((Result.AuthenticationStatus & EFI_AUTH_STATUS_NOT_TESTED) == 0) {
            if (Cache.Count < DECODED_SECTION_CACHE_SIZE) {
                ++Cache.Count;
            }
            // Advanced before the write, so NextSlot names the slot filled last. With 4 slots and
            // a start at 0 the order is 1, 2, 3, 0, and then slot 1 is overwritten.
            Cache.NextSlot = (Cache.NextSlot + 1) % DECODED_SECTION_CACHE_SIZE;
            Cache.Section[Cache.NextSlot] =
                reinterpret_cast<EFI_COMMON_SECTION_HEADER*>(const_cast<UINT8*>(Section));
            Cache.Output[Cache.NextSlot] = Result.Output;
            Cache.OutputSize[Cache.NextSlot] = Result.OutputSize;
            Cache.AuthenticationStatus[Cache.NextSlot] = Result.AuthenticationStatus;
        }
        // Nested collects the status from deeper levels; ORing it with this level's keeps the bits
        // of every encapsulation around the found section.
        UINT32 Nested = 0;
        if (!EFI_ERROR(SectionSearch(Instance, SectionType, SectionInstance, Result.Output, Result.OutputSize,
                                     SectionData, &Nested, Ffs3Volume, Depth + 1))) {
            *AuthenticationStatus = Result.AuthenticationStatus | Nested;
            return EFI_SUCCESS;
        }
        Parsed = Next;
    }
    return EFI_NOT_FOUND;
}
