// The video core's wrapper and handshake registers: release, firmware status, queues-ready, queue table,
// failure-reason buffer, uncached window, host interrupt and the start-up words. The host sets its words
// with set(); the firmware reads and writes them through the bus. Every firmware write is logged; faults
// can force a register's value, OR error bits into the status word, or drop host-interrupt writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t WRAPPER_BASE = 0xE00D2000u;
inline constexpr uint32_t WRAPPER_SIZE = 0x200u;
// Offsets from WRAPPER_BASE.
inline constexpr uint32_t WRAPPER_MODE_WORD = 0x004;
inline constexpr uint32_t WRAPPER_DOORBELL_READY = 0x010;
inline constexpr uint32_t WRAPPER_HOST_INTERRUPT = 0x018;
inline constexpr uint32_t WRAPPER_RELEASE = 0x048;
inline constexpr uint32_t WRAPPER_FW_STATUS = 0x04C;
inline constexpr uint32_t WRAPPER_QUEUES_READY = 0x050;
inline constexpr uint32_t WRAPPER_QUEUE_TABLE = 0x054;
inline constexpr uint32_t WRAPPER_STARTUP_STAGE = 0x058;
inline constexpr uint32_t WRAPPER_SFR_ADDRESS = 0x05C;
inline constexpr uint32_t WRAPPER_DRIVER_CONFIG = 0x060;
inline constexpr uint32_t WRAPPER_UNCACHED_START = 0x064;
inline constexpr uint32_t WRAPPER_UNCACHED_SIZE = 0x068;
inline constexpr uint32_t WRAPPER_DOORBELL_READY2 = 0x100;

// Firmware status bits as the host reads them.
inline constexpr uint32_t WRAPPER_STATUS_READY = 1u << 0;
inline constexpr uint32_t WRAPPER_STATUS_FATAL = 1u << 1;
inline constexpr uint32_t WRAPPER_STATUS_BAD_WINDOW = 1u << 2;
inline constexpr uint32_t WRAPPER_STATUS_PC_READY = 1u << 8;
inline constexpr uint32_t WRAPPER_STATUS_HW_IDLE = 1u << 30;

class WrapperRegisters : public LoggedDevice {
public:
    explicit WrapperRegisters(Machine& machine)
        : LoggedDevice(machine, "wrapper", WRAPPER_BASE, WRAPPER_SIZE) {}

    // Host side.
    void set(uint32_t offset, uint32_t value) { words_[offset & ~3u] = value; }
    uint32_t get(uint32_t offset) const;
    uint32_t status() const { return get(WRAPPER_FW_STATUS); }
    uint32_t host_interrupts() const { return host_interrupts_; }
    // Called on every host interrupt the firmware raises.
    void on_host_interrupt(std::function<void()> handler) { host_interrupt_handler_ = std::move(handler); }

    // Fault injection: a register that reads a fixed value whatever was written, and host-interrupt
    // writes that are lost on the way.
    void force_read(uint32_t offset, uint32_t value) { forced_[offset & ~3u] = value; }
    void clear_faults() {
        forced_.clear();
        drop_host_interrupts_ = false;
    }
    void drop_host_interrupts(bool drop) { drop_host_interrupts_ = drop; }

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    // Power-on state: every word 0 except the host's own words (release, queues, window, buffers), which
    // belong to the host and survive a core reset.
    void on_reset() override;

private:
    static bool host_owned(uint32_t offset);

    std::map<uint32_t, uint32_t> words_;
    std::map<uint32_t, uint32_t> forced_;
    uint32_t host_interrupts_ = 0;
    bool drop_host_interrupts_ = false;
    std::function<void()> host_interrupt_handler_;
};

} // namespace codecsim
