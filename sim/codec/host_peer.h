// The host processor's side of the video subsystem: it presets the boot parameter block and the wrapper
// registers, releases the processor, lays out the queue table and the three queues in the shared window,
// writes command packets, reads message and debug packets, watches the host interrupt, and can corrupt
// headers, fill or stop reading queues, power-collapse the core and restart it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arrival_stamp.h"
#include "doorbell_block.h"
#include "machine.h"
#include "wrapper_registers.h"

namespace codecsim {

struct HostPeerConfig {
    uint32_t window_base = 0x40000000u; // the shared window, uncached for the firmware
    uint32_t window_size = 0x100000u;   // a multiple of 1 MB, as the firmware requires
    uint32_t command_words = 1024;      // queue sizes in 32-bit words
    uint32_t message_words = 2048;
    uint32_t debug_words = 4096;
    uint32_t sfr_size = 4096; // failure-reason buffer, size word included; 0: none given
    uint32_t stack_guard = 0x5A5AC3C3u;
    uint32_t heap_guards = 0xFEEDA110u; // high half: free-block guard, low half: allocated-block guard
    // How long the host takes to react to a host interrupt by draining its queues.
    uint64_t response_delay_ns = 2000;
};

// A packet the host took out of the message or debug queue.
struct HostPacket {
    enum class Queue { Message, Debug } queue;
    std::vector<uint32_t> words; // size / 4 rounded up, at least the two framing words
    // When the host learnt of it: the first host interrupt (or drain) after the firmware wrote it.
    ArrivalStamp arrival;
    uint32_t size() const { return words.empty() ? 0 : words[0]; }
    uint32_t type() const { return words.size() < 2 ? 0 : words[1]; }
    uint32_t word(std::size_t index) const { return index < words.size() ? words[index] : 0; }
    // The text of a debug packet (from word 6 to the first zero).
    std::string text() const;
};

class HostPeer {
public:
    // Layout of the shared window (offsets from its base).
    static constexpr uint32_t TABLE_OFFSET = 0x0;
    static constexpr uint32_t HEADER_OFFSET = 0x20; // from the table
    static constexpr uint32_t HEADER_BYTES = 56;
    static constexpr uint32_t SFR_OFFSET = 0x1000;
    static constexpr uint32_t QUEUES_OFFSET = 0x4000;

    // Backs the shared window, attaches the wrapper registers and the doorbell, and presets the boot
    // parameter block and the host's registers. reset_entry is the image's reset vector.
    HostPeer(Machine& machine, std::function<void()> reset_entry, HostPeerConfig config = {});
    ~HostPeer();
    HostPeer(const HostPeer&) = delete;
    HostPeer& operator=(const HostPeer&) = delete;

    Machine& machine() { return machine_; }
    WrapperRegisters& wrapper() { return wrapper_; }
    DoorbellBlock& doorbell() { return doorbell_; }
    const HostPeerConfig& config() const { return config_; }

    // Sets a register of the subsystem as the host does before release: wrapper words directly, any other
    // address through the register bus.
    void set_register(uint32_t address, uint32_t value);

    // Releases the processor and runs until it waits (boots the reset vector on first use).
    RunResult release(uint64_t limit_ns = Machine::DEFAULT_LIMIT_NS);
    bool released() const { return released_; }
    // Lays out the queue table, the headers and the failure-reason buffer, sets queues-ready and rings.
    void setup_queues();
    bool queues_set_up() const { return queues_ready_; }

    // Writes one command packet at the write index (wrapping); word 0 is written as given. False when the
    // queue has no room (the host's write request is then set) or when its header describes no queue the
    // host can write (nothing is written then). Does not ring.
    bool queue_command(const std::vector<uint32_t>& words);
    void ring_doorbell() { doorbell_.ring(); }
    // Queues copies of the packet until the command queue has no room for another; returns how many
    // fitted (the host's write request is then set). Does not ring.
    uint32_t fill_command_queue(const std::vector<uint32_t>& words);
    // queue_command, ring, run until idle.
    RunResult send(const std::vector<uint32_t>& words);
    RunResult run(uint64_t limit_ns = Machine::DEFAULT_LIMIT_NS);

    // Reading: the host drains both queues whenever the firmware raises the host interrupt (after
    // response_delay_ns) and after every run, unless reading is stopped. Packets arrive in the order the
    // firmware wrote them: at every host interrupt the host notes how far each queue's write index has
    // moved and stamps the new words (the firmware raises one after each packet while the host asks for
    // it); packets that no interrupt revealed are stamped when they are drained, message queue first.
    void stop_reading() { reading_ = false; }
    void resume_reading();
    bool reading() const { return reading_; }
    // Takes every packet out of the message and debug queues now; rings when the firmware waits for room.
    void drain();
    // Every packet received, in arrival order; take_received() returns those not yet taken.
    const std::vector<HostPacket>& received() const { return received_; }
    std::vector<HostPacket> take_received();
    std::vector<HostPacket> messages() const;
    uint32_t host_interrupts() const { return wrapper_.host_interrupts(); }
    uint32_t status() const { return wrapper_.status(); }

    // Buffers the host gives the firmware for its sessions (inside the shared window). An engine window
    // that reaches into the shared window must lie inside one of them: check_window gives the reason it
    // does not, or nothing (windows in the firmware's own memory are the firmware's business).
    void add_buffer(uint32_t base, uint32_t size) { buffers_.push_back({base, size}); }
    void clear_buffers() { buffers_.clear(); }
    std::optional<std::string> check_window(uint32_t base, uint32_t size) const;
    // System-cache sub-caches the host granted with its set-resource commands (a release takes them
    // back): the ids an engine run may use.
    bool llc_granted(uint32_t id) const;
    const std::vector<uint32_t>& llc_grants() const { return llc_grants_; }

    // The failure-reason text in the buffer the host gave (empty when there is none).
    std::string failure_reason() const;

    // Queue memory as the host sees it (type 0 command, 1 message, 2 debug).
    uint32_t header_address(uint32_t type) const;
    uint32_t& header_word(uint32_t type, uint32_t word);
    // Overwrites one header word as a faulty or hostile host would (type 0 command, 1 message, 2 debug).
    void corrupt_header(uint32_t type, uint32_t word, uint32_t value) { header_word(type, word) = value; }
    uint32_t queue_start(uint32_t type) const;
    uint32_t table_address() const { return config_.window_base + TABLE_OFFSET; }
    uint32_t sfr_address() const { return config_.window_base + SFR_OFFSET; }

    // Power collapse after a power-collapse preparation: the firmware must sleep with status bit 8 set.
    // RAM is kept, device state reset, and the processor restarts at its reset vector once the host
    // releases it again (which this does). False when the firmware is not ready for it.
    bool power_collapse();
    // Restarts the core from cold (after a fatal stop): device state reset, the image reloaded (the
    // firmware's static state starts afresh, so a pending warm-boot request is not honoured), processor
    // restarted at the reset vector. Tables a test installed before the first boot must be installed again.
    void restart_core();

private:
    void preset_boot_parameters();
    void preset_registers();
    void preset_secure_ranges();
    // What the host has seen of one firmware-to-host queue: the write index at its last look and, in
    // words counted since the queues were laid out, how far each look saw it and how far it was drained.
    struct RevealTrack {
        uint32_t seen_write = 0;
        uint64_t revealed = 0;
        uint64_t drained = 0;
        std::deque<std::pair<uint64_t, ArrivalStamp>> looks; // words revealed up to a look, its stamp
    };

    void on_host_interrupt();
    // Looks at the write indices of the message and debug queues and stamps what is new.
    void note_revealed();
    // The stamp of the packet that ends after the queue's drained words.
    ArrivalStamp arrival_of_drained(RevealTrack& track);
    void drain_queue(uint32_t type);
    // The queue its header describes can be read or written: a size, both indices inside it, and all of
    // it in backed memory. A header a test corrupted may describe anything.
    bool header_usable(uint32_t type);

    Machine& machine_;
    std::function<void()> reset_entry_;
    HostPeerConfig config_;
    WrapperRegisters wrapper_;
    DoorbellBlock doorbell_;
    RevealTrack reveal_[2]; // message and debug queue
    std::vector<HostPacket> received_;
    std::size_t taken_ = 0;
    bool booted_ = false;
    bool released_ = false;
    bool queues_ready_ = false;
    bool reading_ = true;
    bool drain_scheduled_ = false;
    struct Buffer {
        uint32_t base;
        uint32_t size;
    };
    std::vector<Buffer> buffers_;
    std::vector<uint32_t> llc_grants_;
    void note_command(const std::vector<uint32_t>& words);
};

} // namespace codecsim
