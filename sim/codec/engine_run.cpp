/*
 * Renders engine runs and interface violations as log lines, and looks up what a run's registers
 * held at its start.
 */
#include "engine_run.h"

#include <cstdio>

namespace codecsim {

std::string EngineRun::line() const {
    char done_text[32];
    switch (end) {
    case End::Done:
        std::snprintf(done_text, sizeof done_text, "%llu", static_cast<unsigned long long>(done));
        break;
    case End::Watchdog:
        std::snprintf(done_text, sizeof done_text, "watchdog");
        break;
    case End::Cancelled:
        std::snprintf(done_text, sizeof done_text, "cancelled");
        break;
    case End::Hang:
    case End::Running:
        std::snprintf(done_text, sizeof done_text, "hang");
        break;
    }
    char text[128];
    std::snprintf(text, sizeof text, "hw core%u %s start=%llu done=%s value=0x%x", core, unit.c_str(),
                  static_cast<unsigned long long>(start), done_text, value);
    return text;
}

uint32_t EngineRun::reg(uint32_t offset, uint32_t fallback) const {
    uint32_t value = fallback;
    // Writes are kept in order, so the scan goes through to the end and a later write replaces an
    // earlier one: 1 and then 2 to the same offset gives 2.
    for (const auto& [written, word] : registers) {
        if (written == offset) {
            value = word;
        }
    }
    return value;
}

std::string HardwareViolation::line() const {
    char text[64];
    std::snprintf(text, sizeof text, "violation core%u at %llu: ", core,
                  static_cast<unsigned long long>(time));
    // The local buffer hides the member of the same name, hence the explicit this.
    return text + this->text;
}

} // namespace codecsim
