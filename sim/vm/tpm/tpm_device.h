// The TPM 2.0 device behind the register window at 0xFED40000 (locality 0), in one of its three
// personalities: TIS (TPM 1.2 register layout: no interface identifier), PTP FIFO, or PTP CRB with its
// control area and 0xF80-byte data buffer. Commands written through the registers go to a command backend
// (swtpm over its socket, or the built-in responder) and the response comes back through the registers. Every
// command and response, and every access refused, is logged; faults make the device misbehave as a test asks.
//
// On an SEV guest the window must be mapped without the memory-encryption bit: an access whose page still
// carries the mask is answered with all ones (writes are dropped) and logged.
#pragma once

#include "io_bus.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simvm {

enum class TpmInterface { Tis, Fifo, Crb };

struct TpmFaults {
    bool never_granted = false; // the locality is never granted
    bool never_ready = false;   // TIS: command ready never comes; CRB: the ready request never clears
    bool never_data = false;    // TIS: data available never comes; CRB: start never clears
    bool never_idle = false;    // CRB: the idle bit never sets
    bool burst_zero = false;    // TIS: the burst count stays 0
    std::optional<std::uint16_t> response_tag;           // every response carries this tag
    std::optional<std::uint32_t> response_size;          // every response header claims this size
    std::optional<std::vector<std::uint16_t>> pcr_banks; // the PCR allocation the device reports
    bool crb_idle_bypass = false; // CRB: the interface identifier's idle-bypass capability (bit 9)
    // The command faults (never_data, response_tag, response_size) hit only commands with this command code.
    std::optional<std::uint32_t> only_command;
};

// Executes one TPM command and gives its response.
using TpmBackend = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& command)>;

// A responder without a TPM behind it: GetRandom (counting bytes), HierarchyChangeAuth and GetCapability of
// the PCR allocation (SHA-256) succeed; everything else is answered with an unsupported command code.
std::vector<std::uint8_t> TpmBuiltInResponse(const std::vector<std::uint8_t>& command);

class TpmDevice final : public BusDevice {
public:
    static constexpr std::uint64_t kBase = 0xFED40000;
    static constexpr std::uint64_t kSize = 0x5000;

    struct Exchange {
        std::vector<std::uint8_t> command;
        std::vector<std::uint8_t> response;
    };
    struct Refused {
        std::uint64_t address;
        bool write;
    };

    // Claims the window on the MMIO bus; releases it when destroyed.
    TpmDevice(IoBus& mmio, TpmInterface interface, TpmBackend backend, TpmFaults faults = {});
    ~TpmDevice() override;
    TpmDevice(const TpmDevice&) = delete;
    TpmDevice& operator=(const TpmDevice&) = delete;

    // The memory-encryption mask of an SEV guest (0: every access is served).
    void SetEncryptionMask(std::uint64_t mask) { encryption_mask_ = mask; }

    [[nodiscard]] const std::vector<Exchange>& Exchanges() const { return exchanges_; }
    [[nodiscard]] const std::vector<Refused>& RefusedAccesses() const { return refused_; }
    [[nodiscard]] TpmInterface Interface() const { return interface_; }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    bool Served(std::uint64_t offset, bool write);
    bool CommandFaulted(const std::vector<std::uint8_t>& command) const;
    std::vector<std::uint8_t> Execute(const std::vector<std::uint8_t>& command);
    std::uint64_t TisRead(std::uint64_t offset, unsigned width);
    void TisWrite(std::uint64_t offset, unsigned width, std::uint64_t value);
    std::uint64_t CrbRead(std::uint64_t offset, unsigned width);
    void CrbWrite(std::uint64_t offset, unsigned width, std::uint64_t value);

    IoBus& mmio_;
    TpmInterface interface_;
    TpmBackend backend_;
    TpmFaults faults_;
    std::uint64_t encryption_mask_ = 0;
    std::vector<Exchange> exchanges_;
    std::vector<Refused> refused_;
    bool locality_ = false;
    // TIS / FIFO.
    enum class TisState { Idle, Ready, Reception, Execution, Completion } tis_ = TisState::Idle;
    std::vector<std::uint8_t> command_;
    std::vector<std::uint8_t> response_;
    std::size_t response_at_ = 0;
    // CRB.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(0xF80, 0);
    std::uint32_t crb_request_ = 0;
    bool crb_idle_ = true;
    std::uint32_t crb_start_ = 0;
    std::uint32_t crb_cancel_ = 0;
    std::uint64_t crb_fields_[5] =
        {}; // command size, command low, command high, response size, response addr
};

} // namespace simvm
