/*
 * Builds and tears down the single simulated machine and gives the host its way in. Run, halt and
 * status calls go to the Processor, while host reads and writes of firmware memory go through the
 * TranslationGuard. A caller boots first, then runs for a span of virtual time measured from
 * now(). Misuse by the host prints a message and aborts, whereas an error raised while firmware
 * runs halts the run and leaves the host alive.
 */
#include "machine.h"

#include "hal_cpu.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory_map.h"
#include "processor.h"
#include "translation_guard.h"

namespace codecsim {

namespace {
// Kept outside Machine so that the count goes on rising from one machine to the next in the same
// process; the first machine runs as generation 1.
uint32_t g_boot_generation = 0;
} // namespace

uint32_t boot_generation() {
    return g_boot_generation;
}

const char* to_string(RunResult result) {
    switch (result) {
    case RunResult::Idle:
        return "idle";
    case RunResult::Halted:
        return "halted";
    case RunResult::TimeLimit:
        return "time limit";
    case RunResult::NotBooted:
        return "not booted";
    }
    return "?";
}

Machine::Machine() {
    if (current_ != nullptr) {
        std::fprintf(stderr, "codecsim: a second Machine was constructed while one exists\n");
        std::abort();
    }
    // Set before the parts below are built, so that Machine::current() already works in their
    // constructors.
    current_ = this;
    g_boot_generation++;
    memory_.back(0, FW_RAM_END, "firmware RAM");
    bus_.attach(intc_);
    processor_ = std::make_unique<Processor>(*this);
    translation_ = std::make_unique<TranslationGuard>(*this);
}

Machine::~Machine() {
    // Both parts were built on this machine, so they go first, while current() and the other
    // members still work.
    translation_.reset();
    processor_.reset();
    current_ = nullptr;
}

void Machine::no_current_machine() {
    std::fprintf(stderr, "codecsim: a platform call was made with no Machine\n");
    std::abort();
}

bool Machine::exists() {
    return current_ != nullptr;
}

void* Machine::pointer(uint32_t address) {
    auto pointer = memory_.pointer(address);
    if (!pointer) {
        std::fprintf(stderr, "codecsim: address 0x%08x is not backed\n", address);
        std::abort();
    }
    return *pointer;
}

void Machine::write32(uint32_t address, uint32_t value) {
    if (!memory_.is_backed(address, 4)) {
        pointer(address);
    }
    translation_->host_access(address, 4, [&] { std::memcpy(pointer(address), &value, 4); });
}

uint32_t Machine::read32(uint32_t address) {
    if (!memory_.is_backed(address, 4)) {
        pointer(address);
    }
    uint32_t value;
    translation_->host_access(address, 4, [&] { std::memcpy(&value, pointer(address), 4); });
    return value;
}

void Machine::preset(uint32_t address, std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null data pointer, which memcpy must not be given.
    if (bytes.empty()) {
        return;
    }
    if (!memory_.is_backed(address, bytes.size())) {
        std::fprintf(stderr, "codecsim: preset of %zu bytes at 0x%08x leaves backed memory\n", bytes.size(),
                     address);
        std::abort();
    }
    translation_->host_access(address, static_cast<uint32_t>(bytes.size()),
                              [&] { std::memcpy(pointer(address), bytes.data(), bytes.size()); });
}

void Machine::boot(std::function<void()> entry) {
    // A reset turns translation off: every backed page is writable again.
    cache_.control &= ~HAL_CTRL_MMU;
    translation_->restore();
    processor_->boot(std::move(entry));
}

void Machine::reload_image() {
    g_boot_generation++;
}

RunResult Machine::run_until_idle(uint64_t limit_ns) {
    // The limit is relative and becomes an absolute deadline: at 5,000 ns a limit of 2,000 gives
    // 7,000.
    return processor_->run(now() + limit_ns, false);
}

RunResult Machine::run_for(uint64_t duration_ns) {
    return processor_->run(now() + duration_ns, true);
}

bool Machine::power_collapse(std::function<void()> entry) {
    // Asked first, because a refusal must leave devices and control registers untouched.
    if (!processor_->can_collapse()) {
        return false;
    }
    bus_.reset_devices();
    cache_.control = 0;
    cache_.translation_table = 0;
    cache_.domain_access = 0;
    translation_->restore();
    note("power collapse");
    processor_->collapse(std::move(entry));
    return true;
}

void Machine::note(const std::string& text) {
    trace_.push_back(TraceEvent{now(), TraceKind::Note, std::string(), std::string(), 0, text});
}

bool Machine::halted() const {
    return processor_->halted();
}

uint32_t Machine::psr() const {
    return processor_->psr();
}

std::string Machine::current_task() const {
    return processor_->current_name();
}

std::size_t Machine::live_contexts() const {
    return processor_->live_contexts();
}

void Machine::halt(const char* reason) {
    processor_->halt(reason);
}

void Machine::simulator_error(const char* format, ...) {
    // The 17 characters of prefix leave room for 238 more and the terminator; vsnprintf cuts
    // longer messages.
    char text[256] = "simulator error: ";
    const std::size_t prefix = std::strlen(text);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + prefix, sizeof text - prefix, format, arguments);
    va_end(arguments);
    // The processor may not exist yet while the constructor runs; with no firmware running there
    // is no run to halt, so the process stops.
    if (processor_ && processor_->in_firmware()) {
        processor_->halt(text);
    }
    std::fprintf(stderr, "codecsim: %s\n", text);
    std::abort();
}

} // namespace codecsim
