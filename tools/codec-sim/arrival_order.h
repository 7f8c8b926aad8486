// codec-sim prints what the host received from every source it watches (the packets of the message and
// debug queues, and whatever capture device joins them) as one list in arrival order. Each source adds
// its lines with the stamps of the records they show; take() returns them merged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arrival_stamp.h"

namespace codecsimtool {

class ArrivalOrder {
public:
    void add(const codecsim::ArrivalStamp& stamp, std::string line);
    // The lines added since the last call, in arrival order; lines of equal stamps in the order added.
    std::vector<std::string> take();

private:
    std::vector<std::pair<codecsim::ArrivalStamp, std::string>> lines_;
};

} // namespace codecsimtool
