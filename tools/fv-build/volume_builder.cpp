/*
 * Turns a parsed manifest into the bytes of a firmware volume and a listing of where everything in
 * it lies. BuildVolume picks the volume, Builder::Volume places its files, Sections places the
 * sections of each, and Payload recurses into nested volumes and sections that hold sections. A
 * file is laid out twice: a dry run finds the alignment or fixed address it needs, then the real
 * pass builds it for its final address, to which images are rebased. Checksums are computed after
 * the fields they cover, and deliberate corruptions are applied last. User errors end in a
 * ManifestError with a line.
 */
#include "volume_builder.h"

#include "guid_text.h"
#include "pe_image.h"

#include "IndustryStandard/PeImage.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

namespace fvbuild {

namespace {

using simvm::pei::GuidText;

// The header struct with its single block-map entry takes 64 bytes and the zero entry that ends
// the map 8 more.
constexpr std::uint32_t kVolumeHeaderLength = 72; // the header with one block-map entry and its terminator
constexpr std::uint32_t kDefaultAttributes =
    0x00000636; // read/write enabled and status, sticky write, mapped
constexpr GUID kPadFileName = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
// The state as stored when erased bytes are 0x00. With erase polarity 1 its complement is stored:
// 0x07 becomes 0xF8.
constexpr std::uint8_t kValidState =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
// The index into this table is the value of the 3-bit alignment field in a file's attributes.
constexpr std::uint32_t kFileAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

// Leaves aligned values alone and also works for alignments that are no power of two; the
// alignment must not be zero. AlignUp(92, 8) is 96.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Does no bounds check: the caller must have sized the vector to hold the value at this offset.
// Copying avoids any need for alignment.
template <typename T> void Put(std::vector<std::uint8_t>& bytes, std::uint64_t at, const T& value) {
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

template <typename T> T Get(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Little-endian, as the size fields of files and sections are stored. Bits above the 24th are
// dropped, so callers compare the size with its limit beforehand where a true size is meant.
void Put24(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 16);
}

// A checksum byte is stored as 0x100 minus this sum, which makes the bytes it covers add up to 0
// modulo 256: a sum of 0x3C gives 0xC4, and a sum of 0 gives 0.
std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    return sum;
}

// The digits are upper case but the prefix stays "0x", since it is written as text. Listings and
// error messages share this form, and the tests compare it.
std::string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

std::string FileTypeName(std::uint8_t type) {
    switch (type) {
    case EFI_FV_FILETYPE_RAW:
        return "raw";
    case EFI_FV_FILETYPE_FREEFORM:
        return "freeform";
    case EFI_FV_FILETYPE_SECURITY_CORE:
        return "sec-core";
    case EFI_FV_FILETYPE_PEI_CORE:
        return "pei-core";
    case EFI_FV_FILETYPE_DXE_CORE:
        return "dxe-core";
    case EFI_FV_FILETYPE_PEIM:
        return "peim";
    case EFI_FV_FILETYPE_DRIVER:
        return "driver";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
        return "combined";
    case EFI_FV_FILETYPE_APPLICATION:
        return "application";
    case EFI_FV_FILETYPE_MM:
        return "mm";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
        return "fv-image";
    case EFI_FV_FILETYPE_FFS_PAD:
        return "pad";
    default:
        // A type without a name is listed by its number, not refused.
        return Hex(type);
    }
}

std::string SectionTypeName(std::uint8_t type) {
    switch (type) {
    case EFI_SECTION_COMPRESSION:
        return "compression";
    case EFI_SECTION_GUID_DEFINED:
        return "guid-defined";
    case EFI_SECTION_PE32:
        return "pe32";
    case EFI_SECTION_TE:
        return "te";
    case EFI_SECTION_USER_INTERFACE:
        return "ui";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
        return "fv";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
        return "freeform-guid";
    case EFI_SECTION_RAW:
        return "raw";
    case EFI_SECTION_PEI_DEPEX:
        return "depex";
    default:
        return Hex(type);
    }
}

// Only the Generic kind brings its type number from the manifest. The result goes into both the
// section header and the listing, so the two agree.
std::uint8_t SectionTypeOf(const SectionPlan& section) {
    switch (section.kind) {
    case SectionPlan::Kind::Pe32:
        return EFI_SECTION_PE32;
    case SectionPlan::Kind::Te:
        return EFI_SECTION_TE;
    case SectionPlan::Kind::Module:
        return EFI_SECTION_FREEFORM_SUBTYPE_GUID;
    case SectionPlan::Kind::Depex:
        return EFI_SECTION_PEI_DEPEX;
    case SectionPlan::Kind::Raw:
        return EFI_SECTION_RAW;
    case SectionPlan::Kind::Ui:
        return EFI_SECTION_USER_INTERFACE;
    case SectionPlan::Kind::Volume:
        return EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
    case SectionPlan::Kind::Generic:
        return section.type;
    case SectionPlan::Kind::Compression:
        return EFI_SECTION_COMPRESSION;
    case SectionPlan::Kind::GuidDefined:
        return EFI_SECTION_GUID_DEFINED;
    }
    return 0;
}

// Where a section's header must lie relative to the origin of its list: at an offset that is `residue`
// modulo `alignment`; or exactly at an absolute address (an image without relocations).
struct Requirement {
    std::uint64_t alignment = 1;
    // This applies to the header, while it is the data that needs the alignment: with 0x1000 and a
    // 4-byte header the residue is 0xFFC, which puts the data at 0x1000.
    std::uint64_t residue = 0;
    std::optional<std::uint64_t> data_address; // the absolute address the section data must start at
};

// A list of sections laid out from a given origin.
struct SectionList {
    std::vector<std::uint8_t> bytes;
    // The largest alignment any section in the list asks for; the offsets in the list hold only if
    // its origin is aligned to it.
    std::uint64_t alignment = 1;                 // the origin alignment the list needs
    std::optional<std::uint64_t> origin_address; // the absolute origin an exact section forces
};

// The state of one build: caches of the files read, the listing collected so far and the depth of
// dry runs. The manifest is held by reference and must outlive the builder.
class Builder {
public:
    explicit Builder(const Manifest& manifest) : manifest_(manifest) {}

    // Layout passes (sizes and alignments before addresses are known) leave no trace in the listing.
    struct DryRun {
        // A counter and not a flag, because dry runs nest: finding a nested volume's alignment
        // starts one for each of its files. The destructor undoes the step even when a
        // ManifestError passes through.
        explicit DryRun(Builder& builder) : Owner(builder) { ++Owner.dry_; }
        ~DryRun() { --Owner.dry_; }
        Builder& Owner;
    };

    // Builds a volume whose first byte lies at `address` (unknown: images keep their link addresses), listed
    // at `layout_offset` of the top-level volume.
    BuiltVolume Volume(const VolumePlan& volume, std::optional<std::uint64_t> address,
                       std::uint64_t layout_offset, int depth);

private:
    [[noreturn]] void Fail(int line, const std::string& message) const {
        throw ManifestError(manifest_.file_name, line, message);
    }

    // Images are read once per path, though the layout passes ask for them repeatedly. The cached
    // image stays as the file has it: Payload changes a copy. References into a std::map stay
    // valid when more images are added.
    const PeImage& Image(const SectionPlan& section) {
        auto it = images_.find(section.path.string());
        if (it == images_.end()) {
            try {
                it = images_.emplace(section.path.string(), PeImage::FromFile(section.path)).first;
            } catch (const std::runtime_error& error) {
                // Puts the manifest line of the section on an error that knows only the path.
                Fail(section.line, error.what());
            }
        }
        return it->second;
    }

    // Used for entries nobody has to find again. An entry whose size is filled in later must be
    // handled with care for dry runs, as in Section, because nothing is added there.
    void Record(LayoutEntry entry) {
        if (dry_ == 0) {
            layout_.push_back(std::move(entry));
        }
    }

    const std::vector<std::uint8_t>& ObjectFile(const SectionPlan& section) {
        auto it = objects_.find(section.path.string());
        if (it == objects_.end()) {
            std::ifstream in(section.path, std::ios::binary);
            if (!in) {
                Fail(section.line, "cannot read " + section.path.string());
            }
            it = objects_
                     .emplace(section.path.string(),
                              std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                                        std::istreambuf_iterator<char>()))
                     .first;
        }
        return it->second;
    }

    const VolumePlan& Nested(const SectionPlan& section) {
        const VolumePlan* inner = manifest_.Find(section.volume);
        if (inner == nullptr) {
            Fail(section.line, "no volume '" + section.volume + "'");
        }
        return *inner;
    }

    // 4 bytes, or 8 for the large form, which adds a 32-bit size.
    std::uint32_t HeaderSize(const SectionPlan& section) const {
        return section.large ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
    }

    // Counted from the start of the section, not from the end of the common header. Without a
    // value in the manifest the data follows the header directly, at 24, or 28 for a large
    // section.
    std::uint16_t GuidDataOffset(const SectionPlan& section) const {
        const std::uint16_t header =
            section.large ? sizeof(EFI_GUID_DEFINED_SECTION2) : sizeof(EFI_GUID_DEFINED_SECTION);
        return section.data_offset.value_or(header);
    }

    // Works out where a section's header may start so that its data gets the alignment it needs.
    // Sections calls this before it places each section.
    Requirement RequirementOf(const SectionPlan& section, bool origin_known) {
        const std::uint32_t header = HeaderSize(section);
        Requirement requirement;
        switch (section.kind) {
        case SectionPlan::Kind::Pe32:
        case SectionPlan::Kind::Te: {
            const PeImage& image = Image(section);
            requirement.alignment = std::max<std::uint64_t>(image.SectionAlignment(), 4);
            // A TE image's sections lie StrippedSize - 40 bytes before where its header puts them.
            const std::uint64_t adjust = section.kind == SectionPlan::Kind::Te
                                             ? image.StrippedSize() - sizeof(EFI_TE_IMAGE_HEADER)
                                             : 0;
            // Solves (at + header - adjust) % alignment == 0 for the header's offset. Four times
            // the alignment is added so that the unsigned difference does not go below zero. At
            // 0x1000 with a 4-byte header a PE image gives 0xFFC; a TE image with StrippedSize
            // 0x188 has adjust 0x160 and gives 0x15C.
            requirement.residue = (adjust + requirement.alignment * 4 - header) % requirement.alignment;
            // An image without relocations runs only at its link address, so alignment is not
            // enough: its data must start exactly there. That can be asked for only where the
            // volume's address is known.
            if (image.RelocationsStripped() && origin_known) {
                requirement.data_address = image.ImageBase() + adjust;
            }
            break;
        }
        case SectionPlan::Kind::Volume: {
            requirement.alignment = std::max<std::uint64_t>(VolumeAlignment(Nested(section)), 8);
            // Off its alignment on purpose: the data starts 8 bytes past an aligned address.
            const std::uint64_t data = section.unaligned ? 8 : 0;
            // For alignment 16, a 4-byte header and the unaligned case this is (8 + 64 - 4) % 16 =
            // 4, so the header lies at 4 and the data at 8.
            requirement.residue = (data + requirement.alignment * 4 - header) % requirement.alignment;
            break;
        }
        case SectionPlan::Kind::GuidDefined: {
            const DryRun dry(*this);
            // Built only to learn the alignment of the children; the bytes are thrown away and the
            // dry run keeps them out of the listing.
            const SectionList children = Sections(section.children, std::nullopt, 0, 0, false);
            requirement.alignment = std::max<std::uint64_t>(children.alignment, 4);
            // It is the children, at the data offset, that must be aligned: with offset 24 and
            // alignment 16 the residue is 8, and the children start at 32.
            requirement.residue =
                (requirement.alignment * 4 - GuidDataOffset(section)) % requirement.alignment;
            break;
        }
        default:
            requirement.alignment = 4;
            break;
        }
        // Sections moves forward in steps of 4 until the residue matches, so another residue would
        // never be reached and its loop would not end. A data offset that is no multiple of 4 gets
        // here.
        if (requirement.residue % 4 != 0) {
            Fail(section.line, "the section cannot be placed at a 4-byte boundary that its data needs");
        }
        return requirement;
    }

    // The alignment the volume's first byte needs: its own from the manifest or that of its most
    // demanding file. Offsets in the volume are aligned only if its start is.
    std::uint64_t VolumeAlignment(const VolumePlan& volume) {
        std::uint64_t alignment = volume.alignment;
        for (const FilePlan& file : volume.files) {
            alignment = std::max(alignment, FileAlignment(file, false));
        }
        return alignment;
    }

    // Must follow the same rule as file_alignment in Volume, or a nested volume would be placed at
    // an alignment that differs from the one its header declares. Files start at multiples of 8,
    // hence the lowest value.
    std::uint64_t FileAlignment(const FilePlan& file, bool origin_known) {
        const DryRun dry(*this);
        const SectionList sections = Sections(file.sections, std::nullopt, 0, 0, origin_known);
        return std::max<std::uint64_t>({8, sections.alignment, file.alignment.value_or(1)});
    }

    // The payload of one section (everything after its header), for a section whose data starts at
    // data_address (unknown inside compressed data).
    std::vector<std::uint8_t> Payload(const SectionPlan& section, std::optional<std::uint64_t> data_address,
                                      std::uint64_t layout_offset, int depth) {
        switch (section.kind) {
        case SectionPlan::Kind::Pe32:
        case SectionPlan::Kind::Te: {
            // A copy, so that a file used in two places is rebased from its link address each
            // time.
            PeImage image = Image(section);
            const std::uint64_t adjust = section.kind == SectionPlan::Kind::Te
                                             ? image.StrippedSize() - sizeof(EFI_TE_IMAGE_HEADER)
                                             : 0;
            // Without a known address the image keeps its link address. One without relocations is
            // not moved either: the layout has already put it where it belongs.
            if (data_address && !image.RelocationsStripped()) {
                if (!image.RunsInPlace()) {
                    Fail(section.line, section.path.string() +
                                           " cannot run in place: its file and section alignments differ");
                }
                try {
                    // A TE image's data starts adjust bytes above the base its addresses count
                    // from: data at 0x1001160 with adjust 0x160 gives the base 0x1001000.
                    image.Rebase(*data_address - adjust);
                } catch (const std::runtime_error& error) {
                    Fail(section.line, section.path.string() + ": " + error.what());
                }
            }
            // Comes after Rebase, which would stumble over damaged relocations, and before ToTe,
            // so that the TE form carries the damage too.
            if (!section.image_corruption.empty()) {
                try {
                    image.Corrupt(section.image_corruption);
                } catch (const std::runtime_error& error) {
                    Fail(section.line, section.path.string() + ": " + error.what());
                }
            }
            if (section.kind == SectionPlan::Kind::Pe32) {
                return image.bytes();
            }
            try {
                return image.ToTe();
            } catch (const std::runtime_error& error) {
                Fail(section.line, section.path.string() + ": " + error.what());
            }
        }
        // The payload is the subtype GUID, then the made-up PE32+ header, then the shared object
        // unchanged.
        case SectionPlan::Kind::Module: {
            const std::vector<std::uint8_t>& object = ObjectFile(section);
            std::vector<std::uint8_t> payload(sizeof(GUID));
            std::memcpy(payload.data(), &kModuleWrapperSubtypeGuid, sizeof(GUID));
            const std::vector<std::uint8_t> header =
                ModuleWrapperHeader(object.size(), EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
            payload.insert(payload.end(), header.begin(), header.end());
            payload.insert(payload.end(), object.begin(), object.end());
            return payload;
        }
        case SectionPlan::Kind::Ui: {
            std::vector<std::uint8_t> payload;
            // Each character becomes a 16-bit one with a zero high byte, and a 16-bit zero ends
            // the string: "First" takes 12 bytes.
            for (char c : section.text) {
                payload.push_back(static_cast<std::uint8_t>(c));
                payload.push_back(0);
            }
            payload.push_back(0);
            payload.push_back(0);
            return payload;
        }
        case SectionPlan::Kind::Volume: {
            BuiltVolume inner = Volume(Nested(section), data_address, layout_offset, depth);
            // Volume collects its entries apart even in a dry run, so they have to be dropped here
            // when the pass is not the real one.
            if (dry_ == 0) {
                layout_.insert(layout_.end(), inner.layout.begin(), inner.layout.end());
            }
            return inner.bytes;
        }
        case SectionPlan::Kind::Compression: {
            // The uncompressed length and the compression type, then the sections as they decode: their
            // origin is the decoded buffer, whose address is not known here.
            constexpr std::uint32_t kCompressionFields = 5;
            // The data is stored uncompressed, so offsets counted from the end of the 5 bytes are
            // also true positions in the volume. No address is passed down, which leaves images in
            // here at their link addresses.
            SectionList children =
                Sections(section.children, std::nullopt, layout_offset + kCompressionFields, depth, false);
            std::vector<std::uint8_t> payload(kCompressionFields, 0);
            Put<std::uint32_t>(payload, 0, static_cast<std::uint32_t>(children.bytes.size()));
            payload[4] = EFI_NOT_COMPRESSED;
            payload.insert(payload.end(), children.bytes.begin(), children.bytes.end());
            return payload;
        }
        case SectionPlan::Kind::GuidDefined: {
            const std::uint32_t common = HeaderSize(section);
            const std::uint16_t data_offset = GuidDataOffset(section);
            // The common header, the GUID and two 16-bit fields: 24 bytes, or 28 for a large
            // section. A smaller data offset would put the children on top of these fields.
            const std::uint32_t fixed = common + sizeof(GUID) + 4;
            if (data_offset < fixed) {
                Fail(section.line,
                     "data-offset " + std::to_string(data_offset) + " lies inside the GUID-defined header");
            }
            std::optional<std::uint64_t> children_address;
            if (data_address.has_value()) {
                // data_address lies just after the common header, so it is taken back to the start
                // of the section first: 0x1004 - 4 + 24 = 0x1018.
                children_address = data_address.value() - common + data_offset;
            }
            SectionList children =
                Sections(section.children, children_address, layout_offset - common + data_offset, depth,
                         children_address.has_value());
            // A data offset beyond the fixed fields leaves a gap, which stays zero.
            std::vector<std::uint8_t> payload(data_offset - common, 0);
            std::memcpy(payload.data(), &section.guid, sizeof(GUID));
            Put<std::uint16_t>(payload, sizeof(GUID), data_offset);
            Put<std::uint16_t>(payload, sizeof(GUID) + 2, section.attributes);
            payload.insert(payload.end(), children.bytes.begin(), children.bytes.end());
            return payload;
        }
        // Depex, raw and generic sections already carry their finished bytes in the plan.
        default:
            return section.bytes;
        }
    }

    // One section with its header; `address` is where its header lies (unknown inside compressed data).
    std::vector<std::uint8_t> Section(const SectionPlan& section, std::optional<std::uint64_t> address,
                                      std::uint64_t layout_offset, int depth) {
        const std::uint32_t header = HeaderSize(section);
        // The entry goes in before the payload is built, so that it stands ahead of what it
        // contains, and its size is filled in afterwards. An index is kept because entries added
        // in between may move the vector's storage.
        const auto entry = layout_.size();
        Record(LayoutEntry{depth, "section", layout_offset, 0, SectionTypeName(SectionTypeOf(section))});
        std::vector<std::uint8_t> payload =
            Payload(section, address ? std::optional<std::uint64_t>(*address + header) : std::nullopt,
                    layout_offset + header, depth + 1);
        const std::uint64_t size = header + payload.size();
        std::vector<std::uint8_t> bytes(header);
        bytes[3] = SectionTypeOf(section);
        if (section.large) {
            // All ones in the 24-bit size tell a reader to take the size from the 32-bit field
            // that follows.
            Put24(bytes, 0, SECTION_SIZE_LARGE_MARK);
            if (size > MAX_UINT32) {
                Fail(section.line, "the section is larger than 4 GiB");
            }
            Put<std::uint32_t>(bytes, 4, static_cast<std::uint32_t>(size));
        } else {
            // A size equal to the mark is refused too, because it would be read as the sign of a
            // large section.
            if (size >= SECTION_SIZE_LARGE_MARK) {
                Fail(section.line, "the section is " + Hex(size) + " bytes: mark it large");
            }
            Put24(bytes, 0, static_cast<std::uint32_t>(size));
        }
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (dry_ == 0) {
            layout_[entry].size = size;
        }
        // Only the header bytes change. The listing keeps the true size, and the next section is
        // placed by the number of bytes returned, so the damage does not shift anything.
        for (const std::string& name : section.corruptions) {
            if (name == "size-past-file") {
                Put24(bytes, 0, static_cast<std::uint32_t>(size + 0x10000));
            } else if (name == "size-below-header") {
                Put24(bytes, 0, 2);
            } else if (name == "data-offset-past-end") {
                if (section.kind != SectionPlan::Kind::GuidDefined) {
                    Fail(section.line, "data-offset-past-end needs a GUID-defined section");
                }
                // DataOffset follows the GUID directly; the value points 4 bytes beyond the end of
                // the section.
                Put<std::uint16_t>(bytes, header + sizeof(GUID), static_cast<std::uint16_t>(size + 4));
            }
        }
        return bytes;
    }

    // Lays a list of sections out from its origin (relative offset 0, at origin_address when known). A
    // section that must lie at a given place gets a raw pad section before it.
    SectionList Sections(const std::vector<SectionPlan>& sections,
                         std::optional<std::uint64_t> origin_address, std::uint64_t layout_origin, int depth,
                         bool origin_known) {
        SectionList list;
        std::uint64_t position = 0;
        for (std::size_t index = 0; index < sections.size(); ++index) {
            const SectionPlan& section = sections[index];
            const Requirement requirement = RequirementOf(section, origin_known);
            list.alignment = std::max(list.alignment, requirement.alignment);
            std::uint64_t at = position;
            // A gap becomes a pad section, so it must hold at least a 4-byte section header. From
            // position 0 with alignment 0x1000 and residue 0xFFC the section goes to 0xFFC, behind
            // a pad of that size, and its data starts at 0x1000.
            while (at % requirement.alignment != requirement.residue ||
                   (at != position && at - position < 4)) {
                at += 4;
            }
            if (requirement.data_address) {
                // Works back from the image to the list's origin: data needed at 0x1001000, behind
                // a 4-byte header at offset 0xFFC, gives 0x1000000. Another fixed image in the
                // list must lead to the same origin.
                const std::uint64_t origin = *requirement.data_address - at - HeaderSize(section);
                if (list.origin_address && *list.origin_address != origin) {
                    Fail(section.line,
                         "two images without relocations cannot both lie at their link addresses");
                }
                list.origin_address = origin;
            }
            if (at > position) {
                std::vector<std::uint8_t> pad(at - position, 0);
                // The pad is a proper raw section, so a reader that walks the list steps over it.
                Put24(pad, 0, static_cast<std::uint32_t>(pad.size()));
                pad[3] = EFI_SECTION_RAW;
                Record(LayoutEntry{depth + 2, "pad", layout_origin + position, pad.size(), "raw"});
                list.bytes.insert(list.bytes.end(), pad.begin(), pad.end());
            }
            std::vector<std::uint8_t> bytes = Section(
                section, origin_address ? std::optional<std::uint64_t>(*origin_address + at) : std::nullopt,
                layout_origin + at, depth + 2);
            list.bytes.insert(list.bytes.end(), bytes.begin(), bytes.end());
            position = at + bytes.size();
            // Only the space between sections is filled up to 4 bytes. After the last one nothing
            // is added, so the file's size ends with its data.
            if (index + 1 < sections.size()) {
                const std::uint64_t aligned = AlignUp(position, 4);
                list.bytes.resize(list.bytes.size() + (aligned - position), 0);
                position = aligned;
            }
        }
        return list;
    }

    const Manifest& manifest_;
    std::map<std::string, PeImage> images_;
    std::map<std::string, std::vector<std::uint8_t>> objects_;
    std::vector<LayoutEntry> layout_;
    int dry_ = 0;
};

BuiltVolume Builder::Volume(const VolumePlan& volume, std::optional<std::uint64_t> address,
                            std::uint64_t layout_offset, int depth) {
    // The listing of this volume is collected apart and returned with it.
    std::vector<LayoutEntry> outer = std::move(layout_);
    layout_.clear();
    const std::uint8_t erase = volume.erase_polarity ? 0xFF : 0x00;
    const bool extended = volume.fv_name.has_value();
    // The extended header takes 20 bytes, and the used-size entry 8 more.
    const std::uint32_t ext_size =
        extended
            ? static_cast<std::uint32_t>(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) + (volume.used_size ? 8 : 0))
            : 0;
    // Without an extended header files start at 72; with one at 92, rounded to 96; with the
    // used-size entry at 100, rounded to 104.
    const std::uint64_t first_file = AlignUp(kVolumeHeaderLength + ext_size, 8);
    std::vector<std::uint8_t> bytes(first_file, 0);
    std::uint64_t alignment = volume.alignment;
    // Corruptions of files wait until the volume is complete, since some of them need its final
    // length. Their offsets count from the start of the volume and stay valid while it grows.
    std::vector<std::function<void(std::vector<std::uint8_t>&)>> file_patches;
    const std::size_t volume_entry = layout_.size();
    // Added directly and not through Record: the entry is looked up again at the end of this
    // method, so it must be there in a dry run too.
    layout_.push_back(LayoutEntry{depth, "volume", layout_offset, 0, volume.name});

    // Fills a gap with a pad file, so that a reader can step from one file to the next. The gap
    // must hold at least a file header, which the placement below makes sure of, and bytes must
    // already reach to its end.
    auto pad_file = [&](std::uint64_t at, std::uint64_t size) {
        std::vector<std::uint8_t> pad(size, erase);
        EFI_FFS_FILE_HEADER header{};
        header.Name = kPadFileName;
        header.Type = EFI_FV_FILETYPE_FFS_PAD;
        std::memcpy(pad.data(), &header, sizeof(header));
        Put24(pad, 20, static_cast<std::uint32_t>(size));
        // The header's checksum is defined with the file checksum and the state taken as zero, so
        // those two bytes are set only after the sum.
        pad[16] = static_cast<std::uint8_t>(0x100 - Sum8(pad.data(), sizeof(EFI_FFS_FILE_HEADER)));
        pad[17] = FFS_FIXED_CHECKSUM;
        pad[23] = volume.erase_polarity ? static_cast<std::uint8_t>(~kValidState) : kValidState;
        std::copy(pad.begin(), pad.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        Record(LayoutEntry{depth + 1, "pad", layout_offset + at, size, "pad file"});
    };

    std::uint64_t position = first_file;
    for (const FilePlan& file : volume.files) {
        const std::uint32_t header_size =
            file.large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
        // The first of the two passes. It is told whether the address is known, so that images
        // without relocations can name the origin they need, but not the address itself.
        SectionList layout_pass;
        {
            const DryRun dry(*this);
            layout_pass = Sections(file.sections, std::nullopt, 0, 0, address.has_value());
        }
        const std::uint64_t file_alignment =
            std::max<std::uint64_t>({8, layout_pass.alignment, file.alignment.value_or(1)});
        std::uint64_t at = position;
        // A fixed image decides the place of the file: for a volume at 0x1000000 and a needed
        // origin of 0x1000818, a 24-byte header puts the file at 0x800. The limits are tested in
        // this order so that the unsigned differences do not wrap.
        if (layout_pass.origin_address) {
            if (!address || *layout_pass.origin_address < *address + header_size ||
                *layout_pass.origin_address - header_size - *address < position) {
                Fail(file.line,
                     "the file's image without relocations is linked at an address before its place");
            }
            at = *layout_pass.origin_address - header_size - *address;
            // Files start at multiples of 8, and a gap before one must have room for the header of
            // a pad file.
            if (at % 8 != 0 || (at != position && at - position < sizeof(EFI_FFS_FILE_HEADER))) {
                Fail(file.line, "the file's image without relocations cannot be placed at its link address");
            }
        } else {
            // The data after the header is aligned, not the header. From position 0x60 with a
            // 24-byte header and alignment 16, offset 0x68 would align the data but leave a gap of
            // 8, too small for a pad file; the next match, 0x78, leaves 24 and is taken.
            while ((at + header_size) % file_alignment != 0 ||
                   (at != position && at - position < sizeof(EFI_FFS_FILE_HEADER))) {
                at += 8;
            }
        }
        if (at > position) {
            bytes.resize(at, erase);
            pad_file(position, at - position);
        }
        alignment = std::max(alignment, file_alignment);
        const std::size_t file_entry = layout_.size();
        layout_.push_back(LayoutEntry{depth + 1, "file", layout_offset + at, 0,
                                      GuidText(file.name) + " " + FileTypeName(file.type)});
        std::optional<std::uint64_t> data_address;
        if (address.has_value()) {
            data_address = address.value() + at + header_size;
        }
        // The second pass, now with the real address. The origin found above satisfies the
        // alignment of the list, so the sections fall at the same offsets as before.
        SectionList sections = Sections(file.sections, data_address, layout_offset + at + header_size, depth,
                                        address.has_value());
        const std::uint64_t size = header_size + sections.bytes.size();
        if (!file.large && size > MAX_FFS_SIZE) {
            Fail(file.line, "the file is " + Hex(size) + " bytes: mark it large (an ffs3 volume)");
        }
        std::vector<std::uint8_t> header(header_size, 0);
        std::memcpy(header.data(), &file.name, sizeof(GUID));
        header[18] = file.type;
        std::uint8_t attributes = 0;
        if (file.large) {
            attributes |= FFS_ATTRIB_LARGE_FILE;
            // A large file keeps its size in the 64-bit field at offset 24, and its 24-bit size
            // stays zero.
            Put<std::uint64_t>(header, 24, size);
        } else {
            Put24(header, 20, static_cast<std::uint32_t>(size));
        }
        if (file.fixed) {
            attributes |= FFS_ATTRIB_FIXED;
        }
        if (file.checksum) {
            attributes |= FFS_ATTRIB_CHECKSUM;
        }
        // Takes the largest table entry that does not exceed the alignment: 4096 gives index 5 and
        // the bits 0x28, 64 falls back to 16, and 8 matches no entry above index 0, so the field
        // stays zero.
        for (std::uint8_t index = 7; index > 0; --index) {
            if (kFileAlignments[index] <= file_alignment) {
                attributes |= static_cast<std::uint8_t>(index << 3);
                break;
            }
        }
        header[19] = attributes;
        // Covers the sections but not the header. A file that does not ask for a checksum gets the
        // fixed value instead.
        header[17] =
            file.checksum
                ? static_cast<std::uint8_t>(0x100 - Sum8(sections.bytes.data(), sections.bytes.size()))
                : FFS_FIXED_CHECKSUM;
        const std::uint8_t saved_file_check = header[17];
        header[17] = 0;
        // The sum is taken with the file checksum at zero and the state not yet written; setting
        // either of them earlier would give a wrong header checksum.
        header[16] = static_cast<std::uint8_t>(0x100 - Sum8(header.data(), header.size()));
        header[17] = saved_file_check;
        const std::uint8_t state = file.state.value_or(kValidState);
        header[23] = volume.erase_polarity ? static_cast<std::uint8_t>(~state) : state;
        bytes.resize(at);
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), sections.bytes.begin(), sections.bytes.end());
        layout_[file_entry].size = size;
        for (const std::string& name : file.corruptions) {
            // Name, offset and header size are captured by value, because the patch runs after
            // this loop has ended.
            file_patches.push_back([name, at, header_size](std::vector<std::uint8_t>& fv) {
                // After a size is falsified the header checksum is made right again, so a reader
                // gets as far as the size instead of stopping at the checksum.
                auto rechecksum = [&] {
                    const std::uint8_t file_check = fv[at + 17];
                    const std::uint8_t state = fv[at + 23];
                    fv[at + 16] = fv[at + 17] = fv[at + 23] = 0;
                    fv[at + 16] = static_cast<std::uint8_t>(0x100 - Sum8(fv.data() + at, header_size));
                    fv[at + 17] = file_check;
                    fv[at + 23] = state;
                };
                if (name == "header-checksum") {
                    // An exclusive or with a value other than zero is certain to change the byte.
                    fv[at + 16] ^= 0x5A;
                } else if (name == "data-checksum") {
                    fv[at + 17] ^= 0x5A;
                } else if (name == "size-below-header") {
                    // 16 is less than the 24 bytes of the smallest file header.
                    Put24(fv, at + 20, 16);
                    rechecksum();
                } else if (name == "size-past-volume") {
                    // Makes the file end 8 bytes past the volume.
                    Put24(fv, at + 20, static_cast<std::uint32_t>(fv.size() - at + 8));
                    rechecksum();
                } else if (name == "size-zero") {
                    Put24(fv, at + 20, 0);
                    rechecksum();
                }
            });
        }
        position = AlignUp(at + size, 8);
        bytes.resize(position, erase);
    }

    // Includes the filling after the last file, up to a multiple of 8.
    const std::uint64_t used = position;
    // Without a size in the manifest the volume takes as many whole blocks as its files need, and
    // at least one.
    std::uint64_t fv_length =
        volume.size.value_or(AlignUp(std::max<std::uint64_t>(used, volume.block_size), volume.block_size));
    if (used > fv_length) {
        Fail(volume.line, "the files need " + Hex(used) + " bytes; the volume has " + Hex(fv_length));
    }
    if (fv_length % volume.block_size != 0) {
        Fail(volume.line, "the size " + Hex(fv_length) + " is not a multiple of the block size");
    }
    // Only a top-level volume is checked. A nested one is placed by RequirementOf, which can put
    // it off its alignment on purpose.
    if (address && *address % alignment != 0 && depth == 0) {
        Fail(volume.line, "the base " + Hex(*address) + " is not aligned to " + Hex(alignment) +
                              ", which the volume's files need");
    }
    bytes.resize(fv_length, erase);
    std::uint32_t log2 = 0;
    // The header declares the alignment as a power of two, rounded up: 0x1000 gives 12.
    while ((1ull << log2) < alignment) {
        ++log2;
    }
    EFI_FIRMWARE_VOLUME_HEADER header{};
    header.FileSystemGuid = volume.ffs3 ? gEfiFirmwareFileSystem3Guid : gEfiFirmwareFileSystem2Guid;
    header.FvLength = fv_length;
    header.Signature = EFI_FVH_SIGNATURE;
    header.Attributes = kDefaultAttributes | (volume.erase_polarity ? EFI_FVB2_ERASE_POLARITY : 0) |
                        (log2 << EFI_FVB2_ALIGNMENT_SHIFT) |
                        (volume.weak_alignment ? EFI_FVB2_WEAK_ALIGNMENT : 0) | volume.extra_attributes;
    header.HeaderLength = kVolumeHeaderLength;
    header.ExtHeaderOffset = extended ? kVolumeHeaderLength : 0;
    header.Revision = EFI_FVH_REVISION;
    header.BlockMap[0] =
        EFI_FV_BLOCK_MAP_ENTRY{static_cast<UINT32>(fv_length / volume.block_size), volume.block_size};
    std::memcpy(bytes.data(), &header, sizeof(header));
    // These 8 bytes are the zero entry that ends the block map.
    std::memset(bytes.data() + sizeof(header), 0, kVolumeHeaderLength - sizeof(header));
    if (extended) {
        EFI_FIRMWARE_VOLUME_EXT_HEADER ext{*volume.fv_name, ext_size};
        Put(bytes, kVolumeHeaderLength, ext);
        if (volume.used_size) {
            EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE entry{{8, EFI_FV_EXT_TYPE_USED_SIZE_TYPE},
                                                               static_cast<UINT32>(used)};
            Put(bytes, kVolumeHeaderLength + sizeof(ext), entry);
        }
    }
    // Run once the length is final and before the corruptions of the volume's own header.
    for (auto& patch : file_patches) {
        patch(bytes);
    }
    // Sets the checksum so that the header's 36 words of 16 bits add up to 0 modulo 0x10000. The
    // field must be zero while the sum is taken, which also lets this be called again after each
    // change.
    auto header_checksum = [&] {
        Put<std::uint16_t>(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 0);
        std::uint16_t sum = 0;
        for (std::uint32_t at = 0; at < kVolumeHeaderLength; at += 2) {
            sum = static_cast<std::uint16_t>(sum + Get<std::uint16_t>(bytes, at));
        }
        Put<std::uint16_t>(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum),
                           static_cast<std::uint16_t>(0x10000 - sum));
    };
    header_checksum();
    for (const std::string& name : volume.corruptions) {
        if (name == "signature") {
            Put<std::uint32_t>(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 0x5846565F); // "_FVX"
        } else if (name == "header-checksum") {
            bytes[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] ^= 0x5A;
            // Skips the new checksum at the end of the loop, which would repair the damage.
            continue;
        } else if (name == "header-length-past-end") {
            // The field has 16 bits, so the value is capped at the largest multiple of 8 that
            // fits.
            Put<std::uint16_t>(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength),
                               static_cast<std::uint16_t>(std::min<std::uint64_t>(fv_length + 8, 0xFFF8)));
        } else if (name == "ext-header-past-end") {
            // In a 4K volume the offset becomes 0xFF8, which leaves 8 bytes for a header of 20.
            Put<std::uint16_t>(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
                               static_cast<std::uint16_t>(std::min<std::uint64_t>(fv_length - 8, 0xFFF8)));
        } else if (name == "ext-entry-size-zero") {
            if (!volume.used_size) {
                Fail(volume.line, "ext-entry-size-zero needs the used-size entry");
            }
            // A reader that steps through the entries by their size would not move on from this
            // one.
            Put<std::uint16_t>(bytes, kVolumeHeaderLength + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 0);
        } else if (name == "used-size-past-end") {
            if (!volume.used_size) {
                Fail(volume.line, "used-size-past-end needs the used-size entry");
            }
            Put<std::uint32_t>(bytes, kVolumeHeaderLength + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) + 4,
                               static_cast<std::uint32_t>(fv_length + 0x1000));
        } else if (name == "length-past-section") {
            Put<std::uint64_t>(bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), fv_length + 0x1000);
        }
        // Makes the checksum valid again, so that the falsified field is what a reader trips over.
        header_checksum();
    }
    // Filled in now that the length and the final attributes are known.
    layout_[volume_entry].size = fv_length;
    layout_[volume_entry].detail = volume.name + (volume.ffs3 ? " ffs3" : " ffs2") +
                                   (address ? " base=" + Hex(*address) : std::string()) +
                                   " attributes=" + Hex(header.Attributes);
    BuiltVolume built{volume.name, address.value_or(0), std::move(bytes), std::move(layout_)};
    layout_ = std::move(outer);
    return built;
}

} // namespace

// An empty name stands for the only top-level volume and is an error if there are none or several.
// The override goes before the base in the manifest. There a base of 0 means that none is given,
// and images then keep their link addresses, whereas an override of 0 counts as a known address.
BuiltVolume BuildVolume(const Manifest& manifest, const std::string& name,
                        std::optional<std::uint64_t> base_override) {
    std::string chosen = name;
    if (chosen.empty()) {
        const std::vector<std::string> top = manifest.TopLevel();
        if (top.size() != 1) {
            throw ManifestError(manifest.file_name, manifest.volumes.front().line,
                                "the manifest has " + std::to_string(top.size()) +
                                    " top-level volumes; name the one to build");
        }
        chosen = top.front();
    }
    const VolumePlan* volume = manifest.Find(chosen);
    if (volume == nullptr) {
        throw ManifestError(manifest.file_name, 0, "no volume '" + chosen + "'");
    }
    std::optional<std::uint64_t> base = base_override;
    if (!base && volume->base != 0) {
        base = volume->base;
    }
    Builder builder(manifest);
    BuiltVolume built = builder.Volume(*volume, base, 0, 0);
    // Puts the entries in the order of their offsets; those with the same offset stay in the order
    // in which they were recorded.
    std::stable_sort(built.layout.begin(), built.layout.end(),
                     [](const LayoutEntry& a, const LayoutEntry& b) { return a.offset < b.offset; });
    return built;
}

std::string VolumeListing(const BuiltVolume& volume) {
    return LayoutListing(volume.layout);
}

// Writes one line per entry, indented by two spaces for each level of depth.
std::string LayoutListing(const std::vector<LayoutEntry>& layout) {
    std::ostringstream text;
    for (const LayoutEntry& entry : layout) {
        text << std::string(static_cast<std::size_t>(entry.depth) * 2, ' ') << entry.kind << " "
             << Hex(entry.offset) << " size " << Hex(entry.size) << " " << entry.detail << "\n";
    }
    return text.str();
}

namespace {

std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string VolumeListingJson(const BuiltVolume& volume) {
    return LayoutJson(volume.name, volume.base, volume.bytes.size(), volume.layout);
}

// Offsets and sizes are decimal here, unlike in the text listing, since JSON has no hexadecimal
// numbers. The output is a single line.
std::string LayoutJson(const std::string& name, std::uint64_t base, std::size_t size,
                       const std::vector<LayoutEntry>& layout) {
    std::ostringstream json;
    json << "{\"name\":" << JsonText(name) << ",\"base\":" << base << ",\"size\":" << size << ",\"layout\":[";
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const LayoutEntry& entry = layout[i];
        json << (i ? "," : "") << "{\"depth\":" << entry.depth << ",\"kind\":" << JsonText(entry.kind)
             << ",\"offset\":" << entry.offset << ",\"size\":" << entry.size
             << ",\"detail\":" << JsonText(entry.detail) << "}";
    }
    json << "]}\n";
    return json.str();
}

} // namespace fvbuild
