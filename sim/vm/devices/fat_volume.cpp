/*
 * Mounts a FAT12, FAT16 or FAT32 volume over block callbacks and lists, reads, creates and extends
 * files in it. Mount checks the boot sector and loads the first allocation table into `fat_`,
 * where all later chain lookups and changes happen. Changes to the table stay in memory, tracked
 * as a dirty byte range, until FlushFat writes them to every copy on the medium. Create and Write
 * therefore allocate in memory, write the cluster contents, flush the table and update the
 * directory last. A VolumeFile carries what the methods need to find it again: its first cluster
 * and the position of its short entry.
 */
#include "devices/fat_volume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace simvm::devices {

namespace {

// Bounds the memory a mounted volume takes, since the whole table is held in `fat_`. At 4 bytes an
// entry, 16 MiB describes 4,194,304 FAT32 entries, the two reserved ones included; Mount refuses a
// larger table.
constexpr std::size_t kMaxFatBytes = 16u << 20;
// At 32 bytes an entry this limits a directory to 2 MiB. DirectoryBytes refuses a longer cluster
// chain, Create stops growing a directory there, and List stops collecting at this many names.
constexpr std::size_t kMaxDirectoryEntries = 65536;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrVolume = 0x08;
// The read-only, hidden, system and volume bits together. It includes kAttrVolume, so a scan has
// to test for a long-name entry before it tests for a volume label, as List does.
constexpr std::uint8_t kAttrLongName = 0x0F;
constexpr std::uint8_t kAttrArchive = 0x20;
constexpr std::uint8_t kLowerBase = 0x08; // case flags of a short entry
constexpr std::uint8_t kLowerExtension = 0x10;
// In UTF-16 units. The longest name takes (255 + 12) / 13 = 20 long-name entries, so with its
// short entry it needs 21 consecutive directory slots.
constexpr std::size_t kMaxLongName = 255;
// Files and folders made here carry one fixed time stamp, 2025-01-01 00:00, so that runs are reproducible.
constexpr std::uint16_t kStampDate = ((2025 - 1980) << 9) | (1 << 5) | 1;

std::uint16_t Le16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int.
std::uint32_t Le32(const std::uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Drops everything above the low 16 bits. Put32 and the FAT12 case of SetNext pass wider values
// and rely on that.
void Put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
    Put16(at, value);
    Put16(at + 2, value >> 16);
}

// Zero is refused explicitly, because the bit test alone would accept it; Mount relies on this to
// keep a zero cluster size out of its division.
bool PowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Rotates the 8-bit sum right by one and adds the next of the 11 name bytes, modulo 256. For a
// name that starts "AB" the sum is 0x41, then 0xA0 + 0x42 = 0xE2. Every long-name entry stores
// this value, which ties it to the short entry that follows; the input is the raw entry name,
// padding spaces included.
std::uint8_t ShortNameChecksum(const std::uint8_t* name) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    }
    return sum;
}

// The 8.3 name of a short entry; the case flags (byte 12) lower its base name and extension.
std::u16string ShortName(const std::uint8_t* entry) {
    auto part = [&](int from, int count, bool lower) {
        std::u16string text;
        for (int i = from; i < from + count; ++i) {
            // A first byte of 0xE5 marks a deleted entry, so a name that really begins with that
            // byte is stored with 0x05 and turned back here.
            char16_t ch = entry[i] == 0x05 && i == 0 ? 0xE5 : entry[i];
            if (lower && ch >= u'A' && ch <= u'Z') {
                ch = static_cast<char16_t>(ch + 32);
            }
            text.push_back(ch);
        }
        // Only the padding at the end is dropped; a space inside the part stays in the name.
        while (!text.empty() && text.back() == u' ') {
            text.pop_back();
        }
        return text;
    };
    std::u16string name = part(0, 8, entry[12] & 0x08);
    const std::u16string extension = part(8, 3, entry[12] & 0x10);
    if (!extension.empty()) {
        name += u"." + extension;
    }
    return name;
}

using ShortEntryName = std::array<std::uint8_t, 11>;

char16_t Upper(char16_t ch) {
    return ch >= u'a' && ch <= u'z' ? static_cast<char16_t>(ch - 32) : ch;
}

// Expects a character already passed through Upper: a lower-case letter is refused here.
// Characters from 0x80 up are refused as well, so a name with one is stored with long-name
// entries.
bool ShortNameCharacter(char16_t ch) {
    return (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') ||
           (ch < 0x80 && std::u16string_view(u"$%'-_@~`!(){}^#&").find(ch) != std::u16string_view::npos);
}

// A name FAT can hold: no control characters or reserved ones, and no trailing dot or space (which other
// systems drop, so the name would not be found again).
bool ValidLongName(const std::u16string& name) {
    if (name.empty() || name.size() > kMaxLongName || name.back() == u'.' || name.back() == u' ') {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char16_t ch) {
        return ch < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(ch) != std::u16string_view::npos;
    });
}

// The 8.3 entry name of a name that is one: a base of 1 to 8 and an extension of up to 3 short-name
// characters, each part in one case (a lower-case part sets its case flag). Nothing for any other name.
std::optional<ShortEntryName> ExactShortName(const std::u16string& name, std::uint8_t& case_flags) {
    // With no dot, `dot` is npos and substr takes the whole name as the base. The first dot is
    // used, so a second one ends up in the extension and is refused below.
    const std::size_t dot = name.find(u'.');
    const std::u16string base = name.substr(0, dot);
    const std::u16string extension = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3 ||
        (dot != std::u16string::npos && extension.empty()) || extension.find(u'.') != std::u16string::npos) {
        return std::nullopt;
    }
    ShortEntryName entry;
    entry.fill(' ');
    case_flags = 0;
    // Upper-cases one part into the entry and notes which cases it saw. "readme.txt" becomes
    // "README  TXT" with both case flags set, while "Readme.txt" mixes cases in its base, which
    // one flag cannot express, and so gets long-name entries. Digits and symbols count as neither
    // case.
    auto part = [&](const std::u16string& text, std::size_t at, std::uint8_t lower_flag) {
        bool lower = false, upper = false;
        for (char16_t ch : text) {
            lower |= ch >= u'a' && ch <= u'z';
            upper |= ch >= u'A' && ch <= u'Z';
            if (!ShortNameCharacter(Upper(ch))) {
                return false;
            }
            entry[at++] = static_cast<std::uint8_t>(Upper(ch));
        }
        if (lower) {
            case_flags |= lower_flag;
        }
        return !(lower && upper);
    };
    if (!part(base, 0, kLowerBase) || !part(extension, 8, kLowerExtension)) {
        return std::nullopt;
    }
    if (entry[0] == 0xE5) {
        entry[0] = 0x05;
    }
    return entry;
}

// The 8.3 alias of a long name: upper case, spaces and leading dots dropped, other characters an 8.3 name
// cannot hold as '_', a base of up to 8 and the last extension's first 3; when that lost nothing and is free
// it is the alias, otherwise "~N" ends the base with the first N not taken in the directory. Nothing when
// every tail is taken.
std::optional<ShortEntryName> AliasName(const std::u16string& name,
                                        const std::vector<ShortEntryName>& taken) {
    bool lossy = false;
    std::u16string text;
    for (char16_t ch : name) {
        if (ch == u' ' || (ch == u'.' && text.empty())) {
            lossy = true;
        } else {
            text.push_back(ch);
        }
    }
    const std::size_t dot = text.rfind(u'.');
    auto convert = [&](std::u16string_view part, std::size_t limit) {
        std::string out;
        for (char16_t ch : part) {
            // The limit is tested when a further character arrives, so a part of exactly `limit`
            // characters is not lossy. Dots left in the base are skipped and count as a loss:
            // "a.b.txt" has the base "AB".
            if (out.size() == limit || ch == u'.') {
                lossy = true;
                if (out.size() == limit) {
                    break;
                }
                continue;
            }
            const bool fits = ShortNameCharacter(Upper(ch));
            lossy = lossy || !fits;
            out.push_back(fits ? static_cast<char>(Upper(ch)) : '_');
        }
        return out;
    };
    std::string base = convert(std::u16string_view(text).substr(0, dot), 8);
    const std::string extension =
        dot == std::u16string::npos ? "" : convert(std::u16string_view(text).substr(dot + 1), 3);
    if (base.empty()) {
        base = "_";
        lossy = true;
    }
    auto entry_of = [&](const std::string& stem) {
        ShortEntryName entry;
        entry.fill(' ');
        std::copy(stem.begin(), stem.end(), entry.begin());
        std::copy(extension.begin(), extension.end(), entry.begin() + 8);
        return entry;
    };
    auto free = [&](const ShortEntryName& entry) {
        return std::find(taken.begin(), taken.end(), entry) == taken.end();
    };
    if (!lossy && free(entry_of(base))) {
        return entry_of(base);
    }
    // Each extra digit takes one more character off the base: "~1" leaves up to six, "~10" up to
    // five. Stopping below 1000000 keeps the tail within seven characters, so at least one
    // character of the base remains and the stem fits its eight bytes.
    for (unsigned number = 1; number < 1000000; ++number) {
        const std::string tail = "~" + std::to_string(number);
        const ShortEntryName entry = entry_of(base.substr(0, 8 - tail.size()) + tail);
        if (free(entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

// The short entry of a new file or folder, stamped with the fixed time.
void FillShortEntry(std::uint8_t* entry, const ShortEntryName& name, std::uint8_t attributes,
                    std::uint8_t case_flags, std::uint32_t cluster, std::uint32_t size) {
    std::memset(entry, 0, 32);
    std::copy(name.begin(), name.end(), entry);
    entry[11] = attributes;
    entry[12] = case_flags;
    Put16(entry + 16, kStampDate); // created
    Put16(entry + 18, kStampDate); // last accessed
    Put16(entry + 24, kStampDate); // written
    Put16(entry + 20, cluster >> 16);
    Put16(entry + 26, cluster & 0xFFFF);
    Put32(entry + 28, size);
}

// The long-name entries of `name` in the order they are stored (the last part first), ahead of the short
// entry whose name has `checksum`.
std::vector<std::uint8_t> LongNameEntries(const std::u16string& name, std::uint8_t checksum) {
    // Byte offsets of the 13 UTF-16 units in an entry. The gaps hold the attribute, type and
    // checksum (bytes 11 to 13) and a cluster field that stays zero (bytes 26 and 27).
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Rounds up to whole entries of 13 units. A 20-unit name takes two: the one with order 2 is
    // stored first as 0x42 and holds 7 units, the terminator and five 0xFFFF; the one with order 1
    // follows it. A 13-unit name fills one entry and has no terminator.
    const std::size_t count = (name.size() + 12) / 13;
    std::vector<std::uint8_t> entries(count * 32, 0);
    for (std::size_t order = 1; order <= count; ++order) {
        std::uint8_t* entry = entries.data() + (count - order) * 32;
        entry[0] = static_cast<std::uint8_t>(order | (order == count ? 0x40 : 0));
        entry[11] = kAttrLongName;
        entry[13] = checksum;
        for (int i = 0; i < 13; ++i) {
            const std::size_t at = (order - 1) * 13 + i;
            // the name, its terminator when there is room, then 0xFFFF
            const std::uint16_t ch = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
            Put16(entry + kOffsets[i], ch);
        }
    }
    return entries;
}

// The 8.3 names of a directory's entries, which a new alias must not repeat.
std::vector<ShortEntryName> TakenShortNames(const std::vector<std::uint8_t>& bytes) {
    std::vector<ShortEntryName> taken;
    // A first byte of 0 ends the directory, and whatever lies behind it is ignored. Volume labels
    // are collected too, so a new alias will not equal one.
    for (std::size_t at = 0; at + 32 <= bytes.size() && bytes[at] != 0; at += 32) {
        if (bytes[at] != 0xE5 && (bytes[at + 11] & 0x3F) != kAttrLongName) {
            ShortEntryName name;
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 11), name.begin());
            taken.push_back(name);
        }
    }
    return taken;
}

// The first index of `count` consecutive free entries (deleted, or at and after the end mark).
std::optional<std::size_t> FreeEntries(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::size_t run = 0;
    bool ended = false;
    for (std::size_t index = 0; index * 32 + 32 <= bytes.size(); ++index) {
        // Once the end mark is seen every later slot counts as free, whatever stale bytes it
        // holds. The result is an index of entries, not bytes, and a run may begin with deleted
        // entries and continue over the end mark.
        ended = ended || bytes[index * 32] == 0;
        run = ended || bytes[index * 32] == 0xE5 ? run + 1 : 0;
        if (run == count) {
            return index + 1 - count;
        }
    }
    return std::nullopt;
}

} // namespace

// Returns null for a volume whose boot sector, geometry or table does not pass the checks, or when
// a read fails. Without a `write` callback the volume is read-only: Create and Write test for it
// before they change anything.
std::unique_ptr<FatVolume> FatVolume::Mount(std::uint32_t block_size, std::uint64_t block_count,
                                            BlockReader read, BlockWriter write) {
    if (block_size < 512 || block_count == 0) {
        return nullptr;
    }
    std::vector<std::uint8_t> boot(block_size);
    if (!read(0, 1, boot.data()) || boot[510] != 0x55 || boot[511] != 0xAA) {
        return nullptr;
    }
    const std::uint32_t sector_size = Le16(&boot[11]);
    const std::uint32_t sectors_per_cluster = boot[13];
    const std::uint32_t reserved = Le16(&boot[14]);
    const std::uint32_t fats = boot[16];
    const std::uint32_t root_entries = Le16(&boot[17]);
    const std::uint32_t total16 = Le16(&boot[19]);
    const std::uint32_t fat_size16 = Le16(&boot[22]);
    const std::uint32_t total32 = Le32(&boot[32]);
    const std::uint32_t fat_size32 = Le32(&boot[36]);
    if (sector_size < 512 || sector_size > 4096 || !PowerOfTwo(sector_size) ||
        sector_size % block_size != 0 || !PowerOfTwo(sectors_per_cluster) || reserved == 0 || fats == 0 ||
        fats > 4) {
        return nullptr;
    }
    // The 16-bit fields take precedence and the 32-bit ones are used only when those are zero. On
    // a FAT12 or FAT16 volume the bytes at 36 mean something else, so `fat_size32` must not be
    // used by itself.
    const std::uint64_t fat_size = fat_size16 != 0 ? fat_size16 : fat_size32;
    const std::uint64_t total = total16 != 0 ? total16 : total32;
    const std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + sector_size - 1) / sector_size;
    const std::uint64_t sectors_on_medium = block_count / (sector_size / block_size);
    // Sectors ahead of the first data cluster. With 1 reserved sector, 2 tables of 9 and 224 root
    // entries (7168 bytes, 14 sectors of 512) this is 33; of 2880 sectors in total, 2847
    // one-sector clusters remain, which makes the volume FAT12.
    const std::uint64_t metadata = reserved + fats * fat_size + root_sectors;
    // Requiring the total to exceed the metadata also keeps the subtraction for the cluster count
    // from wrapping.
    if (fat_size == 0 || total > sectors_on_medium || total <= metadata) {
        return nullptr;
    }
    auto volume = std::unique_ptr<FatVolume>(new FatVolume());
    volume->read_ = std::move(read);
    volume->write_ = std::move(write);
    volume->fat_copies_ = fats;
    volume->fat_sectors_ = fat_size;
    volume->block_size_ = block_size;
    volume->sector_size_ = sector_size;
    volume->sectors_per_cluster_ = sectors_per_cluster;
    volume->fat_start_ = reserved;
    volume->root_start_ = reserved + fats * fat_size;
    volume->root_entries_ = root_entries;
    volume->data_start_ = metadata;
    volume->cluster_count_ = static_cast<std::uint32_t>((total - metadata) / sectors_per_cluster);
    // The cluster count alone decides the table width, as the FAT format defines it; a type label
    // in the boot sector is not consulted.
    volume->fat_bits_ = volume->cluster_count_ < 4085 ? 12 : volume->cluster_count_ < 65525 ? 16 : 32;
    if (volume->fat_bits_ == 32) {
        // The top four bits of a FAT32 entry are reserved, so they are masked off here as in Next.
        // Cluster numbers run from 2 to the count plus 1.
        volume->root_cluster_ = Le32(&boot[44]) & 0x0FFFFFFF;
        if (root_entries != 0 || volume->root_cluster_ < 2 ||
            volume->root_cluster_ >= volume->cluster_count_ + 2) {
            return nullptr;
        }
        const std::uint32_t fs_info = Le16(&boot[48]);
        // An information sector outside the reserved area could overlap the tables or data, so it
        // is treated as absent; 0 tells FlushFat to skip it.
        volume->fs_info_sector_ = fs_info != 0 && fs_info < reserved ? fs_info : 0;
    } else if (root_entries == 0) {
        return nullptr;
    }
    // The table must describe every cluster: (count + 2) entries.
    const std::uint64_t needed = (std::uint64_t{volume->cluster_count_} + 2) * volume->fat_bits_ / 8 + 1;
    // This bound is what lets Next and SetNext index `fat_` without a check of their own for any
    // cluster below count + 2. For 2847 FAT12 clusters, 2849 * 12 / 8 + 1 = 4274 bytes are needed,
    // and 9 sectors of 512 give 4608.
    if (fat_size * sector_size < needed || fat_size * sector_size > kMaxFatBytes) {
        return nullptr;
    }
    volume->fat_.resize(fat_size * sector_size);
    if (!volume->ReadSectors(reserved, fat_size, volume->fat_.data())) {
        return nullptr;
    }
    return volume;
}

// Converts volume sectors to device blocks: with 4096-byte sectors on 512-byte blocks the ratio is
// 8, so sector 3 starts at block 24. Mount has checked that the division is exact.
bool FatVolume::ReadSectors(std::uint64_t sector, std::uint64_t count, std::uint8_t* out) const {
    const std::uint32_t ratio = sector_size_ / block_size_;
    return read_(sector * ratio, count * ratio, out);
}

// The table value for a cluster: 0 when free, otherwise the next cluster or an end or reserved
// value. The cluster must be below count + 2.
std::uint32_t FatVolume::Next(std::uint32_t cluster) const {
    switch (fat_bits_) {
    case 12: {
        // FAT12 packs two entries into three bytes. Cluster 2 starts at byte 3 and takes the low
        // 12 bits of the pair; cluster 3 starts at byte 4 and takes the high 12, so both share
        // byte 4.
        const std::size_t at = cluster + cluster / 2;
        const std::uint16_t pair = Le16(&fat_[at]);
        return cluster & 1 ? pair >> 4 : pair & 0xFFF;
    }
    case 16:
        return Le16(&fat_[std::size_t{cluster} * 2]);
    default:
        return Le32(&fat_[std::size_t{cluster} * 4]) & 0x0FFFFFFF;
    }
}

bool FatVolume::IsEnd(std::uint32_t value) const {
    switch (fat_bits_) {
    case 12:
        return value >= 0xFF8;
    case 16:
        return value >= 0xFFF8;
    default:
        return value >= 0x0FFFFFF8;
    }
}

// Numbering of data clusters starts at 2, so a smaller number would wrap in the subtraction.
// Callers pass clusters that came from Chain or Allocate, which stay in range.
std::uint64_t FatVolume::ClusterSector(std::uint32_t cluster) const {
    return data_start_ + std::uint64_t{cluster - 2} * sectors_per_cluster_;
}

// Follows the table from `first` to its end mark and returns the clusters in order, at least one.
// A chain cannot have more clusters than the volume, so a longer one must repeat and is refused.
// An empty file has first cluster 0 and no chain; Read and Write handle it before they come here.
std::optional<std::vector<std::uint32_t>> FatVolume::Chain(std::uint32_t first) const {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t cluster = first;;) {
        if (cluster < 2 || cluster >= cluster_count_ + 2 || chain.size() > cluster_count_) {
            return std::nullopt; // a free, reserved or out-of-range cluster, or a loop
        }
        chain.push_back(cluster);
        const std::uint32_t next = Next(cluster);
        if (IsEnd(next)) {
            return chain;
        }
        cluster = next;
    }
}

VolumeFile FatVolume::Root() const {
    // Id 0 stands for the fixed root area of FAT12 and FAT16, which is not a cluster chain. The
    // methods that take a directory test for id 0 together with the table width.
    return VolumeFile{u"", true, 0, fat_bits_ == 32 ? root_cluster_ : 0};
}

std::optional<std::vector<std::uint8_t>> FatVolume::DirectoryBytes(const VolumeFile& directory) const {
    std::vector<std::uint8_t> bytes;
    if (directory.id == 0 && fat_bits_ != 32) {
        const std::uint64_t sectors = (std::uint64_t{root_entries_} * 32 + sector_size_ - 1) / sector_size_;
        bytes.resize(sectors * sector_size_);
        if (!ReadSectors(root_start_, sectors, bytes.data())) {
            return std::nullopt;
        }
        // Cuts off the rest of the last sector, so that Create cannot place an entry beyond the
        // number the root may hold. WriteDirectoryBytes pads it again.
        bytes.resize(std::size_t{root_entries_} * 32);
        return bytes;
    }
    const auto chain = Chain(static_cast<std::uint32_t>(directory.id));
    if (!chain) {
        return std::nullopt;
    }
    const std::size_t cluster_bytes = std::size_t{sector_size_} * sectors_per_cluster_;
    if (chain->size() * cluster_bytes > kMaxDirectoryEntries * 32) {
        return std::nullopt;
    }
    bytes.resize(chain->size() * cluster_bytes);
    for (std::size_t i = 0; i < chain->size(); ++i) {
        if (!ReadSectors(ClusterSector((*chain)[i]), sectors_per_cluster_,
                         bytes.data() + i * cluster_bytes)) {
            return std::nullopt;
        }
    }
    return bytes;
}

// Walks the entries once, collecting long-name parts until the short entry they belong to.
// `long_expected` counts down from the flagged first part and reaches 0 after order 1; a 20-unit
// name arrives as 0x42, then 1, then its short entry. Deleted entries and labels reset the count.
std::optional<std::vector<VolumeFile>> FatVolume::List(const VolumeFile& directory) const {
    if (!directory.directory) {
        return std::nullopt;
    }
    const auto bytes = DirectoryBytes(directory);
    if (!bytes) {
        return std::nullopt;
    }
    std::vector<VolumeFile> entries;
    std::u16string long_name;
    int long_expected = 0; // the next sequence number of the long name being collected, 0 for none
    std::uint8_t long_checksum = 0;
    for (std::size_t at = 0; at + 32 <= bytes->size(); at += 32) {
        const std::uint8_t* entry = bytes->data() + at;
        if (entry[0] == 0x00) {
            break;
        }
        if (entry[0] == 0xE5) {
            long_expected = 0;
            continue;
        }
        const std::uint8_t attributes = entry[11];
        if ((attributes & 0x3F) == kAttrLongName) {
            const int order = entry[0] & 0x1F;
            if ((entry[0] & 0x40) != 0) {
                long_expected = order;
                long_checksum = entry[13];
                // Sized for all parts at once and filled with zeros, so each part can be put in
                // its place although the last part comes first. The name is cut at its first zero
                // later.
                long_name.assign(static_cast<std::size_t>(order) * 13, u'\0');
            } else if (order != long_expected || entry[13] != long_checksum) {
                long_expected = 0;
                continue;
            }
            if (order == 0 || long_expected == 0) {
                long_expected = 0;
                continue;
            }
            static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int i = 0; i < 13; ++i) {
                long_name[static_cast<std::size_t>(order - 1) * 13 + i] = Le16(entry + kOffsets[i]);
            }
            long_expected = order - 1;
            continue;
        }
        if (attributes & kAttrVolume) {
            long_expected = 0;
            continue;
        }
        VolumeFile file;
        file.directory = (attributes & kAttrDirectory) != 0;
        file.size = file.directory ? 0 : Le32(entry + 28);
        // On FAT12 and FAT16 the bytes at 20 are not part of the cluster number and are left out.
        file.id = (fat_bits_ == 32 ? std::uint32_t{Le16(entry + 20)} << 16 : 0) | Le16(entry + 26);
        // The directory's first cluster goes in the high half and the entry index plus 1 in the
        // low half. The plus 1 leaves 0 free to mean no entry, which Write refuses; UpdateEntry
        // subtracts it again.
        file.entry = (directory.id << 32) | (at / 32 + 1);
        const bool has_long =
            !long_name.empty() && long_expected == 0 && long_checksum == ShortNameChecksum(entry);
        if (has_long) {
            const auto end = long_name.find(u'\0');
            file.name = long_name.substr(0, end);
        } else {
            file.name = ShortName(entry);
        }
        long_name.clear();
        long_expected = 0;
        if (file.name == u"." || file.name == u"..") {
            continue;
        }
        entries.push_back(std::move(file));
        if (entries.size() >= kMaxDirectoryEntries) {
            break;
        }
    }
    return entries;
}

// Returns the number of bytes copied, which is less than `size` at the end of the file and 0 for a
// folder or an offset at or past the end. With 4096-byte clusters, 4000 bytes from offset 5000
// come as 3192 bytes from the second cluster (from byte 904) and 808 from the third. A failed read
// gives no count, though `out` may be partly filled.
std::optional<std::size_t> FatVolume::Read(const VolumeFile& file, std::uint64_t offset, std::size_t size,
                                           std::uint8_t* out) const {
    if (file.directory || offset >= file.size || size == 0) {
        return std::size_t{0};
    }
    const auto chain = Chain(static_cast<std::uint32_t>(file.id));
    const std::size_t cluster_bytes = std::size_t{sector_size_} * sectors_per_cluster_;
    if (!chain || chain->size() * cluster_bytes < file.size) {
        return std::nullopt; // the chain is shorter than the file claims
    }
    std::size_t done = 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size - offset));
    std::vector<std::uint8_t> cluster(cluster_bytes);
    while (done < wanted) {
        const std::uint64_t at = offset + done;
        const std::size_t index = static_cast<std::size_t>(at / cluster_bytes);
        const std::size_t within = static_cast<std::size_t>(at % cluster_bytes);
        if (!ReadSectors(ClusterSector((*chain)[index]), sectors_per_cluster_, cluster.data())) {
            return std::nullopt;
        }
        const std::size_t count = std::min(cluster_bytes - within, wanted - done);
        std::memcpy(out + done, cluster.data() + within, count);
        done += count;
    }
    return done;
}

bool FatVolume::WriteSectors(std::uint64_t sector, std::uint64_t count, const std::uint8_t* data) const {
    const std::uint32_t ratio = sector_size_ / block_size_;
    return write_(sector * ratio, count * ratio, data);
}

// IsEnd accepts a range of end values; the highest of the range is the one written.
std::uint32_t FatVolume::EndOfChain() const {
    return fat_bits_ == 12 ? 0xFFF : fat_bits_ == 16 ? 0xFFFF : 0x0FFFFFFF;
}

// Changes the table in memory only and widens the dirty range that FlushFat writes. The
// neighbour's four bits in a shared FAT12 byte and the four reserved bits of a FAT32 entry are
// kept.
void FatVolume::SetNext(std::uint32_t cluster, std::uint32_t value) {
    std::size_t at = 0;
    switch (fat_bits_) {
    case 12: {
        at = cluster + cluster / 2;
        const std::uint16_t pair = Le16(&fat_[at]);
        Put16(&fat_[at], cluster & 1 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF));
        break;
    }
    case 16:
        at = std::size_t{cluster} * 2;
        Put16(&fat_[at], value);
        break;
    default:
        at = std::size_t{cluster} * 4;
        Put32(&fat_[at], (Le32(&fat_[at]) & 0xF0000000) | (value & 0x0FFFFFFF));
        break;
    }
    dirty_first_ = std::min(dirty_first_, at);
    dirty_last_ = std::max(dirty_last_, at + (fat_bits_ == 32 ? 3 : 1));
}

// Finds `count` free clusters, links them into a chain and hangs it behind `last`, or starts a new
// chain when `last` is 0. Nothing is marked until enough are found, so a full volume leaves the
// table unchanged. The clusters are not cleared; the caller must write them.
std::optional<std::vector<std::uint32_t>> FatVolume::Allocate(std::size_t count, std::uint32_t last) {
    std::vector<std::uint32_t> clusters;
    for (std::uint32_t step = 0; step < cluster_count_ && clusters.size() < count; ++step) {
        // Starts at `next_free_` and wraps round, visiting each cluster once. With 100 clusters
        // and `next_free_` at 101, step 0 gives 101 and step 1 gives 2.
        const std::uint32_t cluster = 2 + (next_free_ - 2 + step) % cluster_count_;
        if (Next(cluster) == 0) {
            clusters.push_back(cluster);
        }
    }
    if (clusters.size() < count) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        SetNext(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndOfChain());
    }
    if (last != 0 && !clusters.empty()) {
        SetNext(last, clusters.front());
    }
    if (!clusters.empty()) {
        next_free_ = clusters.back() + 1 < cluster_count_ + 2 ? clusters.back() + 1 : 2;
    }
    return clusters;
}

// Undoes an Allocate: frees the clusters and, when `last` is not 0, makes it the end of its chain
// again. Pass the cluster that stood before them, or it would go on pointing to a free one. This
// too stays in memory until FlushFat.
void FatVolume::Release(const std::vector<std::uint32_t>& clusters, std::uint32_t last) {
    for (std::uint32_t cluster : clusters) {
        SetNext(cluster, 0);
    }
    if (last != 0) {
        SetNext(last, EndOfChain());
    }
}

// Writes the sectors that hold changed entries to each table copy, then refreshes the FAT32
// information sector. With 512-byte sectors, changes in bytes 1022 to 1025 write sectors 1 and 2
// of every copy. A first byte above the last means nothing has changed.
bool FatVolume::FlushFat() {
    if (dirty_first_ > dirty_last_) {
        return true;
    }
    const std::uint64_t first = dirty_first_ / sector_size_;
    const std::uint64_t last = std::min<std::uint64_t>(dirty_last_ / sector_size_, fat_sectors_ - 1);
    dirty_first_ = SIZE_MAX;
    dirty_last_ = 0;
    for (std::uint32_t copy = 0; copy < fat_copies_; ++copy) {
        if (!WriteSectors(fat_start_ + copy * fat_sectors_ + first, last - first + 1,
                          fat_.data() + first * sector_size_)) {
            return false;
        }
    }
    if (fs_info_sector_ == 0) {
        return true;
    }
    std::vector<std::uint8_t> info(sector_size_);
    if (!ReadSectors(fs_info_sector_, 1, info.data())) {
        return false;
    }
    if (Le32(&info[0]) != 0x41615252 || Le32(&info[484]) != 0x61417272) {
        return true; // no valid FSInfo sector: nothing to keep up to date
    }
    // The free count is taken from the whole table each time, so it does not depend on the number
    // stored before.
    std::uint32_t free = 0;
    for (std::uint32_t cluster = 2; cluster < cluster_count_ + 2; ++cluster) {
        free += Next(cluster) == 0 ? 1 : 0;
    }
    Put32(&info[488], free);
    Put32(&info[492], next_free_);
    return WriteSectors(fs_info_sector_, 1, info.data());
}

// Writes back a whole directory as DirectoryBytes returned it. For a chained directory the size
// must match its current chain, so clusters Create added must already be linked in `fat_`.
bool FatVolume::WriteDirectoryBytes(const VolumeFile& directory,
                                    const std::vector<std::uint8_t>& bytes) const {
    if (directory.id == 0 && fat_bits_ != 32) {
        std::vector<std::uint8_t> sectors(bytes);
        sectors.resize((bytes.size() + sector_size_ - 1) / sector_size_ * sector_size_, 0);
        return WriteSectors(root_start_, sectors.size() / sector_size_, sectors.data());
    }
    const auto chain = Chain(static_cast<std::uint32_t>(directory.id));
    if (!chain || chain->size() * ClusterBytes() != bytes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < chain->size(); ++i) {
        if (!WriteSectors(ClusterSector((*chain)[i]), sectors_per_cluster_,
                          bytes.data() + i * ClusterBytes())) {
            return false;
        }
    }
    return true;
}

// Rewrites the cluster, size and write date of one entry on the medium and leaves its name and
// attributes as they are. In a cluster chain with 512-byte sectors, a stored index of 21 means
// byte 640: the second sector, byte 128. An entry lies within one sector, as 32 divides the sector
// size.
bool FatVolume::UpdateEntry(const VolumeFile& file) const {
    const auto directory = static_cast<std::uint32_t>(file.entry >> 32);
    const std::uint64_t offset = ((file.entry & 0xFFFFFFFF) - 1) * 32;
    std::uint64_t sector = 0;
    if (directory == 0 && fat_bits_ != 32) {
        sector = root_start_ + offset / sector_size_;
    } else {
        const auto chain = Chain(directory);
        if (!chain || offset / ClusterBytes() >= chain->size()) {
            return false;
        }
        sector = ClusterSector((*chain)[offset / ClusterBytes()]) + offset % ClusterBytes() / sector_size_;
    }
    std::vector<std::uint8_t> bytes(sector_size_);
    if (!ReadSectors(sector, 1, bytes.data())) {
        return false;
    }
    std::uint8_t* entry = bytes.data() + offset % sector_size_;
    const auto cluster = static_cast<std::uint32_t>(file.id);
    Put16(entry + 20, cluster >> 16);
    Put16(entry + 26, cluster & 0xFFFF);
    Put32(entry + 28, static_cast<std::uint32_t>(file.size));
    Put16(entry + 24, kStampDate);
    return WriteSectors(sector, 1, bytes.data());
}

std::optional<VolumeFile> FatVolume::Create(const VolumeFile& directory, const std::u16string& name,
                                            bool folder) {
    if (!write_ || !directory.directory || !ValidLongName(name)) {
        return std::nullopt;
    }
    auto bytes = DirectoryBytes(directory);
    if (!bytes) {
        return std::nullopt;
    }
    // An 8.3 name stands alone; any other name is stored as long-name entries before its alias.
    std::uint8_t case_flags = 0;
    const std::vector<ShortEntryName> taken = TakenShortNames(*bytes);
    std::optional<ShortEntryName> short_name = ExactShortName(name, case_flags);
    std::vector<std::uint8_t> entries;
    if (short_name) {
        // The comparison is on stored upper-case bytes, so "readme.txt" is refused when
        // "README.TXT" or a long name with that alias exists.
        if (std::find(taken.begin(), taken.end(), *short_name) != taken.end()) {
            return std::nullopt; // the alias of another entry
        }
    } else {
        short_name = AliasName(name, taken);
        if (!short_name) {
            return std::nullopt;
        }
        entries = LongNameEntries(name, ShortNameChecksum(short_name->data()));
    }
    const std::size_t count = entries.size() / 32 + 1;

    // Room for the entries: a fixed root directory has what it has, others grow by zeroed clusters (which
    // stay, empty, when the file cannot be made after all).
    const bool fixed_root = directory.id == 0 && fat_bits_ != 32;
    const std::vector<std::uint8_t> zeros(ClusterBytes(), 0);
    std::optional<std::size_t> first = FreeEntries(*bytes, count);
    // One cluster may not be enough: a 512-byte cluster has 16 slots and a long name may need 21.
    // The chain is read again each time because the last round extended it.
    while (!first && !fixed_root && bytes->size() + ClusterBytes() <= kMaxDirectoryEntries * 32) {
        const auto chain = Chain(static_cast<std::uint32_t>(directory.id));
        const auto cluster = chain ? Allocate(1, chain->back()) : std::nullopt;
        if (!cluster) {
            break;
        }
        // The new cluster must reach the medium as zeros, since old data in it would be read as
        // directory entries.
        if (!WriteSectors(ClusterSector(cluster->front()), sectors_per_cluster_, zeros.data())) {
            Release(*cluster, chain->back());
            break;
        }
        bytes->insert(bytes->end(), zeros.begin(), zeros.end());
        first = FreeEntries(*bytes, count);
    }
    std::vector<std::uint32_t> made;
    // Frees the folder's cluster, if one was taken, and flushes the table, which also records
    // clusters the directory has gained.
    auto fail = [&]() -> std::optional<VolumeFile> {
        Release(made, 0);
        FlushFat();
        return std::nullopt;
    };
    if (!first) {
        return fail();
    }

    // A folder's first cluster holds its "." and ".." entries (".." of a folder in the root names cluster 0).
    std::uint32_t cluster = 0;
    if (folder) {
        const auto allocated = Allocate(1, 0);
        if (!allocated) {
            return fail();
        }
        made = *allocated;
        cluster = made.front();
        std::vector<std::uint8_t> contents(zeros);
        ShortEntryName dot;
        dot.fill(' ');
        dot[0] = '.';
        FillShortEntry(contents.data(), dot, kAttrDirectory, 0, cluster, 0);
        dot[1] = '.';
        const std::uint32_t parent = directory.id == Root().id ? 0 : static_cast<std::uint32_t>(directory.id);
        FillShortEntry(contents.data() + 32, dot, kAttrDirectory, 0, parent, 0);
        if (!WriteSectors(ClusterSector(cluster), sectors_per_cluster_, contents.data())) {
            return fail();
        }
    }
    // Adds the slot for the short entry behind the long-name entries, or makes the only slot for
    // an 8.3 name. A reader takes the long name from the entries directly before the short one.
    entries.resize(count * 32);
    FillShortEntry(entries.data() + (count - 1) * 32, *short_name, folder ? kAttrDirectory : kAttrArchive,
                   case_flags, cluster, 0);
    const std::size_t at = *first * 32;
    bool past_end = false; // the entries take the place of the end mark, which moves behind them
    for (std::size_t index = *first; index < *first + count; ++index) {
        past_end = past_end || (*bytes)[index * 32] == 0;
    }
    std::copy(entries.begin(), entries.end(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
    // The slot behind the new entries may hold stale bytes that the old end mark had hidden, so it
    // has to be cleared. When the entries reach the end of the directory there is no such slot,
    // and the directory's size ends it.
    if (past_end && at + count * 32 + 32 <= bytes->size()) {
        std::fill_n(bytes->begin() + static_cast<std::ptrdiff_t>(at + count * 32), 32, 0); // the end mark
    }
    // The table goes first, so that the directory does not name a cluster the medium still records
    // as free.
    if (!FlushFat() || !WriteDirectoryBytes(directory, *bytes)) {
        return fail();
    }
    VolumeFile file;
    file.name = name;
    file.directory = folder;
    file.id = cluster;
    // `*first + count - 1` is the index of the short entry; plus 1 gives the same form as in List.
    file.entry = (directory.id << 32) | (*first + count);
    return file;
}

// Extends the file as needed and never shortens it. `file` takes its new size and first cluster
// only when everything succeeded, so the caller should go on with the updated object. A size of 0
// changes nothing, even with an offset past the end.
VolumeWrite FatVolume::Write(VolumeFile& file, std::uint64_t offset, const std::uint8_t* data,
                             std::size_t size) {
    if (!write_ || file.directory || file.entry == 0) {
        return VolumeWrite::DeviceError;
    }
    if (size == 0) {
        return VolumeWrite::Done;
    }
    const std::uint64_t end = offset + size;
    // The first test catches wrap-around of the 64-bit sum, the second the 32-bit size field of
    // the entry.
    if (end < offset || end > 0xFFFFFFFF) {
        return VolumeWrite::Full; // FAT files end below 4 GiB
    }
    std::vector<std::uint32_t> chain;
    if (file.id != 0) {
        auto existing = Chain(static_cast<std::uint32_t>(file.id));
        if (!existing || existing->size() * ClusterBytes() < file.size) {
            return VolumeWrite::DeviceError;
        }
        chain = std::move(*existing);
    }
    const std::size_t cluster_bytes = ClusterBytes();
    const std::size_t had = chain.size();
    const auto needed = static_cast<std::size_t>((end + cluster_bytes - 1) / cluster_bytes);
    std::vector<std::uint32_t> added;
    if (needed > had) {
        // An empty file has no cluster to hang the new ones on, so its chain starts afresh and its
        // first cluster becomes the file's id below.
        auto more = Allocate(needed - had, had == 0 ? 0 : chain.back());
        if (!more) {
            return VolumeWrite::Full;
        }
        added = *more;
        chain.insert(chain.end(), added.begin(), added.end());
    }
    // Every cluster from the old end (or the offset, when it lies before it) to the write's end: the gap
    // between the old end and the offset is zeroed.
    const std::uint64_t old_size = file.size;
    std::vector<std::uint8_t> cluster(cluster_bytes);
    bool written = true;
    // With 4096-byte clusters, an old size of 1000 and 100 bytes at offset 10000, the loop covers
    // clusters 0 to 2: bytes 1000 to 9999 become zero and the data goes to byte 1808 of cluster 2.
    for (std::size_t index = static_cast<std::size_t>(std::min(offset, old_size) / cluster_bytes);
         written && std::uint64_t{index} * cluster_bytes < end; ++index) {
        const std::uint64_t base = std::uint64_t{index} * cluster_bytes;
        if (index < had) {
            // Existing clusters are read first because whole clusters are written back, and the
            // bytes before and after the new data must survive.
            written = ReadSectors(ClusterSector(chain[index]), sectors_per_cluster_, cluster.data());
        } else {
            std::fill(cluster.begin(), cluster.end(), 0);
        }
        for (std::uint64_t at = std::max(base, old_size); at < std::min(base + cluster_bytes, offset); ++at) {
            cluster[at - base] = 0;
        }
        const std::uint64_t from = std::max(base, offset);
        const std::uint64_t to = std::min(base + cluster_bytes, end);
        if (from < to) {
            std::memcpy(cluster.data() + (from - base), data + (from - offset), to - from);
        }
        written = written && WriteSectors(ClusterSector(chain[index]), sectors_per_cluster_, cluster.data());
    }
    if (!written) {
        // The table has not been flushed yet, so undoing the allocation in memory is enough; the
        // old last cluster becomes the end of the chain again.
        Release(added, had == 0 ? 0 : chain[had - 1]);
        return VolumeWrite::DeviceError;
    }
    VolumeFile grown = file;
    grown.id = chain.front();
    grown.size = std::max(old_size, end);
    // Table before entry: the entry should not claim a size or first cluster that the table on the
    // medium does not yet cover.
    if (!FlushFat() || !UpdateEntry(grown)) {
        return VolumeWrite::DeviceError;
    }
    file = grown;
    return VolumeWrite::Done;
}

} // namespace simvm::devices
