#include "devices/fat_volume.h"

#include <cstring>

namespace simvm::devices {

namespace {

constexpr std::size_t kMaxFatBytes = 16u << 20;
constexpr std::size_t kMaxDirectoryEntries = 65536;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrVolume = 0x08;
constexpr std::uint8_t kAttrLongName = 0x0F;

std::uint16_t Le16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t Le32(const std::uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

bool PowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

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
            char16_t ch = entry[i] == 0x05 && i == 0 ? 0xE5 : entry[i];
            if (lower && ch >= u'A' && ch <= u'Z') {
                ch = static_cast<char16_t>(ch + 32);
            }
            text.push_back(ch);
        }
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

} // namespace

std::unique_ptr<FatVolume> FatVolume::Mount(std::uint32_t block_size, std::uint64_t block_count,
                                            BlockReader read) {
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
    const std::uint64_t fat_size = fat_size16 != 0 ? fat_size16 : fat_size32;
    const std::uint64_t total = total16 != 0 ? total16 : total32;
    const std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + sector_size - 1) / sector_size;
    const std::uint64_t sectors_on_medium = block_count / (sector_size / block_size);
    const std::uint64_t metadata = reserved + fats * fat_size + root_sectors;
    if (fat_size == 0 || total > sectors_on_medium || total <= metadata) {
        return nullptr;
    }
    auto volume = std::unique_ptr<FatVolume>(new FatVolume());
    volume->read_ = std::move(read);
    volume->block_size_ = block_size;
    volume->sector_size_ = sector_size;
    volume->sectors_per_cluster_ = sectors_per_cluster;
    volume->fat_start_ = reserved;
    volume->root_start_ = reserved + fats * fat_size;
    volume->root_entries_ = root_entries;
    volume->data_start_ = metadata;
    volume->cluster_count_ = static_cast<std::uint32_t>((total - metadata) / sectors_per_cluster);
    volume->fat_bits_ = volume->cluster_count_ < 4085 ? 12 : volume->cluster_count_ < 65525 ? 16 : 32;
    if (volume->fat_bits_ == 32) {
        volume->root_cluster_ = Le32(&boot[44]) & 0x0FFFFFFF;
        if (root_entries != 0 || volume->root_cluster_ < 2 ||
            volume->root_cluster_ >= volume->cluster_count_ + 2) {
            return nullptr;
        }
    } else if (root_entries == 0) {
        return nullptr;
    }
    // The table must describe every cluster: (count + 2) entries.
    const std::uint64_t needed = (std::uint64_t{volume->cluster_count_} + 2) * volume->fat_bits_ / 8 + 1;
    if (fat_size * sector_size < needed || fat_size * sector_size > kMaxFatBytes) {
        return nullptr;
    }
    volume->fat_.resize(fat_size * sector_size);
    if (!volume->ReadSectors(reserved, fat_size, volume->fat_.data())) {
        return nullptr;
    }
    return volume;
}

bool FatVolume::ReadSectors(std::uint64_t sector, std::uint64_t count, std::uint8_t* out) const {
    const std::uint32_t ratio = sector_size_ / block_size_;
    return read_(sector * ratio, count * ratio, out);
}

std::uint32_t FatVolume::Next(std::uint32_t cluster) const {
    switch (fat_bits_) {
    case 12: {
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
        if (!ReadSectors(data_start_ + std::uint64_t{(*chain)[i] - 2} * sectors_per_cluster_,
                         sectors_per_cluster_, bytes.data() + i * cluster_bytes)) {
            return std::nullopt;
        }
    }
    return bytes;
}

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
        file.id = (fat_bits_ == 32 ? std::uint32_t{Le16(entry + 20)} << 16 : 0) | Le16(entry + 26);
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
        if (!ReadSectors(data_start_ + std::uint64_t{(*chain)[index] - 2} * sectors_per_cluster_,
                         sectors_per_cluster_, cluster.data())) {
            return std::nullopt;
        }
        const std::size_t count = std::min(cluster_bytes - within, wanted - done);
        std::memcpy(out + done, cluster.data() + within, count);
        done += count;
    }
    return done;
}

} // namespace simvm::devices
