// What a walker read from a stream through the header engine: per unit, the elements it read one by
// one (name, value, RBSP bit position) and the structures the engine parsed as a whole (list
// modification, reference marking, weight table, scaling lists) with what the engine returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codecstreams {

struct WalkItem {
    enum class Kind { Element, ListModification, Marking, Weights, ScalingLists };
    Kind kind = Kind::Element;
    std::string name; // element name as the trace prints it (structures: the first element's name)
    int64_t value = 0;
    uint32_t position = 0;
    std::vector<uint32_t> words; // operations, the four weight words, or the presence mask
    // Weights: six int16 per reference and list; lists[0..1] the reference counts; chroma present.
    std::vector<int16_t> table;
    uint32_t counts[2] = {};
    bool chroma = false;
    // Scaling lists: the list bytes as the engine wrote them (16 or 64 per list, in list order).
    std::vector<uint8_t> lists;
    uint32_t listCount = 0;
};

inline WalkItem MakeItem(WalkItem::Kind kind, const std::string& name, int64_t value, uint32_t position) {
    WalkItem item;
    item.kind = kind;
    item.name = name;
    item.value = value;
    item.position = position;
    return item;
}

struct WalkedUnit {
    uint32_t nalType = 0;
    std::vector<WalkItem> items;
    bool parsed = false;  // the walker read the unit's header (not only its type)
    bool partial = false; // it stopped part way: the trace's further elements are not compared
};

} // namespace codecstreams
