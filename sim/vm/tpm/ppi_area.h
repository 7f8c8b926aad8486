// The hypervisor's TPM physical-presence area: 0x15A bytes of device memory at the address "etc/tpm/config"
// gives, claimed on the MMIO bus. Reads and writes of any width reach its bytes; every write is logged, and
// the bytes are open to the test as the next boot would find them.
#pragma once

#include "io_bus.h"

#include <cstdint>
#include <vector>

namespace simvm {

class PpiArea final : public BusDevice {
public:
    static constexpr std::uint64_t kSize = 0x15A;

    PpiArea(IoBus& mmio, std::uint64_t base);
    ~PpiArea() override;
    PpiArea(const PpiArea&) = delete;
    PpiArea& operator=(const PpiArea&) = delete;

    struct Write {
        std::uint64_t offset;
        unsigned width;
        std::uint64_t value;
    };
    [[nodiscard]] const std::vector<Write>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }
    [[nodiscard]] std::vector<std::uint8_t>& Bytes() { return bytes_; }
    [[nodiscard]] std::uint32_t Load32(std::uint64_t offset) const;

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    IoBus& mmio_;
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kSize, 0);
    std::vector<Write> writes_;
};

} // namespace simvm
