// A shared base for device models whose register writes tests inspect and whose faults tests inject.
//
// The device attaches itself to the machine's register bus when constructed and detaches when destroyed,
// so a fixture simply declares it after the Machine. Every write that reaches the device is logged with
// its virtual time and offset (the bus log holds absolute addresses of every device; this one is the
// device's own view). Models start deferred work ("the operation completes") through complete(), which
// honours the injected faults:
//   - hang: the completion never happens (a unit that does not answer);
//   - late completion: the completion runs a given time after it would have;
//   - error bits: OR-ed into whatever status word the model chooses to report them in.
// A reset() of the device, or its destruction, drops the completions still queued on the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "machine.h"

namespace codecsim {

class LoggedDevice : public Device {
public:
    struct Write {
        uint64_t time;
        uint32_t offset;
        uint32_t value;
        bool operator==(const Write&) const = default;
    };

    // attach false: a model that a device routes its offsets to (it answers through that device).
    LoggedDevice(Machine& machine, std::string name, uint32_t base, uint32_t size, bool attach = true)
        : machine_(machine), name_(std::move(name)), base_(base), size_(size) {
        attached_ = attach && machine_.attach(*this);
    }
    ~LoggedDevice() override {
        *generation_ = ~0ull; // completions still queued on the clock find the device gone
        if (attached_) {
            machine_.bus().detach(*this);
        }
    }
    LoggedDevice(const LoggedDevice&) = delete;
    LoggedDevice& operator=(const LoggedDevice&) = delete;

    // False when the range overlaps a device that was attached first.
    bool attached() const { return attached_; }

    std::string name() const override { return name_; }
    uint32_t base() const override { return base_; }
    uint32_t size() const override { return size_; }

    uint32_t read(uint32_t offset) final { return on_read(offset); }
    void write(uint32_t offset, uint32_t value) final {
        log_.push_back(Write{machine_.now(), offset, value});
        on_write(offset, value);
    }
    void reset() final {
        ++*generation_;
        on_reset();
    }

    // The write log.
    const std::vector<Write>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Offsets written, in order (the usual way to check a write sequence).
    std::vector<uint32_t> written_offsets() const {
        std::vector<uint32_t> offsets;
        for (const Write& entry : log_) {
            offsets.push_back(entry.offset);
        }
        return offsets;
    }
    // Values written to one offset, in order.
    std::vector<uint32_t> values_written(uint32_t offset) const {
        std::vector<uint32_t> values;
        for (const Write& entry : log_) {
            if (entry.offset == offset) {
                values.push_back(entry.value);
            }
        }
        return values;
    }

    // Fault injection.
    void set_hang(bool hang) { hang_ = hang; }
    bool hung() const { return hang_; }
    void set_completion_delay(uint64_t delay_ns) { completion_delay_ns_ = delay_ns; }
    void set_error_bits(uint32_t bits) { error_bits_ = bits; }
    uint32_t error_bits() const { return error_bits_; }

    Machine& machine() { return machine_; }

protected:
    virtual uint32_t on_read(uint32_t offset) = 0;
    virtual void on_write(uint32_t offset, uint32_t value) = 0;
    virtual void on_reset() {}

    // Runs action after delay_ns (plus any injected late-completion delay) on the virtual clock, or never
    // when the device hangs. A zero total delay still runs through the clock, at the next delivery point.
    void complete(uint64_t delay_ns, std::function<void()> action) {
        if (hang_) {
            return;
        }
        machine_.schedule_after(delay_ns + completion_delay_ns_,
                                [token = generation_, generation = *generation_, action = std::move(action)] {
                                    if (*token == generation) {
                                        action();
                                    }
                                });
    }

private:
    Machine& machine_;
    std::string name_;
    uint32_t base_;
    uint32_t size_;
    bool attached_ = false;
    std::vector<Write> log_;
    // Shared with queued completions, so that a reset or the device's end cancels them.
    std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
    bool hang_ = false;
    uint64_t completion_delay_ns_ = 0;
    uint32_t error_bits_ = 0;
};

} // namespace codecsim
