/*
 * Backs the register window with a sparse word map in which a missing word reads as 0. A firmware
 * read takes a forced value first, then the special registers, then the stored word; the host's
 * get() sees neither forced values nor error bits.
 */
#include "wrapper_registers.h"

namespace codecsim {

uint32_t WrapperRegisters::get(uint32_t offset) const {
    auto it = words_.find(offset & ~3u);
    return it == words_.end() ? 0 : it->second;
}

uint32_t WrapperRegisters::on_read(uint32_t offset) {
    offset &= ~3u;
    if (auto forced = forced_.find(offset); forced != forced_.end()) {
        return forced->second;
    }
    if (offset == WRAPPER_HOST_INTERRUPT) {
        return 0; // write-only trigger
    }
    if (offset == WRAPPER_FW_STATUS) {
        return get(offset) | error_bits();
    }
    return get(offset);
}

void WrapperRegisters::on_write(uint32_t offset, uint32_t value) {
    offset &= ~3u;
    if (offset == WRAPPER_HOST_INTERRUPT) {
        // Only bit 0 triggers: a write of 3 counts one interrupt, a write of 2 none.
        if ((value & 1) != 0 && !drop_host_interrupts_) {
            host_interrupts_++;
            if (host_interrupt_handler_) {
                host_interrupt_handler_();
            }
        }
        return;
    }
    words_[offset] = value;
}

bool WrapperRegisters::host_owned(uint32_t offset) {
    switch (offset) {
    case WRAPPER_RELEASE:
    case WRAPPER_QUEUES_READY:
    case WRAPPER_QUEUE_TABLE:
    case WRAPPER_SFR_ADDRESS:
    case WRAPPER_DRIVER_CONFIG:
    case WRAPPER_UNCACHED_START:
    case WRAPPER_UNCACHED_SIZE:
        return true;
    default:
        return false;
    }
}

void WrapperRegisters::on_reset() {
    // Forced values, the interrupt count and the drop flag outlive the reset.
    std::erase_if(words_, [](const auto& entry) { return !host_owned(entry.first); });
}

} // namespace codecsim
