// NV flash images: the NV volume header, variable stores, fault-tolerant-write work blocks and the edits
// that stand for spare contents, laid into an erased image in that order.
#include "guid_text.h"
#include "manifest.h"
#include "volume_builder.h"

#include "Pi/PiFirmwareVolume.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace fvbuild {

namespace {

using simvm::pei::GuidText;

// Default file system GUID for the volume header, and also the working block's signature when the
// plan asks for the old one.
constexpr GUID kNvFileSystem = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
constexpr GUID kAuthenticatedStore = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr GUID kNormalStore = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
constexpr GUID kWorkBlockSignature = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};
constexpr std::uint32_t kNvVolumeAttributes = 0x0004FEFF; // every capability and status bit, alignment 16
// 16 bytes of signature GUID, 4 of size, 1 of format, 1 of state and 6 that Store writes as zero.
constexpr std::uint64_t kStoreHeaderSize = 28;
constexpr std::uint64_t kNvStorageLength = 0x40000;

// The 64-bit parameter widens byte-sized fields such as states, so they print as numbers and not
// as characters: 72 gives 0x48.
std::string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// Builds one image for one plan. Each step checks its space with Room, writes straight into
// flash_.bytes and records what it wrote with Layout. Volume leaves the defaults that Store reads,
// so their order matters.
class FlashBuilder {
public:
    // The buffer gets its final size here, filled with the erased value 0xFF, and no step grows
    // it. Offsets are relative to the image; the base address is only carried along.
    FlashBuilder(const Manifest& manifest, const FlashPlan& plan) : manifest_(manifest), plan_(plan) {
        flash_.name = plan.name;
        flash_.base = plan.base;
        flash_.bytes.assign(plan.size, 0xFF);
    }

    // Steps may write over each other's bytes, and the later one wins. With several volumes, the
    // last one sets the defaults for every store. The result is moved out, so a builder can run
    // only once.
    BuiltFlash Run() {
        Layout(0, "flash", 0, plan_.size, plan_.name);
        for (const NvVolumePlan& volume : plan_.volumes) {
            Volume(volume);
        }
        for (const NvStorePlan& store : plan_.stores) {
            Store(store);
        }
        for (const WorkingBlockPlan& block : plan_.working_blocks) {
            WorkingBlock(block);
        }
        for (const FlashEdit& edit : plan_.edits) {
            Edit(edit);
        }
        return std::move(flash_);
    }

private:
    [[noreturn]] void Fail(int line, const std::string& message) const {
        throw ManifestError(manifest_.file_name, line, message);
    }

    // Compares by subtraction so that a huge offset plus size can't wrap round and pass. A range
    // ending exactly at the image's end is accepted: 0x10 bytes at 0x83FF0 fit an image of
    // 0x84000, 0x11 do not.
    void Room(int line, std::uint64_t at, std::uint64_t size, const std::string& what) const {
        if (at > flash_.bytes.size() || size > flash_.bytes.size() - at) {
            Fail(line, what + " at " + Hex(at) + " (" + Hex(size) +
                           " bytes) does not fit the flash image of " + Hex(flash_.bytes.size()) + " bytes");
        }
    }

    // Does no bounds check, so call Room first. The argument's type decides how many bytes are
    // written, which is why constants are passed with explicit widths; memcpy allows unaligned
    // offsets.
    template <typename T> void Put(std::uint64_t at, const T& value) {
        std::memcpy(flash_.bytes.data() + at, &value, sizeof(T));
    }
    void PutBytes(std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) {
            std::memcpy(flash_.bytes.data() + at, bytes.data(), bytes.size());
        }
    }

    // Depth gives the nesting: 0 for the image, 1 for volumes, working blocks and edits, 2 for
    // stores and writes, 3 for variables and records. Entries stay in the order written, not by
    // offset.
    void Layout(int depth, const std::string& kind, std::uint64_t at, std::uint64_t size,
                const std::string& detail) {
        flash_.layout.push_back(LayoutEntry{depth, kind, at, size, detail});
    }

    void Volume(const NvVolumePlan& plan) {
        // Defaults to the rest of the image. The min stops the subtraction from wrapping when the
        // volume starts past the end; the length is then 0 and Room fails next.
        const std::uint64_t length = plan.length.value_or(plan_.size - std::min(plan.at, plan_.size));
        // 72 bytes are written whatever header length the plan states, so a smaller stated value
        // must not shrink the check.
        Room(plan.line, plan.at, plan.header_length < 72 ? 72 : plan.header_length, "the NV volume header");
        EFI_FIRMWARE_VOLUME_HEADER header{};
        header.FileSystemGuid = plan.file_system.value_or(kNvFileSystem);
        header.FvLength = length;
        std::memcpy(&header.Signature, plan.signature.data(), 4);
        header.Attributes = kNvVolumeAttributes;
        header.HeaderLength = plan.header_length;
        header.Revision = 2;
        // A partial last block is dropped. With the defaults, 0x84000 / 0x1000 gives 0x84 blocks.
        header.BlockMap[0].NumBlocks = static_cast<UINT32>(length / plan.block_size);
        header.BlockMap[0].Length = plan.block_size;
        // The header struct holds one block map entry and takes 64 bytes; the 8 zero bytes left
        // after it are the entry that ends the map.
        std::uint8_t bytes[72] = {};
        std::memcpy(bytes, &header, sizeof(header));
        // Adds the header as little-endian 16-bit words while its checksum field is still zero.
        // Storing the negated sum makes all the words add up to zero modulo 0x10000: a sum of
        // 0x1234 gives 0xEDCC.
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < sizeof(bytes); i += 2) {
            sum = static_cast<std::uint16_t>(sum + (bytes[i] | (bytes[i + 1] << 8)));
        }
        const auto checksum = static_cast<std::uint16_t>(0x10000 - sum);
        std::memcpy(bytes + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, sizeof(checksum));
        std::memcpy(flash_.bytes.data() + plan.at, bytes, sizeof(bytes));
        Layout(1, "nv-volume", plan.at, length,
               GuidText(header.FileSystemGuid) + " header " + Hex(plan.header_length));
        // Stores without an offset of their own start right after this header.
        volume_store_at_ = plan.at + plan.header_length;
        volume_length_ = length;
    }

    void Store(const NvStorePlan& plan) {
        const std::uint64_t at = plan.at.value_or(volume_store_at_);
        // Runs from the default start to the volume's length or 0x40000, whichever is smaller:
        // 0x40000 - 0x48 = 0x3FFB8 with the defaults. The inner min turns a start beyond that
        // limit into size 0 instead of a wrapped value.
        const std::uint64_t default_size =
            std::min(volume_length_, kNvStorageLength) -
            std::min(std::min(volume_length_, kNvStorageLength), volume_store_at_);
        const std::uint32_t size = plan.size.value_or(static_cast<std::uint32_t>(default_size));
        // Only the header is checked here; each variable checks its own space.
        Room(plan.line, at, kStoreHeaderSize, "the store header");
        // An explicit signature changes only these 16 bytes. The authenticated flag still decides
        // the layout of the variable headers.
        Put(at, plan.signature.value_or(plan.authenticated ? kAuthenticatedStore : kNormalStore));
        Put(at + 16, size);
        Put(at + 20, plan.format);
        Put(at + 21, plan.state);
        Put(at + 22, std::uint16_t{0});
        Put(at + 24, std::uint32_t{0});
        Layout(2, "store", at, size, std::string(plan.authenticated ? "auth" : "normal"));
        // Variables start on 4-byte boundaries of the image. A store at 0x48 ends its header at
        // 0x64, which is already aligned.
        std::uint64_t next = (at + kStoreHeaderSize + 3) & ~std::uint64_t{3};
        for (const NvVariablePlan& variable : plan.variables) {
            // A variable with its own offset also moves those after it, since they continue from
            // where it ends.
            next = Variable(variable, plan.authenticated, variable.at.value_or(next));
        }
    }

    // Writes the variable at `at`; returns where the next one starts.
    std::uint64_t Variable(const NvVariablePlan& plan, bool authenticated, std::uint64_t at) {
        // The name is stored as little-endian UTF-16 with a two-byte terminator, which counts
        // towards its size: "Boot" takes 10 bytes.
        std::vector<std::uint8_t> name;
        for (char16_t c : plan.name) {
            name.push_back(static_cast<std::uint8_t>(c));
            name.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        name.push_back(0);
        name.push_back(0);
        // The authenticated header adds an 8-byte count, a 16-byte time stamp and a 4-byte key
        // index to the 32 common bytes.
        const std::uint64_t header_size = authenticated ? 60 : 32;
        const std::uint64_t name_at = at + header_size;
        // An authenticated "Boot" at 0x64 has its name at 0xA0, ending at 0xAA, so its data starts
        // at 0xAC. The padding is not written and keeps what the image held.
        const std::uint64_t data_at = (name_at + name.size() + 3) & ~std::uint64_t{3};
        Room(plan.line, at, data_at - at + plan.data.size(),
             "variable " + std::string(plan.name.begin(), plan.name.end()));
        Put(at, plan.start);
        Put(at + 2, plan.state);
        Put(at + 3, std::uint8_t{0});
        Put(at + 4, plan.attributes);
        // Overrides change only the stated sizes. Placement uses the real name and data, so a
        // false size doesn't shift the next variable.
        const auto name_size = plan.name_size.value_or(static_cast<std::uint32_t>(name.size()));
        const auto data_size = plan.data_size.value_or(static_cast<std::uint32_t>(plan.data.size()));
        // Name size, data size and vendor keep their order in both layouts; only their start
        // differs, 8 or 36.
        std::uint64_t fields = at + 8;
        if (authenticated) {
            Put(at + 8, plan.monotonic_count);
            std::memset(flash_.bytes.data() + at + 16, 0, 16); // time stamp
            Put(at + 32, plan.pubkey_index);
            fields = at + 36;
        }
        Put(fields, name_size);
        Put(fields + 4, data_size);
        Put(fields + 8, plan.vendor);
        PutBytes(name_at, name);
        PutBytes(data_at, plan.data);
        Layout(3, "variable", at, data_at + plan.data.size() - at,
               std::string(plan.name.begin(), plan.name.end()) + " " + GuidText(plan.vendor) + " state " +
                   Hex(plan.state) + " attributes " + Hex(plan.attributes) + " data " +
                   Hex(plan.data.size()));
        return (data_at + plan.data.size() + 3) & ~std::uint64_t{3};
    }

    void WorkingBlock(const WorkingBlockPlan& plan) {
        Room(plan.line, plan.at, plan.size, "the working block");
        std::uint8_t header[32];
        std::memset(header, 0xFF, sizeof(header));
        // The old signature takes precedence over an explicit one.
        const GUID signature =
            plan.old_signature ? kNvFileSystem : plan.signature.value_or(kWorkBlockSignature);
        std::memcpy(header, &signature, sizeof(signature));
        const std::uint64_t queue = plan.queue_size.value_or(plan.size - 32);
        std::memcpy(header + 24, &queue, sizeof(queue));
        // The CRC of the reference header: over the 32 bytes with bytes 16-23 still erased.
        const std::uint32_t crc = plan.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, header, static_cast<uInt>(sizeof(header)))));
        // The CRC and the state go in only after the CRC is computed; writing either earlier would
        // change it. Plans differing only in state therefore share a CRC.
        std::memcpy(header + 16, &crc, sizeof(crc));
        header[20] = plan.state;
        std::memcpy(flash_.bytes.data() + plan.at, header, sizeof(header));
        Layout(1, "working-block", plan.at, plan.size,
               GuidText(signature) + " state " + Hex(plan.state) + " queue " + Hex(queue));
        std::uint64_t at = plan.at + 32;
        for (const FtwWritePlan& write : plan.writes) {
            Room(write.line, at, 40, "the write header");
            // Room checked against the image; this keeps the write inside its block as well.
            // Ending exactly at the block's end is allowed.
            if (at + 40 > plan.at + plan.size) {
                Fail(write.line, "the write header does not fit the working block");
            }
            std::uint8_t bytes[40];
            std::memset(bytes, 0xFF, sizeof(bytes));
            bytes[0] = write.state;
            std::memcpy(bytes + 4, &write.caller, sizeof(GUID));
            // An override changes only the header field; the records written are still those in
            // the plan.
            const std::uint64_t count = write.count.value_or(write.records.size());
            std::memcpy(bytes + 24, &count, 8);
            std::memcpy(bytes + 32, &write.private_size, 8);
            std::memcpy(flash_.bytes.data() + at, bytes, sizeof(bytes));
            Layout(2, "write", at, 40,
                   "state " + Hex(write.state) + " count " + Hex(count) + " private " +
                       Hex(write.private_size));
            at += 40;
            for (const FtwRecordPlan& record : write.records) {
                const std::uint64_t size = 40 + write.private_size;
                // Testing private_size first rejects values large enough to wrap the sum in size,
                // before the buffer is allocated. The block already fits the image, so staying
                // inside it is enough.
                if (write.private_size > plan.size || at + size > plan.at + plan.size) {
                    Fail(record.line, "the record does not fit the working block");
                }
                std::vector<std::uint8_t> record_bytes(size, 0xFF);
                record_bytes[0] = record.state;
                std::memcpy(record_bytes.data() + 8, &record.lba, 8);
                std::memcpy(record_bytes.data() + 16, &record.offset, 8);
                std::memcpy(record_bytes.data() + 24, &record.length, 8);
                std::memcpy(record_bytes.data() + 32, &record.relative_offset, 8);
                // Private data is cut to private_size, or left padded with 0xFF when shorter: 2
                // bytes given for a size of 4 are followed by two 0xFF.
                std::copy_n(record.private_data.begin(),
                            std::min<std::uint64_t>(record.private_data.size(), write.private_size),
                            record_bytes.begin() + 40);
                PutBytes(at, record_bytes);
                Layout(3, "record", at, size,
                       "state " + Hex(record.state) + " relative " + std::to_string(record.relative_offset));
                at += size;
            }
        }
    }

    // A fill takes its position from `from`; `to` matters only for copies. Each edit sees the
    // results of those before it.
    void Edit(const FlashEdit& edit) {
        Room(edit.line, edit.copy ? edit.to : edit.from, edit.length,
             edit.copy ? "the copy's target" : "the fill");
        if (edit.copy) {
            Room(edit.line, edit.from, edit.length, "the copy's source");
            // Source and target may overlap, which memcpy doesn't allow.
            std::memmove(flash_.bytes.data() + edit.to, flash_.bytes.data() + edit.from, edit.length);
            Layout(1, "copy", edit.to, edit.length, "from " + Hex(edit.from));
        } else {
            std::memset(flash_.bytes.data() + edit.from, edit.byte, edit.length);
            Layout(1, "fill", edit.from, edit.length, "byte " + Hex(edit.byte));
        }
    }

    const Manifest& manifest_;
    const FlashPlan& plan_;
    BuiltFlash flash_;
    // Used by stores when the plan has no volume; they match a default volume at offset 0 of a
    // default-sized image.
    std::uint64_t volume_store_at_ = 0x48;
    std::uint64_t volume_length_ = 0x84000;
};

} // namespace

BuiltFlash BuildFlash(const Manifest& manifest, const std::string& name) {
    const FlashPlan* plan = nullptr;
    for (const FlashPlan& flash : manifest.flashes) {
        if (name.empty() || flash.name == name) {
            if (plan != nullptr && name.empty()) {
                throw ManifestError(manifest.file_name, flash.line,
                                    "several flash images: name the one to build");
            }
            plan = &flash;
        }
    }
    if (plan == nullptr) {
        throw ManifestError(manifest.file_name, 0,
                            name.empty() ? "the manifest defines no flash image"
                                         : "no flash image '" + name + "'");
    }
    return FlashBuilder(manifest, *plan).Run();
}

std::string FlashListing(const BuiltFlash& flash) {
    return LayoutListing(flash.layout);
}

std::string FlashListingJson(const BuiltFlash& flash) {
    return LayoutJson(flash.name, flash.base, flash.bytes.size(), flash.layout);
}

} // namespace fvbuild
