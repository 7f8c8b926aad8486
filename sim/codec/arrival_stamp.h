// Where a record stands in the order in which the host received it. Everything the host learns of the
// firmware (packets of its queues, later records of capture devices) is stamped when it is revealed: the
// virtual time and a sequence number that the machine hands out, unique over all sources. Records of
// several sources merge in arrival order by sorting on their stamps.
#pragma once

#include <compare>
#include <cstdint>

namespace codecsim {

struct ArrivalStamp {
    uint64_t time = 0;     // virtual time of the event that revealed the record
    uint64_t sequence = 0; // order among records revealed at the same time
    auto operator<=>(const ArrivalStamp&) const = default;
};

} // namespace codecsim
