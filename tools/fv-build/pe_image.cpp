/*
 * Keeps a PE32+ file as one byte vector and works on it in place: header fields are read from the
 * bytes afresh at each query, so a change made by Rebase or Corrupt shows in later calls.
 * FromBytes checks the signatures and the optional header before it gives out an image, and the
 * other methods build on that. Rebase belongs before Corrupt, which damages the relocations it
 * reads, and before ToTe, which copies the base and the section bytes as they stand. Failures are
 * thrown as std::runtime_error.
 */
#include "pe_image.h"

#include "IndustryStandard/PeImage.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fvbuild {

namespace {

constexpr std::uint32_t kRelocationDirectory = EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;
constexpr std::uint32_t kDebugDirectory = EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;

} // namespace

// The offset is compared with the size first, so the subtraction cannot wrap, as offset +
// sizeof(T) could for a huge offset. In a 100-byte image a 4-byte read at 97 fails, since only 3
// bytes are left.
template <typename T> T PeImage::Read(std::uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
        throw std::runtime_error("the image is cut short at offset " + std::to_string(offset));
    }
    T value;
    // File offsets need not be aligned for T, so the value is copied out, not read through a cast
    // pointer.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
}

// Keeps the bounds rule of Read and never grows the image: a write that does not fit throws and
// changes nothing.
template <typename T> void PeImage::Write(std::uint64_t offset, T value) {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
        throw std::runtime_error("the image is cut short at offset " + std::to_string(offset));
    }
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
}

PeImage PeImage::FromBytes(std::vector<std::uint8_t> bytes) {
    PeImage image(std::move(bytes));
    // The order matters: e_lfanew is used only once the MZ signature is found. Input too short for
    // a field, empty input included, ends in the error from Read.
    if (image.Read<std::uint16_t>(0) != EFI_IMAGE_DOS_SIGNATURE ||
        image.Read<std::uint32_t>(image.PeOffset()) != EFI_IMAGE_NT_SIGNATURE) {
        throw std::runtime_error("not a PE image (no MZ and PE signatures)");
    }
    // The 4 bytes skipped are the PE signature. The file header after it has 20 bytes, which is
    // why OptionalOffset adds 24.
    const auto file = image.Read<EFI_IMAGE_FILE_HEADER>(image.PeOffset() + 4);
    if (image.Read<std::uint16_t>(image.OptionalOffset()) != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        file.SizeOfOptionalHeader < EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE) {
        throw std::runtime_error("not a PE32+ image (optional header magic is not 0x20B)");
    }
    return image;
}

PeImage PeImage::FromFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return FromBytes(std::move(bytes));
    } catch (const std::runtime_error& error) {
        // FromBytes does not know the path, so it is put before the reason here.
        throw std::runtime_error(path.string() + ": " + error.what());
    }
}

std::uint32_t PeImage::PeOffset() const {
    return Read<std::uint32_t>(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
}

std::uint32_t PeImage::SectionAlignment() const {
    return Read<std::uint32_t>(OptionalOffset() + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment));
}

std::uint64_t PeImage::ImageBase() const {
    return Read<std::uint64_t>(OptionalOffset() + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase));
}

bool PeImage::RelocationsStripped() const {
    return (Read<EFI_IMAGE_FILE_HEADER>(PeOffset() + 4).Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) !=
           0;
}

// With e_lfanew 0x80 and an optional header of 0xF0 bytes this is 0x80 + 24 + 0xF0 = 0x188.
std::uint32_t PeImage::StrippedSize() const {
    const auto file = Read<EFI_IMAGE_FILE_HEADER>(PeOffset() + 4);
    return OptionalOffset() + file.SizeOfOptionalHeader;
}

bool PeImage::RunsInPlace() const {
    const auto file = Read<EFI_IMAGE_FILE_HEADER>(PeOffset() + 4);
    for (unsigned i = 0; i < file.NumberOfSections; ++i) {
        const auto section =
            Read<EFI_IMAGE_SECTION_HEADER>(StrippedSize() + i * sizeof(EFI_IMAGE_SECTION_HEADER));
        // A section at RVA 0x1000 whose data lies at file offset 0x400 fails the first test. The
        // second fails a section whose memory goes on past its file data, because nobody would
        // supply the zeros there.
        if (section.SizeOfRawData != 0 && (section.PointerToRawData != section.VirtualAddress ||
                                           section.VirtualSize > section.SizeOfRawData)) {
            return false;
        }
    }
    return true;
}

// Sections are searched first; an RVA in the headers is its own file offset. The match is against
// the raw size, so the result points at bytes the section has in the file: with VirtualAddress
// 0x2000 and data at 0x800, RVA 0x2010 gives 0x810.
std::uint64_t PeImage::RvaToOffset(std::uint32_t rva) const {
    const auto file = Read<EFI_IMAGE_FILE_HEADER>(PeOffset() + 4);
    for (unsigned i = 0; i < file.NumberOfSections; ++i) {
        const auto section =
            Read<EFI_IMAGE_SECTION_HEADER>(StrippedSize() + i * sizeof(EFI_IMAGE_SECTION_HEADER));
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData) {
            return std::uint64_t{section.PointerToRawData} + (rva - section.VirtualAddress);
        }
    }
    const auto headers =
        Read<std::uint32_t>(OptionalOffset() + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
    if (rva < headers) {
        return rva;
    }
    throw std::runtime_error("RVA " + std::to_string(rva) + " lies in no section of the file");
}

void PeImage::Rebase(std::uint64_t new_base) {
    // Unsigned wrap-around makes moves to lower addresses work: from 0x400000 to 0x100000 the
    // delta is 0xFFFFFFFFFFD00000, and adding it wraps to the right address. A delta of zero
    // returns before the check for stripped relocations, so a fixed image is accepted at its link
    // address.
    const std::uint64_t delta = new_base - ImageBase();
    if (delta == 0) {
        return;
    }
    if (RelocationsStripped()) {
        throw std::runtime_error("the image has no relocations and cannot be moved to its place");
    }
    // A directory entry takes 8 bytes, hence the index times 8.
    const auto directory = Read<EFI_IMAGE_DATA_DIRECTORY>(
        OptionalOffset() + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) + kRelocationDirectory * 8);
    // With an empty directory there is nothing to look up or patch, and only ImageBase changes.
    std::uint64_t block = directory.Size != 0 ? RvaToOffset(directory.VirtualAddress) : 0;
    const std::uint64_t end = block + directory.Size;
    while (directory.Size != 0 && end - block >= sizeof(EFI_IMAGE_BASE_RELOCATION)) {
        const auto header = Read<EFI_IMAGE_BASE_RELOCATION>(block);
        // The lower limit makes each round advance, as a size of 0 would loop forever; the upper
        // one keeps end - block from wrapping.
        if (header.SizeOfBlock < sizeof(EFI_IMAGE_BASE_RELOCATION) || header.SizeOfBlock > end - block) {
            throw std::runtime_error("a relocation block does not fit the relocation directory");
        }
        for (std::uint32_t at = sizeof(header); at + 2 <= header.SizeOfBlock; at += 2) {
            const auto entry = Read<std::uint16_t>(block + at);
            // The top 4 bits of an entry are its type, the low 12 the offset in the block's page:
            // 0xA010 in the block for 0x3000 is a DIR64 fixup at RVA 0x3010.
            const std::uint32_t rva = header.VirtualAddress + (entry & 0xFFF);
            switch (entry >> 12) {
            // These entries only pad a block to a 32-bit boundary.
            case EFI_IMAGE_REL_BASED_ABSOLUTE:
                break;
            case EFI_IMAGE_REL_BASED_HIGHLOW:
                Write<std::uint32_t>(RvaToOffset(rva), Read<std::uint32_t>(RvaToOffset(rva)) +
                                                           static_cast<std::uint32_t>(delta));
                break;
            case EFI_IMAGE_REL_BASED_DIR64:
                Write<std::uint64_t>(RvaToOffset(rva), Read<std::uint64_t>(RvaToOffset(rva)) + delta);
                break;
            default:
                throw std::runtime_error("relocation type " + std::to_string(entry >> 12) +
                                         " cannot be applied");
            }
        }
        block += header.SizeOfBlock;
    }
    // Written last, so that a later Rebase measures its delta from this base. A throw further up
    // leaves some fixups applied under the old base.
    Write<std::uint64_t>(OptionalOffset() + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase), new_base);
}

std::vector<std::uint8_t> PeImage::ToTe() const {
    const auto file = Read<EFI_IMAGE_FILE_HEADER>(PeOffset() + 4);
    const auto optional = Read<EFI_IMAGE_OPTIONAL_HEADER64>(OptionalOffset());
    const std::uint32_t stripped = StrippedSize();
    // The TE header has 16 bits for the stripped size and 8 each for the section count and
    // subsystem, so larger values would be cut off. The headers must also be longer than the TE
    // header that replaces them and end before the code.
    if (stripped <= sizeof(EFI_TE_IMAGE_HEADER) || stripped >= optional.BaseOfCode || stripped > 0xFFFF ||
        file.NumberOfSections > 0xFF || optional.Subsystem > 0xFF) {
        throw std::runtime_error("the image cannot be expressed as a TE image");
    }
    EFI_TE_IMAGE_HEADER te{};
    te.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
    te.Machine = file.Machine;
    te.NumberOfSections = static_cast<std::uint8_t>(file.NumberOfSections);
    te.Subsystem = static_cast<std::uint8_t>(optional.Subsystem);
    te.StrippedSize = static_cast<std::uint16_t>(stripped);
    te.AddressOfEntryPoint = optional.AddressOfEntryPoint;
    te.BaseOfCode = optional.BaseOfCode;
    te.ImageBase = optional.ImageBase;
    // A directory the image does not count stays zero in the TE header.
    if (optional.NumberOfRvaAndSizes > kRelocationDirectory) {
        te.DataDirectory[0] = optional.DataDirectory[kRelocationDirectory];
    }
    if (optional.NumberOfRvaAndSizes > kDebugDirectory) {
        te.DataDirectory[1] = optional.DataDirectory[kDebugDirectory];
    }
    std::vector<std::uint8_t> out(sizeof(te));
    std::memcpy(out.data(), &te, sizeof(te));
    out.insert(out.end(), bytes_.begin() + stripped, bytes_.end());
    return out;
}

bool PeImage::IsCorruption(const std::string& name) {
    // Corrupt treats the last name it has no branch for as fixup-at-end, so a name added here
    // needs its own branch there.
    return name == "reloc-type5" || name == "reloc-block-outside" || name == "fixup-at-end" ||
           name == "lfanew-past-section";
}

void PeImage::Corrupt(const std::string& name) {
    if (name == "lfanew-past-section") {
        // The 4-byte signature would still fit at this place, but only 12 bytes follow it and the
        // file header needs 20.
        Write<std::uint32_t>(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew),
                             static_cast<std::uint32_t>(bytes_.size() - 16));
        return;
    }
    if (!IsCorruption(name)) {
        throw std::runtime_error("unknown image corruption '" + name + "'");
    }
    const auto directory = Read<EFI_IMAGE_DATA_DIRECTORY>(
        OptionalOffset() + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) + kRelocationDirectory * 8);
    if (directory.Size < sizeof(EFI_IMAGE_BASE_RELOCATION) + 2) {
        throw std::runtime_error("the image has no relocation block to corrupt");
    }
    const std::uint64_t block = RvaToOffset(directory.VirtualAddress);
    if (name == "reloc-block-outside") {
        // The field at offset 4 is SizeOfBlock; 8 bytes more than the whole directory cannot fit.
        Write<std::uint32_t>(block + 4, directory.Size + 8);
        return;
    }
    const std::uint64_t first = block + sizeof(EFI_IMAGE_BASE_RELOCATION);
    if (name == "reloc-type5") {
        Write<std::uint16_t>(first,
                             static_cast<std::uint16_t>((5u << 12) | (Read<std::uint16_t>(first) & 0xFFF)));
        return;
    }
    // fixup-at-end: a 64-bit fixup four bytes before the end of the image.
    const std::uint32_t size_of_image = Read<EFI_IMAGE_OPTIONAL_HEADER64>(OptionalOffset()).SizeOfImage;
    // For a SizeOfImage of 0x5000 the RVA is 0x4FFC: the block's page becomes 0x4000 and its first
    // entry 0xAFFC, and the 8-byte fixup ends 4 bytes past the image.
    const std::uint32_t rva = size_of_image - 4;
    Write<std::uint32_t>(block, rva & ~0xFFFu);
    Write<std::uint16_t>(first,
                         static_cast<std::uint16_t>((EFI_IMAGE_REL_BASED_DIR64 << 12) | (rva & 0xFFF)));
}

std::vector<std::uint8_t> ModuleWrapperHeader(std::uint64_t object_size, std::uint16_t subsystem) {
    constexpr std::uint32_t kHeaders = 0x200;
    std::vector<std::uint8_t> header(kHeaders, 0);
    EFI_IMAGE_DOS_HEADER dos{};
    dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = sizeof(dos);
    EFI_IMAGE_NT_HEADERS64 nt{};
    nt.Signature = EFI_IMAGE_NT_SIGNATURE;
    nt.FileHeader.Machine = IMAGE_FILE_MACHINE_X64;
    nt.FileHeader.NumberOfSections = 0;
    nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
    nt.FileHeader.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE;
    nt.OptionalHeader.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt.OptionalHeader.SectionAlignment = 0x1000;
    nt.OptionalHeader.FileAlignment = kHeaders;
    // Rounded up to the section alignment: an object of 0x1234 bytes makes 0x1434 with the
    // headers, so 0x2000.
    nt.OptionalHeader.SizeOfImage =
        static_cast<std::uint32_t>((kHeaders + object_size + 0xFFF) & ~std::uint64_t{0xFFF});
    nt.OptionalHeader.SizeOfHeaders = kHeaders;
    nt.OptionalHeader.Subsystem = subsystem;
    nt.OptionalHeader.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
    std::memcpy(header.data(), &dos, sizeof(dos));
    std::memcpy(header.data() + sizeof(dos), &nt, sizeof(nt));
    return header;
}

} // namespace fvbuild
