/*
 * Takes the rules one by one, looks up the window with the rule's id and appends at most one text
 * per rule, either for a missing required window or for one that breaks its bounds or kind.
 * Windows that no rule names are not reported, and texts already in the list stay.
 */
#include "lent_buffer_check.h"

#include <cstdio>

namespace codecsim {

namespace {

bool Inside(const LentBufferFinder& finder, const Window& window, const LentWindowRule& rule) {
    // Only the first byte is looked up, because the window may end in the rounding slack past the
    // buffer's size.
    const std::optional<HostBufferRegion::Buffer> buffer = finder(window.base, 1);
    if (!buffer) {
        return false;
    }
    const uint64_t end = uint64_t{window.base} + window.size;
    // A buffer at 0x10000 of 0x1234 bytes ends at 0x11300 here.
    const uint64_t bufferEnd =
        uint64_t{buffer->address} + ((uint64_t{buffer->size} + 0xFF) & ~uint64_t{0xFF});
    if (end > bufferEnd || end - buffer->address > rule.limit) {
        return false;
    }
    for (const char* kind : rule.kinds) {
        if (buffer->kind == kind) {
            return true;
        }
    }
    return false;
}

} // namespace

void CheckLentWindows(const LentBufferFinder& finder, const std::string& unit,
                      const std::vector<Window>& windows, std::initializer_list<LentWindowRule> rules,
                      std::vector<std::string>* violations) {
    char text[128];
    for (const LentWindowRule& rule : rules) {
        const Window* found = nullptr;
        for (const Window& window : windows) {
            if (window.id == rule.id && !window.absent()) {
                // If an id occurs twice, the last present window is the one checked.
                found = &window;
            }
        }
        if (found == nullptr) {
            if (rule.required) {
                std::snprintf(text, sizeof text, "%s VPx run without window 0x%x", unit.c_str(), rule.id);
                violations->push_back(text);
            }
            continue;
        }
        if (!Inside(finder, *found, rule)) {
            std::snprintf(text, sizeof text, "%s VPx window 0x%x (0x%x, 0x%x bytes) leaves its buffer",
                          unit.c_str(), rule.id, found->base, found->size);
            violations->push_back(text);
        }
    }
}

} // namespace codecsim
