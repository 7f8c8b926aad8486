// The virtual flash as the PEI modules see it: an image (a file's bytes) mapped into guest memory at the
// address the variable flash information HOB names, read as plain memory. Inside guest memory it is placed
// there; at an address above it (the platform default 0xFFC00000) it gets a mapping of its own, which
// sanitizer builds cannot have (their shadow memory lies there). The write log compares the flash with what
// was placed: the PEI modules must never write it. Faults: ranges erased or bytes changed after placing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simvm {

class FlashDevice {
public:
    struct Write {
        std::uint64_t offset;
        std::uint64_t length;
    };

    FlashDevice(std::uint64_t base, std::vector<std::uint8_t> image);
    ~FlashDevice();
    FlashDevice(const FlashDevice&) = delete;
    FlashDevice& operator=(const FlashDevice&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint64_t base() const { return base_; }
    [[nodiscard]] std::uint64_t size() const { return image_.size(); }
    // The ranges that differ from the image placed (and not changed by a fault since).
    [[nodiscard]] std::vector<Write> Writes() const;
    void Erase(std::uint64_t offset, std::uint64_t length);
    void Corrupt(std::uint64_t offset, std::uint8_t value);

private:
    std::uint8_t* At(std::uint64_t offset) const;
    std::uint64_t base_;
    std::vector<std::uint8_t> image_;
    bool ok_ = false;
    bool own_mapping_ = false;
    std::string error_;
};

} // namespace simvm
