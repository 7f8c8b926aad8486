// Checks of an engine's windows against the buffers the host lent, by the buffer's kind: a window must
// lie in one buffer of the kinds its use allows ("input", "output", "output2", "scratch" for the bin
// buffer, "scratch1", "persist1", ...), ending at most at that buffer's end rounded up to 256 bytes, and,
// where a use is limited to the first bytes of its buffer, inside them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "buffer_windows.h"
#include "host_buffer_region.h"

namespace codecsim {

// The lent buffer that holds a range, or nothing.
using LentBufferFinder = std::function<std::optional<HostBufferRegion::Buffer>(uint32_t, uint64_t)>;

struct LentWindowRule {
    uint32_t id;
    std::initializer_list<const char*> kinds;
    uint64_t limit = UINT64_MAX; // bytes from the buffer's start the window may reach
    bool required = true;        // a run without the window is a violation
};

// The violation texts of a run's windows against the rules ("UNIT window 0xID ... leaves its buffer",
// "UNIT run without window 0xID"); absent windows count as missing.
void CheckLentWindows(const LentBufferFinder& finder, const std::string& unit,
                      const std::vector<Window>& windows, std::initializer_list<LentWindowRule> rules,
                      std::vector<std::string>* violations);

} // namespace codecsim
