/*
 * Turns stores into the port space into StimulusWrite records for an optional sink. Single stores
 * arrive through on_write and bursts through write_burst, and both end in deliver, once per
 * transaction.
 */
#include "stimulus_space.h"

namespace codecsim {

StimulusSpace::StimulusSpace(Machine& machine)
    : LoggedDevice(machine, "stimulus-space", STIMULUS_SPACE_BASE, STIMULUS_PORTS * STIMULUS_PORT_BYTES) {}

uint32_t StimulusSpace::on_read(uint32_t /*offset*/) {
    return 0;
}

void StimulusSpace::on_write(uint32_t offset, uint32_t value) {
    // While a burst is being logged its words pass through here too and must not be delivered
    // singly.
    if (!logging_burst_) {
        deliver(offset, &value, 1);
    }
}

void StimulusSpace::write_burst(uint32_t offset, const uint32_t* words, uint32_t count) {
    // The write log keeps every word, as for single stores; the burst is delivered as one.
    logging_burst_ = true;
    for (uint32_t i = 0; i < count; ++i) {
        LoggedDevice::write(offset + 4 * i, words[i]);
    }
    logging_burst_ = false;
    deliver(offset, words, count);
}

void StimulusSpace::deliver(uint32_t offset, const uint32_t* words, uint32_t count) {
    // Transactions count even when no sink is set.
    ++transactions_;
    if (!sink_) {
        return;
    }
    // Offset 0x1A0 becomes port 6145, offset 0xA0.
    StimulusWrite write{
        STIMULUS_FIRST_PORT + offset / STIMULUS_PORT_BYTES, offset % STIMULUS_PORT_BYTES, {}, count};
    // The record holds four words; count still gives the full length.
    for (uint32_t i = 0; i < count && i < 4; ++i) {
        write.words[i] = words[i];
    }
    sink_(write);
}

} // namespace codecsim
