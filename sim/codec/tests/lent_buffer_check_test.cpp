// The VPx engines' window checks against the buffers the host lent: the kind of buffer each window may
// lie in, the end rounded up to 256 bytes, a use limited to the first bytes of its buffer, and windows a
// run must have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_buffer_region.h"
#include "lent_buffer_check.h"
#include "machine.h"

namespace {

using codecsim::HostBufferRegion;
using codecsim::Window;

TEST(LentBufferCheck, WindowsMustStayInABufferOfTheirKind) {
    codecsim::Machine machine;
    HostBufferRegion region(machine);
    const uint32_t input = region.allocate("input", 1000); // ends at 1,024 rounded up
    const uint32_t persist = region.allocate("persist1", 0x10000);
    const codecsim::LentBufferFinder finder = [&region](uint32_t address, uint64_t bytes) {
        return region.find(address, bytes);
    };
    struct Case {
        const char* what;
        std::vector<Window> windows;
        size_t violations;
    };
    const std::vector<Case> cases = {
        {"inside", {{0x1061, input, 0x400}, {0x31, persist, 0xF00}}, 0},
        {"past the input's end rounded up", {{0x1061, input, 0x500}, {0x31, persist, 0xF00}}, 1},
        {"input in the persist buffer", {{0x1061, persist, 0x400}, {0x31, persist, 0xF00}}, 1},
        {"probabilities past the first 0x1000 bytes",
         {{0x1061, input, 0x400}, {0x31, persist + 0xF00, 0xF00}},
         1},
        {"no input window", {{0x31, persist, 0xF00}}, 1},
        {"the optional bins absent",
         {{0x1061, input, 0x400}, {0x31, persist, 0xF00}, {0x61, 0, 0xFFFFFF01}},
         0},
        {"the optional bins outside the bin buffer",
         {{0x1061, input, 0x400}, {0x31, persist, 0xF00}, {0x61, persist, 0x100}},
         1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> violations;
        codecsim::CheckLentWindows(
            finder, "SDE", c.windows,
            {{0x1061, {"input"}}, {0x31, {"persist1"}, 0x1000}, {0x61, {"scratch"}, UINT64_MAX, false}},
            &violations);
        EXPECT_EQ(violations.size(), c.violations) << c.what;
    }
}

} // namespace
