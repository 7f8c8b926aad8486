// The buffer windows of a video core: numbered windows through which the engines reach memory, each
// declared with four register writes {id, base, id again, size}. Three register groups:
//   groups reader (header engine)  0x3A64 id, 0x3A60 base, 0x3AE4 id, 0x3AE0 size
//   stream engine (VSP)            0x3A5C id, 0x3A58 base, 0x3ADC id, 0x3AD8 size
//   pixel engine (VPP)             0x3A54 id, 0x3A50 base, 0x3AD4 id, 0x3AD0 size
// A window latches when its size is written: both id registers must have been written since the last
// latch and hold the same id, else the writes interleaved with another window's and nothing latches (a
// violation). Base 0 with size 0xFFFFFF01 declares the window absent; any other window must lie in
// backed memory, and the owner's checker (the host peer: inside a buffer it gave) may refuse it too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace codecsim {

inline constexpr uint32_t WINDOW_ABSENT_SIZE = 0xFFFFFF01u;

enum class WindowGroupId { Reader = 0, Stream = 1, Pixel = 2 };
const char* to_string(WindowGroupId group);

struct Window {
    uint32_t id = 0;
    uint32_t base = 0;
    uint32_t size = 0;
    bool absent() const { return base == 0 && size == WINDOW_ABSENT_SIZE; }
    bool operator==(const Window&) const = default;
};

// A check of a window's memory: the reason it is refused, or nothing.
using WindowChecker = std::function<std::optional<std::string>(const Window&)>;

class WindowGroup {
public:
    struct Registers {
        uint32_t id;
        uint32_t base;
        uint32_t secondId;
        uint32_t size;
    };
    static Registers registers_of(WindowGroupId group);

    explicit WindowGroup(WindowGroupId group) : group_(group), registers_(registers_of(group)) {}

    // True when the offset is one of the group's four registers; the write is then taken. A latch that
    // fails or a window outside memory adds the reason to problems.
    bool write(uint32_t offset, uint32_t value, std::vector<std::string>& problems);
    bool claims(uint32_t offset) const;
    uint32_t read(uint32_t offset) const;
    void reset();

    WindowGroupId group() const { return group_; }
    // The latched windows by id, and the one latched last (the header engine reads through it).
    const std::map<uint32_t, Window>& windows() const { return windows_; }
    std::optional<Window> last() const { return last_; }
    std::optional<Window> find(uint32_t id) const;
    void set_memory_check(std::function<bool(uint32_t base, uint64_t size)> backed) {
        backed_ = std::move(backed);
    }
    void set_checker(WindowChecker checker) { checker_ = std::move(checker); }
    // Problems of a latched window (memory and the owner's checker); empty when it is fine.
    std::vector<std::string> problems_of(const Window& window) const;

private:
    WindowGroupId group_;
    Registers registers_;
    uint32_t values_[4] = {};
    bool written_[4] = {};
    std::map<uint32_t, Window> windows_;
    std::optional<Window> last_;
    std::function<bool(uint32_t, uint64_t)> backed_;
    WindowChecker checker_;
};

} // namespace codecsim
