/*
 * Models the register protocol that declares buffer windows. write collects the four values of a
 * declaration and acts when the size arrives: it either latches a window by its id or reports
 * interleaved writes, then begins a new collection. problems_of judges a window against the memory
 * check and the owner's checker; write calls it on latching, and it can be asked again later
 * because it changes nothing.
 */
#include "buffer_windows.h"

#include <cstdio>

namespace codecsim {

const char* to_string(WindowGroupId group) {
    switch (group) {
    case WindowGroupId::Reader:
        return "reader";
    case WindowGroupId::Stream:
        return "VSP";
    case WindowGroupId::Pixel:
        return "VPP";
    }
    return "?";
}

WindowGroup::Registers WindowGroup::registers_of(WindowGroupId group) {
    switch (group) {
    case WindowGroupId::Reader:
        return {0x3A64, 0x3A60, 0x3AE4, 0x3AE0};
    case WindowGroupId::Stream:
        return {0x3A5C, 0x3A58, 0x3ADC, 0x3AD8};
    case WindowGroupId::Pixel:
        return {0x3A54, 0x3A50, 0x3AD4, 0x3AD0};
    }
    return {};
}

bool WindowGroup::claims(uint32_t offset) const {
    return offset == registers_.id || offset == registers_.base || offset == registers_.secondId ||
           offset == registers_.size;
}

uint32_t WindowGroup::read(uint32_t offset) const {
    // The order id, base, second id, size is also the index order of values_ and written_, here
    // and in write.
    const uint32_t offsets[4] = {registers_.id, registers_.base, registers_.secondId, registers_.size};
    for (int i = 0; i < 4; ++i) {
        if (offsets[i] == offset) {
            return values_[i];
        }
    }
    return 0;
}

std::optional<Window> WindowGroup::find(uint32_t id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? std::nullopt : std::optional<Window>(it->second);
}

std::vector<std::string> WindowGroup::problems_of(const Window& window) const {
    std::vector<std::string> problems;
    if (window.absent()) {
        return problems;
    }
    char text[160];
    // A missing memory check accepts the range, but a size of 0 is refused regardless. The owner's
    // checker is consulted only for windows that pass this test.
    if (window.size == 0 || (backed_ && !backed_(window.base, window.size))) {
        std::snprintf(text, sizeof text, "%s window 0x%x [0x%08x, +0x%x) is outside backed memory",
                      to_string(group_), window.id, window.base, window.size);
        problems.emplace_back(text);
        return problems;
    }
    if (checker_) {
        if (auto refused = checker_(window)) {
            std::snprintf(text, sizeof text, "%s window 0x%x [0x%08x, +0x%x): %s", to_string(group_),
                          window.id, window.base, window.size, refused->c_str());
            problems.emplace_back(text);
        }
    }
    return problems;
}

bool WindowGroup::write(uint32_t offset, uint32_t value, std::vector<std::string>& problems) {
    const uint32_t offsets[4] = {registers_.id, registers_.base, registers_.secondId, registers_.size};
    int index = -1;
    for (int i = 0; i < 4; ++i) {
        if (offsets[i] == offset) {
            index = i;
        }
    }
    if (index < 0) {
        return false;
    }
    values_[index] = value;
    written_[index] = true;
    if (offset != registers_.size) {
        return true;
    }
    // The size needs no test, since its write is what led here. Writing id 2, base 0x1000, id 2,
    // size 0x100 latches {2, 0x1000, 0x100}; a second id of 3 latches nothing.
    const bool complete = written_[0] && written_[1] && written_[2];
    if (!complete || values_[0] != values_[2]) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s window writes interleaved: id 0x%x, second id 0x%x%s; nothing latched",
                      to_string(group_), values_[0], values_[2], complete ? "" : " (a register not written)");
        problems.emplace_back(text);
    } else {
        const Window window{values_[0], values_[1], values_[3]};
        // The window is stored before it is judged, so one with problems still replaces an earlier
        // window of the same id and becomes the last one.
        windows_[window.id] = window;
        last_ = window;
        for (std::string& problem : problems_of(window)) {
            problems.push_back(std::move(problem));
        }
    }
    // Cleared after a failed latch too, so the next window needs its ids and base written afresh.
    // The values stay and can still be read back.
    for (bool& written : written_) {
        written = false;
    }
    return true;
}

// Drops the register values and the windows; the memory check and the checker stay installed.
void WindowGroup::reset() {
    for (int i = 0; i < 4; ++i) {
        values_[i] = 0;
        written_[i] = false;
    }
    windows_.clear();
    last_.reset();
}

} // namespace codecsim
