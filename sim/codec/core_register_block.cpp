/*
 * Routes register accesses of one video core to its simulated engines and derives its interrupt
 * line from their status. A write is offered in turn to the window groups, the cache DMA, the copy
 * and header engines and the mode-dependent units; what remains is handled here or stored in
 * words_. Engines report back through set_source and raise_status, and update_line recomputes the
 * line after a change. Timed effects such as watchdogs and handshakes run as delayed callbacks.
 */
#include "core_register_block.h"

#include <string>

namespace codecsim {

namespace {

constexpr uint32_t kCceStatus = 0x878;
constexpr uint32_t kCceClear = 0x87C;
constexpr uint32_t kSdeStatus = 0xDE0;
constexpr uint32_t kSdeClear = 0xDE4;
constexpr uint32_t kPixelEventStatus = 0x1568;
constexpr uint32_t kPixelEventClear = 0x156C;
constexpr uint32_t kVppStatus = 0x2038;
constexpr uint32_t kVppClear = 0x203C;
constexpr uint32_t kPostStatus = 0x28A0;
constexpr uint32_t kPostClear = 0x28A4;
constexpr uint32_t kCceMask = 0x880;
constexpr uint32_t kSdeMask = 0xDE8;
constexpr uint32_t kVppMask = 0x2034;
constexpr uint32_t kPostMask = 0x28A8;
constexpr uint32_t kPixelEventMask = 0x1570;
constexpr uint32_t kPixelSourceMask = 0x1004;
constexpr uint32_t kUnitReset = 0x410;
// The mask registers that reset_masks fills with ones; a new mask has to be listed here to start
// out masked.
constexpr uint32_t kMasks[] = {kCceMask, kSdeMask, kVppMask, kPostMask, kPixelEventMask, kPixelSourceMask};

constexpr uint32_t WatchdogOffset(CoreUnit unit) {
    switch (unit) {
    case CoreUnit::Cce:
        return CORE_CCE_WATCHDOG;
    case CoreUnit::Vpp:
        return CORE_VPP_WATCHDOG;
    case CoreUnit::Sde:
        return CORE_SDE_WATCHDOG;
    }
    return CORE_CCE_WATCHDOG;
}

// Bit of status word 0x34 that each unit's watchdog sets.
constexpr uint32_t WatchdogBit(CoreUnit unit) {
    // The enumerator's value is the bit number, so reordering CoreUnit would change the status
    // word the firmware sees.
    return 1u << static_cast<int>(unit);
}

} // namespace

CoreRegisterBlock::CoreRegisterBlock(Machine& machine, uint32_t core)
    : LoggedDevice(machine, "core" + std::to_string(core), CORE_BLOCK_BASE + core * CORE_BLOCK_STRIDE,
                   CORE_BLOCK_STRIDE),
      core_(core) {
    header_ = std::make_unique<HeaderEngine>(machine, *this);
    stream_ = std::make_unique<StreamEngine>(machine, *this);
    pixel_ = std::make_unique<PixelEngine>(machine, *this);
    downscaler_ = std::make_unique<Downscaler>(machine, *this);
    cache_dma_ = std::make_unique<SystemCacheDma>(machine, base(), size(), name());
    copy_ = std::make_unique<CopyEngine>(machine, *this);
    preproc_ = std::make_unique<PreprocUnit>(machine, *this);
    stream_processor_ = std::make_unique<StreamProcessor>(machine, *this);
    // Built last because it takes references to the preprocessing unit and the stream processor,
    // which must exist by now.
    search_ = std::make_unique<SearchUnit>(machine, *this, *preproc_, *stream_processor_);
    for (WindowGroup& group : windows_) {
        group.set_memory_check(
            [&machine](uint32_t base, uint64_t length) { return machine.memory().is_backed(base, length); });
    }
    reset_masks();
}

CoreRegisterBlock::~CoreRegisterBlock() = default;

// A set bit blocks its source, so after this no engine status reaches the line until the firmware
// clears mask bits.
void CoreRegisterBlock::reset_masks() {
    for (uint32_t mask : kMasks) {
        words_[mask] = 0xFFFFFFFFu;
    }
}

void CoreRegisterBlock::add_violation(const std::string& text) {
    violations_.push_back(HardwareViolation{machine().now(), core_, text});
}

void CoreRegisterBlock::clear_runs() {
    runs_.clear();
    violations_.clear();
    encoder_jobs_.clear();
}

void CoreRegisterBlock::log_encoder_job(EncoderUnitJob job) {
    // Core and completion time are filled in here, overwriting whatever the caller put there; a
    // job must therefore be logged at the moment it finishes.
    job.core = core_;
    job.done = machine().now();
    encoder_jobs_.push_back(std::move(job));
}

void CoreRegisterBlock::set_window_checker(WindowChecker checker) {
    for (WindowGroup& group : windows_) {
        group.set_checker(checker);
    }
}

void CoreRegisterBlock::set_grant_check(std::function<bool(uint32_t id)> granted) {
    cache_dma_->set_grant_check(std::move(granted));
}

// Copies into the run the windows, DMA tables and related registers as they stand now, so later
// register writes do not alter the record. Windows are judged again here, so one that was
// acceptable when latched is reported if its check fails by now.
void CoreRegisterBlock::snapshot(EngineRun& run, WindowGroupId group) {
    for (WindowGroupId source : {group, WindowGroupId::Reader}) {
        for (const auto& [id, window] : windows(source).windows()) {
            run.windows.push_back(window);
            for (std::string& problem : windows(source).problems_of(window)) {
                run.violations.push_back(run.unit + " run uses " + problem);
            }
        }
    }
    for (int table = 0; table < 3; ++table) {
        run.dma[table] = cache_dma_->table(static_cast<DmaTable>(table));
    }
    for (uint32_t i = 0; i < 4; ++i) {
        run.llc[i] = cache_dma_->llc(i);
    }
    for (std::string& problem : cache_dma_->problems()) {
        run.violations.push_back(run.unit + " run: " + problem);
    }
    run.secure[0] = word(0x40C);
    run.secure[1] = word(0x1010);
}

// Returns the run's index. The vector may move its elements as it grows, so an index stays usable
// where a pointer would not; clear_runs makes it invalid.
std::size_t CoreRegisterBlock::add_run(EngineRun run) {
    runs_.push_back(std::move(run));
    return runs_.size() - 1;
}

// Each window group follows the mode of one unit: reader with Cce, stream with Sde, pixel with
// Vpp.
void CoreRegisterBlock::set_unit_mode(CoreUnit unit, uint32_t mode) {
    modes_[static_cast<int>(unit)] = mode;
    windows(WindowGroupId::Reader).set_open_sizes(encoding(CoreUnit::Cce));
    windows(WindowGroupId::Stream).set_open_sizes(encoding(CoreUnit::Sde));
    windows(WindowGroupId::Pixel).set_open_sizes(encoding(CoreUnit::Vpp));
}

// Decode and encode engines share register ranges, so the unit's mode selects which of each pair
// is asked. A null result means the offset belongs to none of the selected three; the header and
// copy engines are dispatched separately in on_write.
EngineUnit* CoreRegisterBlock::unit_owning(uint32_t offset) {
    EngineUnit* stream = encoding(CoreUnit::Sde) ? static_cast<EngineUnit*>(stream_processor_.get())
                                                 : static_cast<EngineUnit*>(stream_.get());
    EngineUnit* pixel = encoding(CoreUnit::Vpp) ? static_cast<EngineUnit*>(search_.get())
                                                : static_cast<EngineUnit*>(pixel_.get());
    EngineUnit* scaler = encoding(CoreUnit::Vpp) ? static_cast<EngineUnit*>(preproc_.get())
                                                 : static_cast<EngineUnit*>(downscaler_.get());
    for (EngineUnit* unit : {stream, pixel, scaler}) {
        if (unit->owns(offset)) {
            return unit;
        }
    }
    return nullptr;
}

uint32_t CoreRegisterBlock::word(uint32_t offset) const {
    // Looked up with find so that reading adds no entry; a register without one reads as 0.
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

// Computed on demand from two origins: raw bits set by raise_status, which bypass the masks, and
// unit status words filtered by their masks. With 0x878 at 0x202, a mask of 0xFFFFFFFF gives
// nothing, while 0xFFFFFDFD lets both bits through and sets bit 0.
uint32_t CoreRegisterBlock::status(uint32_t statusOffset) const {
    switch (statusOffset) {
    case CORE_STATUS_UNITS:
        return raw_units_ | ((word(kCceStatus) & ~word(kCceMask)) != 0 ? 1u : 0u) |
               ((word(kSdeStatus) & ~word(kSdeMask)) != 0 ? 2u : 0u);
    case CORE_STATUS_PIXEL: {
        // A pixel source passes two masks: bit 0 of its own mask register, then its summary bit in
        // 0x1004. The post source, for example, shows as 0x10 only when bit 0 of 0x28A8 and bit 4
        // of 0x1004 are both clear.
        auto source = [this](uint32_t status, uint32_t mask, uint32_t bit) {
            const bool raised = (word(status) & 1u & ~word(mask)) != 0;
            return raised && (word(kPixelSourceMask) & bit) == 0 ? bit : 0u;
        };
        return raw_pixel_ | source(kPixelEventStatus, kPixelEventMask, 1u) |
               source(kVppStatus, kVppMask, 8u) | source(kPostStatus, kPostMask, 0x10u);
    }
    case CORE_STATUS_WATCHDOG:
        return watchdog_fired_;
    default:
        return 0;
    }
}

// One bit for each status word that is not zero: pending unit and watchdog status together give
// 0x101.
uint32_t CoreRegisterBlock::summary() const {
    return (status(CORE_STATUS_UNITS) != 0 ? 0x1u : 0u) | (status(CORE_STATUS_PIXEL) != 0 ? 0x10u : 0u) |
           (status(CORE_STATUS_WATCHDOG) != 0 ? 0x100u : 0u);
}

uint32_t CoreRegisterBlock::unit_watchdog(CoreUnit unit) const {
    return word(WatchdogOffset(unit));
}

// The line is a level that follows the summary, so code that changes a status, a mask or a raw bit
// has to call this afterwards, or the line keeps its old state.
void CoreRegisterBlock::update_line() {
    if (summary() != 0) {
        machine().raise_line(line());
    } else {
        machine().lower_line(line());
    }
}

// Bits accumulate here until the firmware writes them to the matching clear register or the unit
// is reset.
void CoreRegisterBlock::set_source(uint32_t offset, uint32_t bits) {
    words_[offset] |= bits;
    update_line();
}

void CoreRegisterBlock::raise_status(uint32_t statusOffset, uint32_t bits) {
    switch (statusOffset) {
    case CORE_STATUS_UNITS:
        raw_units_ |= bits;
        break;
    case CORE_STATUS_PIXEL:
        raw_pixel_ |= bits;
        break;
    case CORE_STATUS_WATCHDOG:
        watchdog_fired_ |= bits;
        break;
    default:
        break;
    }
    update_line();
}

void CoreRegisterBlock::fire_unit_watchdog(CoreUnit unit) {
    // The engines of both modes are told, whichever mode the unit is in.
    if (unit == CoreUnit::Sde) {
        stream_->watchdog_fired();
        stream_processor_->watchdog_fired();
    } else if (unit == CoreUnit::Vpp) {
        pixel_->watchdog_fired();
        downscaler_->watchdog_fired();
        preproc_->watchdog_fired();
        search_->watchdog_fired();
    } else {
        copy_->watchdog_fired();
    }
    // Advancing the generation makes a countdown still pending for this unit do nothing when its
    // callback runs.
    ++watchdog_generation_[static_cast<int>(unit)];
    words_[WatchdogOffset(unit)] = 0;
    watchdog_fired_ |= WatchdogBit(unit);
    update_line();
}

// Pending callbacks are not removed but outdated: each carries the generation it was armed with.
// Arming with 100 and then 50 leaves the first callback one generation behind, so only the second
// can fire. A value of 0 advances the generation and schedules nothing, which disarms the
// watchdog.
void CoreRegisterBlock::arm_unit_watchdog(CoreUnit unit, uint32_t value) {
    const int index = static_cast<int>(unit);
    const uint64_t generation = ++watchdog_generation_[index];
    if (value == 0) {
        return;
    }
    // Widened before multiplying, since a large register value times the tick length could exceed
    // 32 bits.
    complete(uint64_t{value} * UNIT_WATCHDOG_TICK_NS, [this, unit, index, generation] {
        if (watchdog_generation_[index] == generation) {
            fire_unit_watchdog(unit);
        }
    });
}

void CoreRegisterBlock::reset_units(uint32_t mask) {
    // A unit is reset only when its whole bit group is present in the mask; a partial group has no
    // effect on it.
    auto covers = [mask](uint32_t bits) { return (mask & bits) == bits; };
    if (covers(CORE_RESET_CCE)) {
        words_[kCceStatus] = 0;
        // Disarming comes with clearing the register, because a zeroed register alone would not
        // stop the scheduled callback.
        arm_unit_watchdog(CoreUnit::Cce, 0);
        words_[CORE_CCE_WATCHDOG] = 0;
        watchdog_fired_ &= ~WatchdogBit(CoreUnit::Cce);
        raw_units_ &= ~1u;
        header_->reset();
        copy_->cancel();
        cache_dma_->clear(DmaTable::Unit0);
        ++unit_resets_[static_cast<int>(CoreUnit::Cce)];
    }
    if (covers(CORE_RESET_SDE)) {
        words_[kSdeStatus] = 0;
        arm_unit_watchdog(CoreUnit::Sde, 0);
        words_[CORE_SDE_WATCHDOG] = 0;
        watchdog_fired_ &= ~WatchdogBit(CoreUnit::Sde);
        raw_units_ &= ~2u;
        stream_->cancel();
        stream_processor_->cancel();
        cache_dma_->clear(DmaTable::Unit1);
        ++unit_resets_[static_cast<int>(CoreUnit::Sde)];
    }
    if (covers(CORE_RESET_VPP)) {
        words_[kVppStatus] = 0;
        words_[kPostStatus] = 0;
        words_[kPixelEventStatus] = 0;
        arm_unit_watchdog(CoreUnit::Vpp, 0);
        words_[CORE_VPP_WATCHDOG] = 0;
        watchdog_fired_ &= ~WatchdogBit(CoreUnit::Vpp);
        raw_pixel_ = 0;
        pixel_->cancel();
        downscaler_->cancel();
        preproc_->cancel();
        search_->cancel();
        cache_dma_->clear(DmaTable::Shared);
        ++unit_resets_[static_cast<int>(CoreUnit::Vpp)];
    }
    // A full reset also withdraws the halt request and its acknowledgement, and drops the raw unit
    // and watchdog bits that the single-unit branches clear one at a time.
    if (covers(CORE_RESET_ALL)) {
        words_[CORE_HALT_REQUEST] = 0;
        words_[CORE_HALT_STATUS] &= ~CORE_HALT_ACK;
        raw_units_ = 0;
        watchdog_fired_ = 0;
        ++core_resets_;
    }
    update_line();
}

uint32_t CoreRegisterBlock::on_read(uint32_t offset) {
    for (const WindowGroup& group : windows_) {
        if (group.claims(offset)) {
            return group.read(offset);
        }
    }
    if (cache_dma_->claims(offset)) {
        return cache_dma_->read(offset);
    }
    // The header engine's range overlaps the copy engine's. In encode mode the copy engine's
    // registers skip this branch and are read from words_, where on_write stores them.
    if (header_->claims(offset) && !(encoding(CoreUnit::Cce) && copy_->owns(offset))) {
        return header_->read(offset);
    }
    // The summary and status registers are worked out at the time of the read; the rest return the
    // stored word.
    switch (offset) {
    case CORE_SUMMARY:
        return summary();
    case CORE_STATUS_UNITS:
    case CORE_STATUS_PIXEL:
    case CORE_STATUS_WATCHDOG:
        return status(offset);
    default:
        return word(offset);
    }
}

void CoreRegisterBlock::on_write(uint32_t offset, uint32_t value) {
    for (WindowGroup& group : windows_) {
        std::vector<std::string> problems;
        // A group that takes the write returns true even when it reports problems, so the search
        // ends there and the problems become violations of this core.
        if (group.write(offset, value, problems)) {
            for (const std::string& problem : problems) {
                add_violation(problem);
            }
            return;
        }
    }
    if (cache_dma_->claims(offset)) {
        cache_dma_->write(offset, value);
        return;
    }
    // Must come before the header engine's test, which would otherwise take the offsets the two
    // have in common.
    if (encoding(CoreUnit::Cce) && copy_->owns(offset)) {
        // Stored before the engine is told, so that the engine finds the new value when it reads
        // its registers through word().
        words_[offset] = value;
        copy_->write(offset, value);
        update_line();
        return;
    }
    if (header_->claims(offset)) {
        header_->write(offset, value);
        update_line();
        return;
    }
    if (EngineUnit* unit = unit_owning(offset)) {
        words_[offset] = value;
        unit->write(offset, value);
        update_line();
        return;
    }
    switch (offset) {
    case kUnitReset:
        words_[offset] = value;
        // A value of 1 resets the header engine and 2 cancels the stream engine; other values are
        // just stored.
        if (value == 1) {
            header_->reset();
        } else if (value == 2) {
            stream_->cancel();
        }
        break;
    case CORE_SUMMARY:
        break;
    case CORE_STATUS_UNITS:
        // Writing ones clears raw bits only. A bit that comes from a unit's status word stays
        // visible until that word is cleared or masked.
        raw_units_ &= ~value;
        break;
    case CORE_STATUS_PIXEL:
        raw_pixel_ &= ~value;
        break;
    // Writes here are ignored; fired watchdogs are acknowledged through CORE_WATCHDOG_CLEAR.
    case CORE_STATUS_WATCHDOG:
        break;
    case CORE_WATCHDOG_CLEAR:
        watchdog_fired_ &= ~value;
        break;
    case kCceClear:
        // Write-one-to-clear: with status 0x202, writing 0x200 leaves 0x002. The other clear
        // registers below work the same way.
        words_[kCceStatus] &= ~value;
        break;
    case kSdeClear:
        words_[kSdeStatus] &= ~value;
        break;
    case kPixelEventClear:
        words_[kPixelEventStatus] &= ~value;
        break;
    case kVppClear:
        words_[kVppStatus] &= ~value;
        break;
    case kPostClear:
        words_[kPostStatus] &= ~value;
        break;
    case CORE_CCE_WATCHDOG:
        words_[offset] = value;
        arm_unit_watchdog(CoreUnit::Cce, value);
        break;
    case CORE_VPP_WATCHDOG:
        words_[offset] = value;
        arm_unit_watchdog(CoreUnit::Vpp, value);
        break;
    case CORE_SDE_WATCHDOG:
        words_[offset] = value;
        arm_unit_watchdog(CoreUnit::Sde, value);
        break;
    case CORE_HALT_REQUEST:
        words_[offset] = value;
        // The acknowledgement appears after a delay, so the firmware has to poll for it. Writing
        // the request without bit 0 does not take it back; a full reset does.
        if ((value & 1u) != 0) {
            complete(HANDSHAKE_DELAY_NS, [this] { words_[CORE_HALT_STATUS] |= CORE_HALT_ACK; });
        }
        break;
    case CORE_POWER_REQUEST:
        words_[offset] = value;
        if ((value & 1u) != 0) {
            complete(HANDSHAKE_DELAY_NS, [this] {
                // Refusals are counted down when the answer is due, not when the request is made.
                // With refusals_ at 1 the first request is answered with 2 and the next with 1.
                if (refusals_ > 0) {
                    --refusals_;
                    words_[CORE_POWER_ANSWER] = 2;
                } else {
                    words_[CORE_POWER_ANSWER] = 1;
                }
            });
        } else {
            // Withdrawing the request is answered as well: the answer returns to 0 after the same
            // delay.
            complete(HANDSHAKE_DELAY_NS, [this] { words_[CORE_POWER_ANSWER] = 0; });
        }
        break;
    default:
        words_[offset] = value;
        break;
    }
    // Also needed for plainly stored registers, because a write to a mask register can raise or
    // lower the line.
    update_line();
}

void CoreRegisterBlock::on_reset() {
    words_.clear();
    // Has to follow the clear, which removes the mask words; without it the masks would read 0 and
    // let their sources through.
    reset_masks();
    for (WindowGroup& group : windows_) {
        group.reset();
    }
    header_->reset();
    stream_->reset();
    pixel_->reset();
    downscaler_->reset();
    copy_->reset();
    preproc_->reset();
    stream_processor_->reset();
    search_->reset();
    cache_dma_->reset();
    for (int unit = 0; unit < 3; ++unit) {
        // Goes through set_unit_mode rather than clearing modes_ directly, so the window groups
        // are switched back along with the modes.
        set_unit_mode(static_cast<CoreUnit>(unit), 0);
    }
    raw_units_ = 0;
    raw_pixel_ = 0;
    watchdog_fired_ = 0;
    for (int unit = 0; unit < 3; ++unit) {
        // Advanced rather than zeroed: a callback scheduled before the reset would match again if
        // the numbering restarted.
        ++watchdog_generation_[unit];
        unit_resets_[unit] = 0;
    }
    core_resets_ = 0;
    refusals_ = 0;
}

} // namespace codecsim
