/*
 * Plays the host's side of a firmware session on the simulated machine: it backs the shared
 * window, presets registers, lays out three ring queues, writes commands into one and collects
 * packets from the other two. Control alternates: run lets the machine go until idle, then drain
 * empties the queues, and a doorbell rung by the drain starts another pass. The queue headers sit
 * in shared memory, so their indices are read afresh and checked before use. The host's own record
 * of index moves serves to date each packet. The first command sets up the queues if nothing did
 * so before.
 */
#include "host_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory_map.h"

namespace codecsim {

namespace {

// Header words the host and the firmware share (see the firmware's queue header layout).
constexpr uint32_t HDR_START = 1;
constexpr uint32_t HDR_TYPE = 2;
constexpr uint32_t HDR_SIZE = 3;
constexpr uint32_t HDR_READ_REQUEST = 8;
constexpr uint32_t HDR_WRITE_REQUEST = 9;
constexpr uint32_t HDR_READ_INDEX = 12;
constexpr uint32_t HDR_WRITE_INDEX = 13;
constexpr uint32_t HDR_WORDS = 14;
constexpr uint32_t QUEUE_TYPES = 3;

// Secure-range words the host (its trust engine) sets before release: the end of the content-protected
// range, which is also the lowest address a queue may use, the end of the firmware's region and the
// non-pixel range. The firmware's table maps its region, the non-pixel range and everything from the
// content-protected end on; megabytes between those ranges are fault sections. The host leaves no gap:
// the non-pixel range runs from the firmware's memory to the shared window, with no protected range.
constexpr uint32_t QUEUE_LOWER_LIMIT = 0xE00E1024u;
constexpr uint32_t FIRMWARE_REGION_END = 0xE00E102Cu;
constexpr uint32_t NONPIXEL_START = 0xE00E1030u;
constexpr uint32_t NONPIXEL_END = 0xE00E1034u;

[[noreturn]] void fail(const char* text) {
    std::fprintf(stderr, "host peer: %s\n", text);
    std::abort();
}

} // namespace

// The text starts at word 6, four characters to a word from the low byte up, and ends at the first
// NUL: 0x00006B6F is "ok". A packet of six words or fewer gives an empty string.
std::string HostPacket::text() const {
    std::string result;
    for (std::size_t i = 6; i < words.size(); ++i) {
        for (int byte = 0; byte < 4; ++byte) {
            char c = static_cast<char>((words[i] >> (8 * byte)) & 0xFF);
            if (c == '\0') {
                return result;
            }
            result.push_back(c);
        }
    }
    return result;
}

HostPeer::HostPeer(Machine& machine, std::function<void()> reset_entry, HostPeerConfig config)
    : machine_(machine), reset_entry_(std::move(reset_entry)), config_(config), wrapper_(machine),
      doorbell_(machine) {
    if (config_.window_size == 0 ||
        !machine_.back_region(config_.window_base, config_.window_size, "shared window")) {
        fail("the shared window cannot be backed");
    }
    if (!wrapper_.attached()) {
        fail("the wrapper block is already claimed");
    }
    wrapper_.on_host_interrupt([this] { on_host_interrupt(); });
    preset_boot_parameters();
    preset_registers();
}

HostPeer::~HostPeer() = default;

void HostPeer::preset_boot_parameters() {
    machine_.write32(FW_BOOT_PARAMS + 0, config_.stack_guard);
    machine_.write32(FW_BOOT_PARAMS + 4, config_.heap_guards);
}

void HostPeer::preset_registers() {
    wrapper_.set(WRAPPER_UNCACHED_START, config_.window_base);
    wrapper_.set(WRAPPER_UNCACHED_SIZE, config_.window_size);
    // An address of 0 means there is no such area; failure_reason then returns an empty text.
    wrapper_.set(WRAPPER_SFR_ADDRESS, config_.sfr_size == 0 ? 0 : sfr_address());
    wrapper_.set(WRAPPER_QUEUE_TABLE, table_address());
    wrapper_.set(WRAPPER_QUEUES_READY, 0);
    preset_secure_ranges();
    if (config_.sfr_size != 0) {
        machine_.write32(sfr_address(), config_.sfr_size);
    }
}

void HostPeer::preset_secure_ranges() {
    set_register(QUEUE_LOWER_LIMIT, config_.window_base);
    // The region's end is its last byte, while the non-pixel range starts at the byte after it, so
    // the two meet without overlap.
    set_register(FIRMWARE_REGION_END, FW_RAM_END - 1);
    set_register(NONPIXEL_START, FW_RAM_END);
    set_register(NONPIXEL_END, config_.window_base);
}

void HostPeer::set_register(uint32_t address, uint32_t value) {
    if (address >= WRAPPER_BASE && address < WRAPPER_BASE + WRAPPER_SIZE) {
        wrapper_.set(address - WRAPPER_BASE, value);
        return;
    }
    machine_.bus().write(machine_.now(), address, value);
}

RunResult HostPeer::release(uint64_t limit_ns) {
    // The core is booted once; a later release only sets the register again. `released_` must be
    // set before run is called, which would otherwise call back into release.
    if (!booted_) {
        machine_.boot(reset_entry_);
        booted_ = true;
    }
    wrapper_.set(WRAPPER_RELEASE, 1);
    released_ = true;
    return run(limit_ns);
}

uint32_t HostPeer::header_address(uint32_t type) const {
    return table_address() + HEADER_OFFSET + type * HEADER_BYTES;
}

uint32_t& HostPeer::header_word(uint32_t type, uint32_t word) {
    if (type >= QUEUE_TYPES || word >= HDR_WORDS) {
        fail("header word out of range");
    }
    return *static_cast<uint32_t*>(machine_.pointer(header_address(type) + 4 * word));
}

// The queues lie back to back: with 256 command and 128 message words, queue 2 starts 1536 bytes
// after queue 0.
uint32_t HostPeer::queue_start(uint32_t type) const {
    uint32_t start = config_.window_base + QUEUES_OFFSET;
    if (type > 0) {
        start += 4 * config_.command_words;
    }
    if (type > 1) {
        start += 4 * config_.message_words;
    }
    return start;
}

void HostPeer::setup_queues() {
    const uint32_t sizes[QUEUE_TYPES] = {config_.command_words, config_.message_words, config_.debug_words};
    if (queue_start(2) + 4 * config_.debug_words > uint64_t{config_.window_base} + config_.window_size) {
        fail("the queues do not fit into the shared window");
    }
    const uint32_t table = table_address();
    machine_.write32(table + 0, 0);
    machine_.write32(table + 4, HEADER_OFFSET + QUEUE_TYPES * HEADER_BYTES); // table size in bytes
    machine_.write32(table + 8, HEADER_OFFSET);
    machine_.write32(table + 12, HEADER_BYTES);
    machine_.write32(table + 16, QUEUE_TYPES);
    for (uint32_t type = 0; type < QUEUE_TYPES; ++type) {
        for (uint32_t word = 0; word < HDR_WORDS; ++word) {
            header_word(type, word) = 0;
        }
        header_word(type, 0) = 1; // active
        header_word(type, HDR_START) = queue_start(type);
        header_word(type, HDR_TYPE) = type;
        header_word(type, HDR_SIZE) = sizes[type];
        // The host reads the firmware's queues on interrupt; it wants to hear of every packet.
        header_word(type, HDR_READ_REQUEST) = type == 0 ? 0 : 1;
    }
    // The indices start at 0 again, so positions remembered from earlier queues would miscount the
    // words revealed.
    for (RevealTrack& track : reveal_) {
        track = RevealTrack{};
    }
    // Set only after the table and headers are complete, since it announces them as ready.
    wrapper_.set(WRAPPER_QUEUES_READY, 1);
    queues_ready_ = true;
    doorbell_.ring();
}

// Both indices must lie inside the queue and the whole queue in backed memory; with 4ull the byte
// count is not cut to 32 bits.
bool HostPeer::header_usable(uint32_t type) {
    const uint32_t size = header_word(type, HDR_SIZE);
    return size != 0 && header_word(type, HDR_READ_INDEX) < size &&
           header_word(type, HDR_WRITE_INDEX) < size &&
           machine_.memory().is_backed(header_word(type, HDR_START), 4ull * size);
}

// A range wholly outside the window is not judged. One that touches it must fit inside a single
// buffer, so a range across two adjoining buffers is refused too. Ends are computed in 64 bits so
// that a range up to the top of the address space does not wrap.
std::optional<std::string> HostPeer::check_window(uint32_t base, uint32_t size) const {
    const uint64_t end = uint64_t{base} + size;
    const uint64_t windowEnd = uint64_t{config_.window_base} + config_.window_size;
    if (end <= config_.window_base || base >= windowEnd) {
        return std::nullopt;
    }
    for (const Buffer& buffer : buffers_) {
        if (base >= buffer.base && end <= uint64_t{buffer.base} + buffer.size) {
            return std::nullopt;
        }
    }
    return std::string("not inside a buffer the host gave");
}

bool HostPeer::llc_granted(uint32_t id) const {
    for (uint32_t granted : llc_grants_) {
        if (granted == id) {
            return true;
        }
    }
    return false;
}

// The host's own record of what it granted: set-resource {size, type, handle, 2, count, {size, id}...}
// and release-resource {size, type, 2, handle}.
void HostPeer::note_command(const std::vector<uint32_t>& words) {
    // The ids are at words 6, 8 and so on: {size, 0x10003, handle, 2, 2, s0, 7, s1, 9} records 7
    // and 9. The new list replaces the old one, and the second bound stops a count larger than the
    // packet.
    if (words.size() >= 5 && words[1] == 0x10003 && words[3] == 2) {
        llc_grants_.clear();
        for (std::size_t i = 0; i < words[4] && 6 + 2 * i < words.size(); ++i) {
            llc_grants_.push_back(words[6 + 2 * i]);
        }
    } else if (words.size() >= 3 && words[1] == 0x10004 && words[2] == 2) {
        llc_grants_.clear();
    }
}

bool HostPeer::queue_command(const std::vector<uint32_t>& words) {
    if (!queues_ready_) {
        setup_queues();
    }
    if (!header_usable(0)) {
        return false; // the host writes nothing where the header points outside the queue memory
    }
    note_command(words);
    const uint32_t size = header_word(0, HDR_SIZE);
    const uint32_t read = header_word(0, HDR_READ_INDEX);
    uint32_t write = header_word(0, HDR_WRITE_INDEX);
    const uint32_t used = write >= read ? write - read : size - (read - write);
    const auto count = static_cast<uint32_t>(words.size());
    // One word stays free, because equal indices mean an empty queue. With 16 words, read at 12
    // and write at 3, 7 are used and at most 8 more fit.
    if (used + count >= size) {
        header_word(0, HDR_WRITE_REQUEST) = 1;
        return false;
    }
    const uint32_t start = header_word(0, HDR_START);
    for (uint32_t word : words) {
        machine_.write32(start + 4 * write, word);
        write = (write + 1) % size;
    }
    header_word(0, HDR_WRITE_REQUEST) = 0;
    // The index moves last, so it never covers words that are not yet written.
    header_word(0, HDR_WRITE_INDEX) = write;
    return true;
}

// Repeats one command until the queue refuses it, without ringing the doorbell for what it wrote.
// An empty command takes no room and would be accepted forever, hence the first test.
uint32_t HostPeer::fill_command_queue(const std::vector<uint32_t>& words) {
    uint32_t count = 0;
    while (!words.empty() && queue_command(words)) {
        ++count;
    }
    return count;
}

RunResult HostPeer::send(const std::vector<uint32_t>& words) {
    // Waiting for room cannot cure a broken header, so this case is kept apart from a full queue,
    // which gets one retry.
    if (queues_ready_ && !header_usable(0)) {
        fail("the command queue's header describes no queue the host can write");
    }
    if (!queue_command(words)) {
        // The firmware raises the host interrupt when it frees room; let it run first.
        run();
        if (!queue_command(words)) {
            fail("the command queue stays full");
        }
    }
    doorbell_.ring();
    return run();
}

RunResult HostPeer::run(uint64_t limit_ns) {
    if (!released_) {
        return release(limit_ns);
    }
    RunResult result = RunResult::Idle;
    // A drain may ring the doorbell (the firmware waits for room), which gives the firmware more work.
    for (int pass = 0; pass < 64; ++pass) {
        result = machine_.run_until_idle(limit_ns);
        if (result != RunResult::Idle || !reading_) {
            break;
        }
        // Only a doorbell rung during this drain is a reason to run again; the pass limit ends an
        // exchange that would not settle.
        const uint32_t rings = doorbell_.rings();
        drain();
        if (doorbell_.rings() == rings) {
            break;
        }
    }
    if (result == RunResult::Halted && reading_) {
        drain();
    }
    return result;
}

void HostPeer::on_host_interrupt() {
    // Noted at once, even when reading is delayed or off, so that packets are dated by when they
    // were seen to appear and not by when they are read.
    note_revealed();
    if (!reading_ || drain_scheduled_) {
        return;
    }
    drain_scheduled_ = true;
    // One scheduled drain serves the interrupts that come before it runs. Reading may be switched
    // off in the meantime, hence the second test inside.
    machine_.schedule_after(config_.response_delay_ns, [this] {
        drain_scheduled_ = false;
        if (reading_) {
            drain();
        }
    });
}

void HostPeer::resume_reading() {
    reading_ = true;
    drain();
}

void HostPeer::drain() {
    if (!queues_ready_) {
        return;
    }
    note_revealed();
    const auto first = static_cast<std::ptrdiff_t>(received_.size());
    drain_queue(1);
    drain_queue(2);
    // Every earlier drain took only packets revealed before this one's, so sorting what it took keeps
    // the whole list in arrival order.
    std::stable_sort(received_.begin() + first, received_.end(),
                     [](const HostPacket& a, const HostPacket& b) { return a.arrival < b.arrival; });
}

void HostPeer::note_revealed() {
    if (!queues_ready_) {
        return;
    }
    for (uint32_t type = 1; type <= 2; ++type) {
        RevealTrack& track = reveal_[type - 1];
        const uint32_t size = header_word(type, HDR_SIZE);
        const uint32_t write = header_word(type, HDR_WRITE_INDEX);
        if (size == 0 || write >= size || track.seen_write >= size || write == track.seen_write) {
            continue;
        }
        // Counts the words revealed since setup, wrap included: with size 16, a move from 14 to 3
        // adds 5. Each look pairs that total with its stamp.
        track.revealed += (write + size - track.seen_write) % size;
        track.seen_write = write;
        track.looks.emplace_back(track.revealed, machine_.arrival_stamp());
    }
}

ArrivalStamp HostPeer::arrival_of_drained(RevealTrack& track) {
    // With looks at totals 5 and 9, a packet ending at 5 gets the first stamp and one ending at 9
    // the second. Passed looks can be dropped for good because `drained` only grows between
    // setups.
    while (!track.looks.empty() && track.looks.front().first < track.drained) {
        track.looks.pop_front();
    }
    // A header the host could not follow leaves packets no look covers: they arrive now.
    return track.looks.empty() ? machine_.arrival_stamp() : track.looks.front().second;
}

void HostPeer::drain_queue(uint32_t type) {
    const uint32_t size = header_word(type, HDR_SIZE);
    const uint32_t start = header_word(type, HDR_START);
    uint32_t read = header_word(type, HDR_READ_INDEX);
    const uint32_t write = header_word(type, HDR_WRITE_INDEX);
    if (!header_usable(type)) {
        return; // a header the host cannot trust; a test that corrupted it reads it itself
    }
    bool took = false;
    while (read != write) {
        const uint32_t bytes = machine_.read32(start + 4 * read);
        const uint32_t available = write >= read ? write - read : size - (read - write);
        // The packet's first word is its size in bytes. A size of 26 rounds up to 7 words for the
        // check against `available`, but 6 are copied below.
        uint32_t count = (bytes + 3) / 4;
        if (count < 2 || count > available) {
            count = available; // a malformed packet: take what is there
        }
        HostPacket packet{type == 1 ? HostPacket::Queue::Message : HostPacket::Queue::Debug, {}, {}};
        // The firmware copies size / 4 whole words; the host reads the same.
        const uint32_t copied = bytes / 4 >= 2 && bytes / 4 <= count ? bytes / 4 : count;
        for (uint32_t i = 0; i < copied; ++i) {
            packet.words.push_back(machine_.read32(start + 4 * ((read + i) % size)));
        }
        // Moves by the words taken, which are at least one, so the loop ends even on a size of 0.
        read = (read + copied) % size;
        RevealTrack& track = reveal_[type - 1];
        track.drained += copied;
        packet.arrival = arrival_of_drained(track);
        received_.push_back(std::move(packet));
        took = true;
    }
    header_word(type, HDR_READ_INDEX) = read;
    header_word(type, HDR_READ_REQUEST) = 1;
    if (took && header_word(type, HDR_WRITE_REQUEST) == 1) {
        doorbell_.ring(); // the firmware waits for room
    }
}

std::vector<HostPacket> HostPeer::take_received() {
    // Hands out only what came since the last call. `received_` keeps everything, and later drains
    // sort only what they append, so `taken_` stays valid.
    std::vector<HostPacket> result(received_.begin() + static_cast<std::ptrdiff_t>(taken_), received_.end());
    taken_ = received_.size();
    return result;
}

std::vector<HostPacket> HostPeer::messages() const {
    std::vector<HostPacket> result;
    for (const HostPacket& packet : received_) {
        if (packet.queue == HostPacket::Queue::Message) {
            result.push_back(packet);
        }
    }
    return result;
}

std::string HostPeer::failure_reason() const {
    const uint32_t address = wrapper_.get(WRAPPER_SFR_ADDRESS);
    if (address == 0 || !machine_.memory().is_backed(address, 4)) {
        return {};
    }
    // The first word is a size that counts itself, so the text is bytes 4 to size - 1. Each byte
    // is checked for backing, since the size is read from memory and may be too large.
    const uint32_t size = *static_cast<const uint32_t*>(*machine_.memory().pointer(address));
    std::string text;
    for (uint32_t i = 4; i < size && machine_.memory().is_backed(address + i); ++i) {
        char c = *static_cast<const char*>(*machine_.memory().pointer(address + i));
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

bool HostPeer::power_collapse() {
    if (machine_.halted() || (wrapper_.status() & WRAPPER_STATUS_PC_READY) == 0) {
        return false;
    }
    // Release is dropped for the collapse and set again on both paths, so a refused collapse does
    // not leave it at 0.
    wrapper_.set(WRAPPER_RELEASE, 0);
    if (!machine_.power_collapse(reset_entry_)) {
        wrapper_.set(WRAPPER_RELEASE, 1);
        return false;
    }
    preset_secure_ranges(); // the device reset cleared them; the trust engine sets them again
    wrapper_.set(WRAPPER_RELEASE, 1);
    return true;
}

void HostPeer::restart_core() {
    machine_.bus().reset_devices();
    machine_.reload_image();
    // Must follow the device reset, which clears these ranges, and comes before the boot so that
    // the core starts with them set.
    preset_secure_ranges();
    machine_.boot(reset_entry_);
    booted_ = true;
    wrapper_.set(WRAPPER_RELEASE, 1);
}

} // namespace codecsim
