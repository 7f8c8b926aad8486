// The host's output buffers of a host-parsed session as indices: a picture takes the lowest free one when
// it is decoded and gives it back when it is neither a reference nor waiting for display.
#pragma once

#include <cstdint>
#include <vector>

namespace codecsim {

class HostOutputBuffers {
public:
    uint8_t take() {
        for (size_t i = 0; i < busy_.size(); ++i) {
            if (!busy_[i]) {
                busy_[i] = true;
                return static_cast<uint8_t>(i);
            }
        }
        busy_.push_back(true);
        return static_cast<uint8_t>(busy_.size() - 1);
    }
    void give(uint8_t index) {
        if (index < busy_.size()) {
            busy_[index] = false;
        }
    }
    // How many buffers the pictures needed at most.
    uint32_t count() const { return static_cast<uint32_t>(busy_.size()); }

private:
    std::vector<bool> busy_;
};

} // namespace codecsim
