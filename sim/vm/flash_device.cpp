/*
 * Places a flash image at its address, either in guest memory or in a mapping of its own, and
 * keeps a second copy as the reference. Other code can change the memory directly, and Writes
 * finds such changes by comparing the two. Erase and Corrupt change both, so their bytes are not
 * reported.
 */
#include "flash_device.h"

#include "guest_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace simvm {

namespace {
constexpr std::uint64_t kPage = 0x1000;
}

FlashDevice::FlashDevice(std::uint64_t base, std::vector<std::uint8_t> image)
    : base_(base), image_(std::move(image)) {
    if (GuestMemory::contains(base_, image_.size())) {
        std::memcpy(GuestMemory::pointer(base_), image_.data(), image_.size());
        ok_ = true;
        return;
    }
    if (base_ % kPage != 0 || base_ < GuestMemory::kEnd) {
        error_ = "the flash must lie inside guest memory or page-aligned above it";
        return;
    }
    // Whole pages: 0x1801 bytes take 0x2000.
    const std::uint64_t size = (image_.size() + kPage - 1) & ~(kPage - 1);
    void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(base_));
    // NOREPLACE keeps an existing mapping from being overwritten; a kernel that doesn't know the
    // flag may pick another address, which is unmapped again below.
    void* got =
        mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != wanted) {
        error_ = std::string("cannot map the flash at its address (sanitizer builds reserve it): ") +
                 std::strerror(errno);
        if (got != MAP_FAILED) {
            munmap(got, size);
        }
        return;
    }
    own_mapping_ = true;
    std::memcpy(got, image_.data(), image_.size());
    ok_ = true;
}

FlashDevice::~FlashDevice() {
    if (own_mapping_) {
        munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(base_)),
               (image_.size() + kPage - 1) & ~(kPage - 1));
    }
}

std::uint8_t* FlashDevice::At(std::uint64_t offset) const {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(base_ + offset));
}

std::vector<FlashDevice::Write> FlashDevice::Writes() const {
    std::vector<Write> writes;
    if (!ok_) {
        return writes;
    }
    for (std::uint64_t at = 0; at < image_.size(); ++at) {
        // A write of the value already there leaves no trace.
        if (*At(at) == image_[at]) {
            continue;
        }
        // Extends the last run if this byte follows it: changes at 0x10, 0x11 and 0x13 give {0x10,
        // 2} and {0x13, 1}.
        if (!writes.empty() && writes.back().offset + writes.back().length == at) {
            ++writes.back().length;
        } else {
            writes.push_back({at, 1});
        }
    }
    return writes;
}

void FlashDevice::Erase(std::uint64_t offset, std::uint64_t length) {
    // A range that runs past the image is cut at its end.
    for (std::uint64_t at = offset; at < offset + length && at < image_.size(); ++at) {
        image_[at] = 0xFF;
        *At(at) = 0xFF;
    }
}

void FlashDevice::Corrupt(std::uint64_t offset, std::uint8_t value) {
    if (offset < image_.size()) {
        image_[offset] = value;
        *At(offset) = value;
    }
}

} // namespace simvm
