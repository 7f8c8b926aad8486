// The register block of one video core (0xE0000000 + core x 0x8000), as far as the core controller and
// the unit start and done operations use it. Every other offset is a plain word that keeps what was
// written.
//
// Interrupts: the summary word (0x000) has bit 0x1 while status word 0x400 is non-zero, 0x10 while 0x1000
// is and 0x100 while 0x34 is; the core's interrupt line (31 for core 0, 30 for core 1) is raised exactly
// while the summary is non-zero. The status words are made of the units' own interrupt sources:
//   0x400  bit 0 copy engine (0x878, cleared through 0x87C), bit 1 stream engine (0xDE0, 0xDE4)
//   0x1000 bit 0 encoder pixel event (0x1568, 0x156C), bit 3 pixel engine (0x2038, 0x203C),
//          bit 4 post-processing (0x28A0, 0x28A4)
//   0x34   bit 0 copy-engine watchdog, bit 1 pixel-engine watchdog, bit 2 stream-engine watchdog; writing
//          those bits to 0x3C clears them
// Tests may also raise any status bit directly (raise_status); writing the bit to the status word clears it.
// Masks (all ones after a reset: everything masked): a unit's source bit reaches 0x400 or 0x1000 only where
// its mask bit is clear: 0x880 for 0x878, 0xDE8 for 0xDE0, 0x2034 for 0x2038, 0x28A8 for 0x28A0, 0x1570
// for 0x1568; then 0x1004 masks the bits of 0x1000 (bit 0 the encoder event, 3 the pixel engine, 4 the
// post-processing unit).
//
// Offset ranges are routed to the models of the core, each in its own file with its own write log and
// faults: the buffer windows (buffer_windows.h), the header engine 0x800-0x877 (header_engine.h), the
// stream engine (stream_engine.h), the pixel engine (pixel_engine.h), the downscaler (downscaler.h), the
// system-cache words and descriptor ports (system_cache_dma.h). A unit whose mode word in the power and
// reset block is 1 (set_unit_mode) is in encode mode: its offsets go to the encoder's models instead,
// the copy engine (copy_engine.h) for the header engine's, the pre-processing and search unit
// (preproc_search_unit.h) for the pixel engine's and the downscaler's, the stream processor
// (stream_processor.h) for the stream engine's; its window group then takes empty and unbounded windows.
// 0x410 resets units: 1 the header engine, 2 the stream engine. The unit resets of the power and reset block
// reset the units' models too (and clear their descriptor tables). Engine runs and violations of the hardware
// interface are kept here, across resets, in the order they happened.
//
// Unit watchdogs: a non-zero value written to 0x14 (copy engine), 0x18 (pixel engine) or 0x1C (stream
// engine) fires after value x UNIT_WATCHDOG_TICK_NS unless 0 is written first.
//
// Power-down handshake: 1 written to 0x3BDC halts the core's bus traffic, acknowledged by bit 22 of 0x50;
// 1 written to 0x40 asks for the power-down, answered in 0x44 with 1 (granted) or 2 (refused: the
// firmware retries); 0 written to 0x40 clears the answer. The halt and the answers take HANDSHAKE_DELAY_NS
// (plus any injected delay) and never come when the device hangs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffer_windows.h"
#include "copy_engine.h"
#include "downscaler.h"
#include "encoder_unit_jobs.h"
#include "engine_run.h"
#include "header_engine.h"
#include "logged_device.h"
#include "pixel_engine.h"
#include "preproc_search_unit.h"
#include "stream_engine.h"
#include "stream_processor.h"
#include "system_cache_dma.h"

namespace codecsim {

inline constexpr uint32_t CORE_BLOCK_BASE = 0xE0000000u;
inline constexpr uint32_t CORE_BLOCK_STRIDE = 0x8000u;
inline constexpr uint32_t CORE0_INTERRUPT_LINE = 31;

inline constexpr uint32_t CORE_SUMMARY = 0x000;
inline constexpr uint32_t CORE_STATUS_UNITS = 0x400;
inline constexpr uint32_t CORE_STATUS_PIXEL = 0x1000;
inline constexpr uint32_t CORE_STATUS_WATCHDOG = 0x34;
inline constexpr uint32_t CORE_WATCHDOG_CLEAR = 0x3C;
inline constexpr uint32_t CORE_CCE_WATCHDOG = 0x14;
inline constexpr uint32_t CORE_VPP_WATCHDOG = 0x18;
inline constexpr uint32_t CORE_SDE_WATCHDOG = 0x1C;
inline constexpr uint32_t CORE_HALT_REQUEST = 0x3BDC;
inline constexpr uint32_t CORE_HALT_STATUS = 0x50;
inline constexpr uint32_t CORE_HALT_ACK = 1u << 22;
inline constexpr uint32_t CORE_POWER_REQUEST = 0x40;
inline constexpr uint32_t CORE_POWER_ANSWER = 0x44;

// Reset-register bits of each unit (a unit is reset when the mask has all of its bits).
inline constexpr uint32_t CORE_RESET_CCE = 0xC20;
inline constexpr uint32_t CORE_RESET_VPP = 0x7FFC090;
inline constexpr uint32_t CORE_RESET_SDE = 0x3040;
inline constexpr uint32_t CORE_RESET_ALL = 0x7FFFFFB;

enum class CoreUnit { Cce = 0, Vpp = 1, Sde = 2 };

class CoreRegisterBlock : public LoggedDevice {
public:
    static constexpr uint64_t UNIT_WATCHDOG_TICK_NS = 10;
    static constexpr uint64_t HANDSHAKE_DELAY_NS = 200;

    CoreRegisterBlock(Machine& machine, uint32_t core);
    ~CoreRegisterBlock() override;

    uint32_t core() const { return core_; }
    uint32_t line() const { return CORE0_INTERRUPT_LINE - core_; }

    // Interrupt sources.
    void complete_cce(uint32_t bits = 0x10) { set_source(0x878, bits); }
    void complete_sde(uint32_t bits = 0x1) { set_source(0xDE0, bits); }
    void complete_vpp() { set_source(0x2038, 1); }
    void complete_post_processing() { set_source(0x28A0, 1); }
    void pixel_event() { set_source(0x1568, 1); }
    void raise_status(uint32_t statusOffset, uint32_t bits);
    void fire_unit_watchdog(CoreUnit unit);

    // State for checks.
    uint32_t summary() const;
    uint32_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint32_t value) { words_[offset] = value; }
    uint32_t unit_watchdog(CoreUnit unit) const;
    uint32_t unit_resets(CoreUnit unit) const { return unit_resets_[static_cast<int>(unit)]; }
    uint32_t core_resets() const { return core_resets_; }
    bool bus_halted() const { return (word(CORE_HALT_STATUS) & CORE_HALT_ACK) != 0; }

    // Applies a reset mask from the power and reset block.
    void reset_units(uint32_t mask);

    // Fault injection: the next count power-down requests are refused.
    void refuse_power_downs(uint32_t count) { refusals_ = count; }

    // The models of the core.
    WindowGroup& windows(WindowGroupId group) { return windows_[static_cast<int>(group)]; }
    HeaderEngine& header_engine() { return *header_; }
    StreamEngine& stream_engine() { return *stream_; }
    PixelEngine& pixel_engine() { return *pixel_; }
    Downscaler& downscaler() { return *downscaler_; }
    CopyEngine& copy_engine() { return *copy_; }
    PreprocUnit& preproc_unit() { return *preproc_; }
    SearchUnit& search_unit() { return *search_; }
    StreamProcessor& stream_processor() { return *stream_processor_; }

    // Decode (0) or encode (1) mode of a unit, from the power and reset block.
    void set_unit_mode(CoreUnit unit, uint32_t mode);
    bool encoding(CoreUnit unit) const { return modes_[static_cast<int>(unit)] == 1; }
    SystemCacheDma& cache_dma() { return *cache_dma_; }

    // Engine runs and violations, in order.
    const std::vector<EngineRun>& runs() const { return runs_; }
    const std::vector<HardwareViolation>& violations() const { return violations_; }
    void add_violation(const std::string& text);
    void clear_runs();
    // The jobs the encoder units finished (encoder_unit_jobs.h), in order; cleared with the runs.
    const std::vector<EncoderUnitJob>& encoder_jobs() const { return encoder_jobs_; }
    void log_encoder_job(EncoderUnitJob job);

    // The owner's checks: windows against the host's buffers, system-cache ids against its grants, and
    // whether the core is powered (the power and reset block).
    void set_window_checker(WindowChecker checker);
    void set_grant_check(std::function<bool(uint32_t id)> granted);
    void set_power_query(std::function<bool()> powered) { powered_ = std::move(powered); }
    bool powered() const { return !powered_ || powered_(); }

    // Used by the models.
    void raise_source(uint32_t offset, uint32_t bits) { set_source(offset, bits); }
    void raise_cce(uint32_t bits) { set_source(0x878, bits); }
    void snapshot(EngineRun& run, WindowGroupId group);
    std::size_t add_run(EngineRun run);
    std::vector<EngineRun>& runs_mutable() { return runs_; }

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override;

private:
    void set_source(uint32_t offset, uint32_t bits);
    uint32_t status(uint32_t statusOffset) const;
    void arm_unit_watchdog(CoreUnit unit, uint32_t value);
    void update_line();

    void reset_masks();
    EngineUnit* unit_owning(uint32_t offset);

    uint32_t core_;
    std::map<uint32_t, uint32_t> words_;
    WindowGroup windows_[3] = {WindowGroup(WindowGroupId::Reader), WindowGroup(WindowGroupId::Stream),
                               WindowGroup(WindowGroupId::Pixel)};
    std::unique_ptr<HeaderEngine> header_;
    std::unique_ptr<StreamEngine> stream_;
    std::unique_ptr<PixelEngine> pixel_;
    std::unique_ptr<Downscaler> downscaler_;
    std::unique_ptr<SystemCacheDma> cache_dma_;
    std::unique_ptr<CopyEngine> copy_;
    std::unique_ptr<PreprocUnit> preproc_;
    std::unique_ptr<StreamProcessor> stream_processor_;
    std::unique_ptr<SearchUnit> search_;
    uint32_t modes_[3] = {};
    std::vector<EngineRun> runs_;
    std::vector<HardwareViolation> violations_;
    std::vector<EncoderUnitJob> encoder_jobs_;
    std::function<bool()> powered_;
    uint32_t raw_units_ = 0;
    uint32_t raw_pixel_ = 0;
    uint32_t watchdog_fired_ = 0;
    uint64_t watchdog_generation_[3] = {};
    uint32_t unit_resets_[3] = {};
    uint32_t core_resets_ = 0;
    uint32_t refusals_ = 0;
};

} // namespace codecsim
