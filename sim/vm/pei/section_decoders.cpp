/*
 * Two PPI functions open encapsulation sections for the PEI core, both measuring the section with
 * SectionShape before they trust any offset inside it. Decompress copies the payload into pages it
 * allocates through the session's PEI services, so those must be available by the time it is
 * called. Extract allocates nothing and returns a pointer into its input. Both log the call in the
 * current BootSession and take test behaviour from its configuration.
 */
#include "section_decoders.h"

#include "boot_session.h"

#include "Ppi/SectionExtraction.h"

#include <cstring>

namespace simvm::pei {

namespace {

// Decoded output is aligned this far, so that images inside it can run where they lie.
constexpr std::uint64_t kOutputAlignment = 0x10000;

// The length and header size of a section at `section`, either form.
bool SectionShape(const void* section, std::uint32_t* length, std::uint32_t* header) {
    // Only the short header is read at first; the longer one is read once the size field holds the
    // large mark, so a short section is not read past its header. The result is false when the
    // stated length does not even cover the header.
    EFI_COMMON_SECTION_HEADER2 common{};
    std::memcpy(&common, section, sizeof(EFI_COMMON_SECTION_HEADER));
    *length = FfsSize24(common.Size);
    *header = sizeof(EFI_COMMON_SECTION_HEADER);
    if (*length == SECTION_SIZE_LARGE_MARK) {
        std::memcpy(&common, section, sizeof(common));
        *length = common.ExtendedSize;
        *header = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    return *length >= *header;
}

EFI_STATUS EFIAPI Decompress(IN CONST EFI_PEI_DECOMPRESS_PPI*, IN CONST EFI_COMPRESSION_SECTION* InputSection,
                             OUT VOID** OutputBuffer, OUT UINTN* OutputSize) {
    BootSession& session = BootSession::Current();
    session.Call("Decompress", {reinterpret_cast<std::uintptr_t>(InputSection)});
    std::uint32_t length = 0;
    std::uint32_t header = 0;
    // Behind the common header come a 4-byte uncompressed length and a 1-byte type, hence the 5.
    // This check also keeps the subtraction below from wrapping.
    if (session.Config().decompress_fails || !SectionShape(InputSection, &length, &header) ||
        length < header + 5) {
        return EFI_VOLUME_CORRUPTED;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(InputSection);
    std::uint32_t uncompressed = 0;
    std::memcpy(&uncompressed, bytes + header, sizeof(uncompressed));
    if (bytes[header + 4] != EFI_NOT_COMPRESSED) {
        return EFI_UNSUPPORTED;
    }
    // A stored payload may be followed by padding but cannot be shorter than its stated length. A
    // short-form section of length 0x109 has room for 0x100 bytes.
    if (uncompressed > length - header - 5) {
        return EFI_VOLUME_CORRUPTED;
    }
    CONST EFI_PEI_SERVICES** services = session.Services();
    EFI_PHYSICAL_ADDRESS pages = 0;
    // One extra alignment unit leaves room to round the start up. For 0x2345 bytes this asks for
    // 0x13 pages; if they start at 0x7F001000, the output goes to 0x7F010000 and ends at
    // 0x7F012345, inside the allocation.
    const UINTN count = (uncompressed + kOutputAlignment + 0xFFF) / 0x1000;
    if ((*services)->AllocatePages(services, EfiBootServicesData, count, &pages) != EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    const std::uint64_t output = (pages + kOutputAlignment - 1) & ~(kOutputAlignment - 1);
    std::memcpy(reinterpret_cast<void*>(output), bytes + header + 5, uncompressed);
    *OutputBuffer = reinterpret_cast<void*>(output);
    *OutputSize = uncompressed;
    return EFI_SUCCESS;
}
EFI_PEI_DECOMPRESS_PPI gDecompressPpi = {Decompress};

EFI_STATUS EFIAPI Extract(IN CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI*, IN CONST VOID* InputSection,
                          OUT VOID** OutputBuffer, OUT UINTN* OutputSize, OUT UINT32* AuthenticationStatus) {
    BootSession& session = BootSession::Current();
    session.Call("ExtractSection", {reinterpret_cast<std::uintptr_t>(InputSection)});
    std::uint32_t length = 0;
    std::uint32_t header = 0;
    // After the common header come the GUID, a 2-byte data offset and 2 bytes of attributes, so a
    // short-form section needs at least 24 bytes.
    if (!SectionShape(InputSection, &length, &header) || length < header + sizeof(GUID) + 4) {
        return EFI_VOLUME_CORRUPTED;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(InputSection);
    std::uint16_t data_offset = 0;
    std::memcpy(&data_offset, bytes + header + sizeof(GUID), sizeof(data_offset));
    // The offset counts from the section's start and must clear all header fields. An offset equal
    // to the length is accepted and yields empty output; length 0x118 with offset 0x18 yields
    // 0x100 bytes.
    if (data_offset < header + sizeof(GUID) + 4 || data_offset > length) {
        return EFI_VOLUME_CORRUPTED;
    }
    *OutputBuffer = const_cast<std::uint8_t*>(bytes) + data_offset;
    *OutputSize = length - data_offset;
    *AuthenticationStatus = session.Config().extraction_status;
    return EFI_SUCCESS;
}
EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI gExtractionPpi = {Extract};

} // namespace

void* DecompressPpi() {
    return &gDecompressPpi;
}

void* ExtractionPpi() {
    return &gExtractionPpi;
}

} // namespace simvm::pei
