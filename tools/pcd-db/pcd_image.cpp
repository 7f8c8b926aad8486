/*
 * Turns a parsed manifest into the bytes of the setting database and renders two text views of the
 * result. One builder object works in a fixed order: it numbers the settings, fills in the
 * default-store buffer, collects the GUIDs, lays out and writes the image, then appends the SKU
 * records. Each step reads members that earlier steps filled, so the order cannot change. A
 * setting's position in the token list is its local token number minus one, and the tables and
 * records are tied together by that index. The text functions work from the finished image alone.
 */
#include "pcd_image.h"

#include "guid_text.h"
#include "manifest.h"
#include "volume_builder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace pcddb {

namespace {

constexpr GUID kSignature = {0x3C7D193C, 0x682C, 0x4C14, {0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E}};
constexpr std::uint32_t kHeaderSize = 80;
constexpr std::uint32_t kBuildVersion = 7;
// The offset occupies bits 0 to 19 of the token word; bit 20 is the Bool flag, so an offset of
// 0x100000 would already change the meaning of the word.
constexpr std::uint32_t kOffsetLimit = 0x100000; // what the token word's offset bits hold

// Rounds up to a multiple of alignment by integer division: Align(21, 8) is 28 / 8 * 8 = 24, and
// Align(24, 8) stays 24. The alignment must not be zero.
std::uint32_t Align(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The storage kind sits in the top four bits of the token word, clear of the datum size in bits 24
// to 27. HiiString is the Hii bit and the String bit together.
std::uint32_t StorageBits(Storage storage) {
    switch (storage) {
    case Storage::Data:
        return 0x00000000;
    case Storage::String:
        return 0x10000000;
    case Storage::Vpd:
        return 0x40000000;
    case Storage::Hii:
        return 0x80000000;
    case Storage::HiiString:
        return 0x90000000;
    }
    return 0;
}

class ImageBuilder {
public:
    explicit ImageBuilder(const PcdManifest& manifest) : manifest_(manifest) {}

    // DefaultStores needs the numbered tokens and must change its setting's value and size before
    // Lay reserves room for them. Guids must precede Lay, which sizes the GUID table from the
    // list. Deltas needs the offsets Lay assigned. The image is moved out at the end, so a builder
    // is good for one run.
    BuiltImage Run() {
        Number();
        DefaultStores();
        Guids();
        Lay();
        Deltas();
        return std::move(image_);
    }

private:
    [[noreturn]] void Fail(int line, const std::string& message) const {
        throw PcdManifestError(manifest_.file_name, line, message);
    }

    // Local token numbers: plain settings first (pinned ones where pinned, the holes filled), then Ex
    // settings.
    void Number() {
        std::vector<TokenPlan> plain, ex;
        for (const TokenPlan& token : manifest_.tokens) {
            (token.ex ? ex : plain).push_back(token);
        }
        // The slot count is the larger of the number of plain settings and the highest pinned
        // number. Two plain settings with one pinned to 5 give five slots: the pinned one takes
        // slot 5, the other slot 1, and slots 2 to 4 become placeholders.
        std::size_t count = plain.size();
        for (const TokenPlan& token : plain) {
            count = std::max<std::size_t>(count, token.number.value_or(0));
        }
        std::vector<std::optional<TokenPlan>> slots(count);
        for (const TokenPlan& token : plain) {
            if (token.number) {
                // Pinned numbers start at 1, slots at 0. Numbers must be unique here, as a second
                // setting with the same number would overwrite the first; the parser checks this.
                slots[*token.number - 1] = token;
            }
        }
        std::size_t next = 0;
        for (const TokenPlan& token : plain) {
            if (!token.number) {
                // The search cannot run off the end, because there are at least as many slots as
                // plain settings and each setting takes one.
                while (slots[next]) {
                    ++next;
                }
                slots[next] = token;
            }
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i]) {
                // A hole still needs an entry, since the local token table is indexed by number.
                // The placeholder flag keeps it out of the generated header.
                TokenPlan hole;
                hole.space = manifest_.spaces.empty() ? "" : manifest_.spaces.front().name;
                hole.name = "Unused" + std::to_string(i + 1);
                hole.type = DatumType::Uint8;
                hole.value = {0};
                hole.placeholder = true;
                slots[i] = hole;
            }
            tokens_.push_back(*slots[i]);
        }
        // Ex settings start at this index, in manifest order; Lay builds the Ex map from here to
        // the end.
        plain_count_ = tokens_.size();
        tokens_.insert(tokens_.end(), ex.begin(), ex.end());
        // Local token numbers and the table counts are written as 16-bit values.
        if (tokens_.size() > 0xFFFF) {
            Fail(0, "too many settings");
        }
    }

    // Looks a setting up by SPACE.NAME and returns tokens_.size() when there is none. The callers
    // use the result as an index directly, so they depend on the parser having resolved the name
    // already.
    std::size_t Index(const std::string& full) const {
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (tokens_[i].space + "." + tokens_[i].name == full) {
                return i;
            }
        }
        return tokens_.size();
    }

    // Builds the default-store buffer and makes it the value of the named pointer setting. The
    // buffer has a 16-byte head, a first block with a complete variable store, and further blocks
    // that hold only byte differences. Without a default-stores statement nothing changes.
    void DefaultStores() {
        if (!manifest_.default_stores) {
            return;
        }
        const DefaultStorePlan& plan = *manifest_.default_stores;
        // The variable store of the first block, made as fv-build makes stores.
        std::uint32_t store_size = 28;
        for (const DefaultStoreVariable& variable : plan.variables) {
            // The size must be known before the store is made, so the packing is simulated: a
            // 60-byte header, the name in 16-bit characters with its terminator, then the data
            // from a 4-byte boundary. A five-letter name with 4 data bytes gives 28 + 60 + 12 =
            // 100, then 104.
            store_size = Align(store_size, 4);
            store_size =
                Align(store_size + 60 + static_cast<std::uint32_t>(variable.name.size() + 1) * 2, 4) +
                static_cast<std::uint32_t>(variable.data.size());
        }
        store_size = Align(store_size, 4);
        fvbuild::Manifest flash_manifest;
        flash_manifest.file_name = manifest_.file_name;
        fvbuild::FlashPlan flash;
        flash.name = "store";
        flash.size = store_size;
        fvbuild::NvStorePlan store;
        store.line = plan.line;
        store.at = 0;
        store.size = store_size;
        for (const DefaultStoreVariable& variable : plan.variables) {
            fvbuild::NvVariablePlan v;
            v.line = variable.line;
            v.name = variable.name;
            v.vendor = variable.guid;
            v.attributes = variable.attributes;
            v.data = variable.data;
            store.variables.push_back(v);
        }
        flash.stores.push_back(store);
        flash_manifest.flashes.push_back(flash);
        const std::vector<std::uint8_t> store_bytes = fvbuild::BuildFlash(flash_manifest).bytes;

        std::vector<std::uint8_t> buffer(16, 0);
        // The lambda asks the buffer for its address on each call, so it stays valid across the
        // resizes below.
        auto put32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(buffer.data() + at, &value, 4); };
        // The header size counts its own 4-byte field and 16 bytes per SKU and store pair. With
        // one pair it is 20, and the block size at offset 16 becomes 24 plus the store.
        const auto header = static_cast<std::uint32_t>(4 + 16 * plan.first_infos.size());
        buffer.resize(20 + header);
        put32(16, 4 + header + store_size);
        put32(20, header);
        for (std::size_t i = 0; i < plan.first_infos.size(); ++i) {
            // Each pair takes 16 bytes: the 8-byte SKU, the 2-byte store identifier and 6 bytes
            // left zero.
            std::memcpy(buffer.data() + 24 + 16 * i, &plan.first_infos[i].first, 8);
            std::memcpy(buffer.data() + 32 + 16 * i, &plan.first_infos[i].second, 2);
        }
        buffer.insert(buffer.end(), store_bytes.begin(), store_bytes.end());
        for (const DefaultStoreBlock& block : plan.blocks) {
            // Blocks start on 8-byte boundaries. The padding is added before the block, so no
            // block size includes it.
            buffer.resize(Align(static_cast<std::uint32_t>(buffer.size()), 8), 0);
            const std::size_t at = buffer.size();
            const auto block_header = static_cast<std::uint32_t>(4 + 16 * block.infos.size());
            buffer.resize(at + 4 + block_header + 4 * block.deltas.size(), 0);
            put32(at, static_cast<std::uint32_t>(4 + block_header + 4 * block.deltas.size()));
            put32(at + 4, block_header);
            for (std::size_t i = 0; i < block.infos.size(); ++i) {
                std::memcpy(buffer.data() + at + 8 + 16 * i, &block.infos[i].first, 8);
                std::memcpy(buffer.data() + at + 16 + 16 * i, &block.infos[i].second, 2);
            }
            for (std::size_t i = 0; i < block.deltas.size(); ++i) {
                // A difference packs the offset in the low 24 bits and the new byte in the top 8:
                // offset 0x40 with byte 0x5A becomes 0x5A000040. The parser limits both to these
                // widths.
                put32(at + 4 + block_header + 4 * i,
                      block.deltas[i].first | (std::uint32_t{block.deltas[i].second} << 24));
            }
        }
        // The total can be filled in only now that the last block is in place.
        put32(4, static_cast<std::uint32_t>(buffer.size()));
        const std::size_t index = Index(plan.token);
        tokens_[index].value = buffer;
        tokens_[index].max_size = static_cast<std::uint16_t>(buffer.size());
    }

    // Puts the token space GUIDs first, in manifest order, then the variable GUIDs of Hii
    // settings. The list has to be complete before Lay, which fixes the table's size and later
    // only looks indexes up.
    void Guids() {
        for (const TokenSpace& space : manifest_.spaces) {
            GuidIndex(space.guid);
        }
        for (const TokenPlan& token : tokens_) {
            if (token.storage == Storage::Hii || token.storage == Storage::HiiString) {
                GuidIndex(token.variable_guid);
            }
        }
    }
    // Returns the index of an equal GUID or appends a new one, so a GUID shared by several spaces
    // or variables is stored once.
    std::uint16_t GuidIndex(const GUID& guid) {
        for (std::size_t i = 0; i < guids_.size(); ++i) {
            if (std::memcmp(&guids_[i], &guid, sizeof(GUID)) == 0) {
                return static_cast<std::uint16_t>(i);
            }
        }
        guids_.push_back(guid);
        return static_cast<std::uint16_t>(guids_.size() - 1);
    }
    GUID SpaceGuid(const std::string& name) const {
        for (const TokenSpace& space : manifest_.spaces) {
            if (space.name == name) {
                return space.guid;
            }
        }
        return GUID{};
    }

    // Appends to the string table and returns the offset within that table, not within the image.
    // Padding to an even length keeps each string on a 2-byte boundary, which 16-bit text needs.
    // Equal strings are not merged.
    std::uint32_t String(const std::vector<std::uint8_t>& bytes) {
        const auto at = static_cast<std::uint32_t>(strings_.size());
        strings_.insert(strings_.end(), bytes.begin(), bytes.end());
        while (strings_.size() % 2 != 0) {
            strings_.push_back(0);
        }
        return at;
    }
    std::uint32_t Ascii(const std::string& text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        return String(bytes);
    }
    // Writes each 16-bit character low byte first and ends with a 16-bit zero.
    std::uint32_t Wide(const std::u16string& text) {
        std::vector<std::uint8_t> bytes;
        for (char16_t c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return String(bytes);
    }

    // Tells whether a setting needs no bytes in the image because its default is all zero.
    // Pointers are excluded: their DatumSize is 0, so the tail's passes over sizes 8 to 1 would
    // give them no place.
    static bool InTail(const TokenPlan& token) {
        return token.storage == Storage::Data && token.type != DatumType::Pointer &&
               std::all_of(token.value.begin(), token.value.end(), [](std::uint8_t b) { return b == 0; });
    }

    // Works in two halves: first it assigns an offset to each table and record, then it allocates
    // the image and writes it. Nothing is written before the limit check has passed.
    void Lay() {
        const std::size_t count = tokens_.size();
        std::vector<std::pair<std::size_t, std::uint32_t>> ex_entries; // token index, Ex number
        for (std::size_t i = plain_count_; i < count; ++i) {
            ex_entries.emplace_back(i, *tokens_[i].ex);
        }
        std::size_t pointers = 0;
        for (const TokenPlan& token : tokens_) {
            pointers += token.type == DatumType::Pointer ? 1 : 0;
        }
        // Strings first (their offsets go into records), then the layout of the tables.
        std::vector<std::uint32_t> string_at(count, 0), name_at(count * 2, 0), variable_name_at(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const TokenPlan& token = tokens_[i];
            if (token.storage == Storage::String || token.storage == Storage::HiiString) {
                std::vector<std::uint8_t> value = token.value;
                // The string is padded to its maximum size so that a SKU delta of up to that
                // length stays inside the string's own space.
                value.resize(std::max<std::size_t>(token.max_size, value.size()), 0);
                string_at[i] = String(value);
            }
            if (token.storage == Storage::Hii || token.storage == Storage::HiiString) {
                variable_name_at[i] = Wide(token.variable);
            }
            if (manifest_.names) {
                name_at[2 * i] = Ascii(token.space);
                name_at[2 * i + 1] = Ascii(token.name);
            }
        }
        // Tables follow one another without gaps except before the SKU table, whose 8-byte entries
        // need alignment. With 3 settings, 1 of them Ex, 2 GUIDs, 1 pointer, 1 SKU and no names,
        // the offsets are 80 local, 92 Ex, 100 GUID, 132 sizes, 136 SKU and 152 strings.
        std::uint32_t at = kHeaderSize;
        const std::uint32_t local_at = at;
        at += static_cast<std::uint32_t>(count * 4);
        const std::uint32_t ex_at = at;
        at += static_cast<std::uint32_t>(ex_entries.size() * 8);
        const std::uint32_t guid_at = at;
        at += static_cast<std::uint32_t>(guids_.size() * 16);
        const std::uint32_t size_at = at;
        at += static_cast<std::uint32_t>(pointers * 4);
        at = Align(at, 8);
        const std::uint32_t sku_at = at;
        at += 8 + static_cast<std::uint32_t>(manifest_.skus.size() * 8);
        // Offset 0 says there is no name table; a real table can't start there because the header
        // does.
        const std::uint32_t name_table_at = manifest_.names ? at : 0;
        at += manifest_.names ? static_cast<std::uint32_t>(count * 8) : 0;
        const std::uint32_t string_table_at = at;
        at += static_cast<std::uint32_t>(strings_.size());
        // Storage: 8-byte values, then 4-byte values and records, 2-byte values, pointer buffers, bytes.
        std::vector<std::uint32_t> record(count, 0);
        std::vector<std::uint32_t> default_at(count, 0);
        auto place = [&](std::size_t i, std::uint32_t size, std::uint32_t alignment) {
            at = Align(at, alignment);
            record[i] = at;
            at += size;
        };
        // Going from large to small alignment keeps padding low. The 0 is a marker for the pass
        // that places pointer buffers, not an alignment; those are placed on 8-byte boundaries.
        for (std::uint32_t alignment : {8u, 4u, 2u, 0u, 1u}) {
            for (std::size_t i = 0; i < count; ++i) {
                const TokenPlan& token = tokens_[i];
                if (InTail(token)) {
                    continue;
                }
                const std::uint32_t size =
                    token.type == DatumType::Pointer ? token.max_size : DatumSize(token.type);
                switch (token.storage) {
                case Storage::Data:
                    // A pointer is matched by its type and not its size, so a buffer with a
                    // maximum of 4 bytes isn't mistaken for a 4-byte value.
                    if (token.type == DatumType::Pointer ? alignment == 0 : size == alignment) {
                        place(i, size, token.type == DatumType::Pointer ? 8 : alignment);
                    }
                    break;
                case Storage::String:
                case Storage::Vpd:
                    if (alignment == 4) {
                        // The record holds only a 4-byte offset: into the string table for String,
                        // into the VPD data for Vpd.
                        place(i, 4, 4);
                    }
                    break;
                case Storage::Hii:
                case Storage::HiiString:
                    if (alignment == 4) {
                        // The record's fields use 17 bytes, and the size of 20 keeps it a multiple
                        // of 4.
                        place(i, 20, 4);
                    } else if (alignment == 1) {
                        // The default the variable's value falls back to.
                        at = Align(at, 8);
                        default_at[i] = at;
                        // For HiiString the default is a string table offset. Otherwise it is the
                        // value itself, with at least one byte so that a pointer of maximum size 0
                        // still has its own position.
                        at += token.storage == Storage::HiiString ? 4 : std::max<std::uint32_t>(size, 1);
                    }
                    break;
                }
            }
        }
        // Zero-default settings get offsets from the end of the image onward, although no bytes
        // are stored for them. With a length of 0x200, the first such uint32 gets offset 0x200
        // and, if it is the only one, a tail of 4 rounded up to 8.
        const std::uint32_t length = Align(at, 8);
        std::uint32_t tail = length;
        for (std::uint32_t size : {8u, 4u, 2u, 1u}) {
            for (std::size_t i = 0; i < count; ++i) {
                if (InTail(tokens_[i]) && DatumSize(tokens_[i].type) == size) {
                    tail = Align(tail, size);
                    record[i] = tail;
                    tail += size;
                }
            }
        }
        if (tail >= kOffsetLimit) {
            Fail(0, "the database does not fit the token word's offsets (1 MiB)");
        }
        image_.length = length;
        image_.tail = Align(tail - length, 8);
        std::vector<std::uint8_t>& bytes = image_.bytes;
        bytes.assign(length, 0);
        auto put = [&](std::uint32_t offset, const void* data, std::size_t size) {
            // There is no bounds check: offsets must lie below length. Tail offsets don't, so they
            // must not be passed in.
            std::memcpy(bytes.data() + offset, data, size);
        };
        auto put32 = [&](std::uint32_t offset, std::uint32_t value) { put(offset, &value, 4); };
        auto put16 = [&](std::uint32_t offset, std::uint16_t value) { put(offset, &value, 2); };
        put(0, &kSignature, 16);
        put32(16, kBuildVersion);
        put32(20, length);
        put32(36, image_.tail);
        put32(40, local_at);
        put32(44, ex_at);
        put32(48, guid_at);
        put32(52, string_table_at);
        put32(56, size_at);
        put32(60, sku_at);
        put32(64, name_table_at);
        put16(68, static_cast<std::uint16_t>(count));
        put16(70, static_cast<std::uint16_t>(ex_entries.size()));
        put16(72, static_cast<std::uint16_t>(guids_.size()));
        std::uint32_t size_entry = size_at;
        for (std::size_t i = 0; i < count; ++i) {
            const TokenPlan& token = tokens_[i];
            // An ordinary uint32 at offset 0x120 gives 0x04000120. A pointer has size bits of 0,
            // which sets it apart from the fixed-size types.
            std::uint32_t word = StorageBits(token.storage) | (DatumSize(token.type) << 24) | record[i];
            if (token.type == DatumType::Bool) {
                // Bool and Uint8 both have size 1, and this bit tells them apart.
                word |= 0x00100000;
            }
            put32(local_at + static_cast<std::uint32_t>(i) * 4, word);
            if (token.type == DatumType::Pointer) {
                // Pairs are written in token order, and only for pointers, so a reader finds a
                // pair by counting the pointers before it. For Vpd both halves are the maximum, as
                // the record carries only an offset and no default data.
                put16(size_entry, token.max_size);
                put16(size_entry + 2,
                      static_cast<std::uint16_t>(token.storage == Storage::Vpd ? token.max_size
                                                                               : token.value.size()));
                size_entry += 4;
            }
            switch (token.storage) {
            case Storage::Data:
                if (!InTail(token) && !token.value.empty()) {
                    // A default shorter than the pointer's maximum leaves the rest of its buffer
                    // zero from the assign above.
                    put(record[i], token.value.data(), token.value.size());
                }
                break;
            case Storage::String:
                put32(record[i], string_at[i]);
                break;
            case Storage::Vpd:
                put32(record[i], token.vpd_offset);
                break;
            case Storage::Hii:
            case Storage::HiiString: {
                put32(record[i], variable_name_at[i]);
                put32(record[i] + 4, default_at[i]);
                // Guids has already registered this GUID, so the call returns an existing index
                // and the table doesn't grow after its size is fixed.
                put16(record[i] + 8, GuidIndex(token.variable_guid));
                put16(record[i] + 10, token.variable_offset);
                put32(record[i] + 12, token.variable_attributes);
                bytes[record[i] + 16] = token.read_only ? 1 : 0;
                if (token.storage == Storage::HiiString) {
                    put32(default_at[i], string_at[i]);
                } else if (!token.value.empty()) {
                    put(default_at[i], token.value.data(), token.value.size());
                }
                break;
            }
            }
            BuiltToken built{token.space, token.name, static_cast<std::uint16_t>(i + 1),
                             word,        record[i],  token.placeholder};
            image_.tokens.push_back(built);
        }
        for (std::size_t e = 0; e < ex_entries.size(); ++e) {
            const auto [index, number] = ex_entries[e];
            // An Ex map entry is 8 bytes: the 32-bit Ex number, the 16-bit local token number
            // counted from 1, and the 16-bit GUID index of the token space.
            put32(ex_at + static_cast<std::uint32_t>(e) * 8, number);
            put16(ex_at + static_cast<std::uint32_t>(e) * 8 + 4, static_cast<std::uint16_t>(index + 1));
            put16(ex_at + static_cast<std::uint32_t>(e) * 8 + 6, GuidIndex(SpaceGuid(tokens_[index].space)));
        }
        for (std::size_t g = 0; g < guids_.size(); ++g) {
            put(guid_at + static_cast<std::uint32_t>(g) * 16, &guids_[g], 16);
        }
        // The table starts with its count in 8 bytes, which keeps the 8-byte identifiers behind it
        // aligned. SKU 0 isn't listed, as the parser rejects it.
        const std::uint64_t sku_count = manifest_.skus.size();
        put(sku_at, &sku_count, 8);
        for (std::size_t s = 0; s < manifest_.skus.size(); ++s) {
            put(sku_at + 8 + static_cast<std::uint32_t>(s) * 8, &manifest_.skus[s].id, 8);
        }
        if (manifest_.names) {
            for (std::size_t i = 0; i < count; ++i) {
                put32(name_table_at + static_cast<std::uint32_t>(i) * 8, name_at[2 * i]);
                put32(name_table_at + static_cast<std::uint32_t>(i) * 8 + 4, name_at[2 * i + 1]);
            }
        }
        if (!strings_.empty()) {
            put(string_table_at, strings_.data(), strings_.size());
        }
        // Deltas needs these to turn a string setting into the absolute offset of its characters.
        string_table_at_ = string_table_at;
        string_at_ = string_at;
    }

    // Appends one record per SKU: the 8-byte identifier, 8 zero bytes, the 4-byte record length
    // and then the entries. The local token table isn't touched; a delta only names bytes to
    // replace.
    void Deltas() {
        std::vector<std::uint8_t>& bytes = image_.bytes;
        for (const SkuPlan& sku : manifest_.skus) {
            bytes.resize(Align(static_cast<std::uint32_t>(bytes.size()), 8), 0);
            const std::size_t start = bytes.size();
            std::vector<std::uint32_t> entries;
            for (const auto& [full, value] : sku.deltas) {
                const std::size_t index = Index(full);
                const TokenPlan& token = tokens_[index];
                // This may be an offset in the tail, which is how a SKU gives a non-zero value to
                // a setting whose default is zero.
                std::uint32_t place = image_.tokens[index].offset;
                if (token.storage == Storage::String) {
                    // The record of a string setting holds an offset, so the delta has to aim at
                    // the characters and not at the record.
                    place = string_table_at_ + string_at_[index];
                } else if (token.storage != Storage::Data) {
                    Fail(sku.line, "a SKU delta sets data or string settings only (" + full + ")");
                }
                if (token.type == DatumType::Pointer && value.size() > token.max_size) {
                    Fail(sku.line, "the delta of " + full + " is longer than its maximum size");
                }
                for (std::size_t b = 0; b < value.size(); ++b) {
                    // One entry is made per byte, with the offset below and the value in the top 8
                    // bits. A uint32 of 0x12345678 at 0x120 gives 0x78000120, 0x56000121,
                    // 0x34000122 and 0x12000123.
                    entries.push_back((place + static_cast<std::uint32_t>(b)) |
                                      (std::uint32_t{value[b]} << 24));
                }
            }
            bytes.resize(start + 20 + entries.size() * 4, 0);
            std::memcpy(bytes.data() + start, &sku.id, 8);
            // The length covers the head and the entries but not the padding that aligns the next
            // record.
            const auto length = static_cast<std::uint32_t>(20 + entries.size() * 4);
            std::memcpy(bytes.data() + start + 16, &length, 4);
            if (!entries.empty()) {
                std::memcpy(bytes.data() + start + 20, entries.data(), entries.size() * 4);
            }
        }
        // The size of the whole section goes into the header last, since it includes the records
        // just added. The image length at offset 20 stays as Lay wrote it.
        const auto all = static_cast<std::uint32_t>(bytes.size());
        std::memcpy(bytes.data() + 32, &all, 4);
    }

    // Held by reference, so the manifest must outlive the builder.
    const PcdManifest& manifest_;
    std::vector<TokenPlan> tokens_;
    std::size_t plain_count_ = 0;
    std::vector<GUID> guids_;
    std::vector<std::uint8_t> strings_;
    std::uint32_t string_table_at_ = 0;
    std::vector<std::uint32_t> string_at_;
    BuiltImage image_;
};

} // namespace

// The manifest is only read; settings are changed in the builder's own copies. Throws
// PcdManifestError when a limit or a delta check fails.
BuiltImage BuildPcdImage(const PcdManifest& manifest) {
    return ImageBuilder(manifest).Run();
}

std::string TokenHeader(const BuiltImage& image, const std::string& manifest_name) {
    std::ostringstream text;
    text << "// Generated by pcd-db from " << manifest_name
         << ": the local token numbers of the build settings.\n"
         << "#pragma once\n\n";
    for (const BuiltToken& token : image.tokens) {
        // Placeholders have no setting behind them, so modules get no name for them. Ex settings
        // are listed too, under their local numbers.
        if (!token.placeholder) {
            text << "#define PCD_TOKEN_" << token.name << " " << token.number << "\n";
        }
    }
    return text.str();
}

std::string ImageListing(const BuiltImage& image) {
    std::ostringstream text;
    text << "image 0x" << std::hex << std::uppercase << image.length << " tail 0x" << image.tail
         << " section 0x" << image.bytes.size() << "\n";
    for (const BuiltToken& token : image.tokens) {
        // The hex mode set on the stream persists, so the token number needs std::dec on each
        // line. Words are printed without leading zeros, such as 0x4000120.
        text << std::dec << "token " << token.number << " " << token.space << "." << token.name << " word 0x"
             << std::hex << token.word << " offset 0x" << token.offset << (token.placeholder ? " unused" : "")
             << "\n";
    }
    return text.str();
}

} // namespace pcddb
