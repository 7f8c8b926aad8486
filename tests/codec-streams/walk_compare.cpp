/*
 * Checks what a walker read through the header engine against ffmpeg's trace of the same stream,
 * and reports differences as lines of text. The walker runs on a fresh simulated machine; its
 * units are then paired in order with trace units of the same type. Within a pair, one cursor
 * moves through the trace's elements, and structures the engine parsed as a whole are rebuilt from
 * those elements before they are compared. A unit's comparison ends at its first difference, since
 * the two sides may be out of step after it.
 */
#include "walk_compare.h"

#include <regex>

#include "core_register_block.h"
#include "engine_driver.h"
#include "machine.h"
#include "stream_cache.h"
#include <sstream>

namespace codecstreams {

namespace {

// Closing and alignment bits that the trace may still list after the walker's last item. Other
// names left over there count as a difference.
bool Trailing(const std::string& name) {
    return name == "rbsp_stop_one_bit" || name == "rbsp_alignment_zero_bit" ||
           name == "cabac_alignment_one_bit" || name == "alignment_bit_equal_to_one" ||
           name == "alignment_bit_equal_to_zero";
}

// Compares one walked unit with one trace unit and adds at most one problem. The units and the
// problem list are held by reference, so they must outlive the comparer.
class UnitComparer {
public:
    UnitComparer(const WalkedUnit& walked, const TraceUnit& trace, std::size_t index,
                 std::vector<std::string>& out)
        : walked_(walked), trace_(trace), index_(index), out_(out) {}

    void Run() {
        for (const WalkItem& item : walked_.items) {
            if (!Item(item)) {
                return;
            }
        }
        // A walker that stopped part way leaves trace elements behind by design, so the check for
        // leftovers applies only to units read to their end.
        if (walked_.partial) {
            return;
        }
        for (; cursor_ < trace_.elements.size(); ++cursor_) {
            if (!Trailing(trace_.elements[cursor_].name)) {
                Problem("the trace has " + trace_.elements[cursor_].name + " at " +
                        std::to_string(trace_.elements[cursor_].position) +
                        " after the walker's last element");
                return;
            }
        }
    }

private:
    void Problem(const std::string& text) {
        std::ostringstream line;
        line << "unit " << index_ << " (type " << walked_.nalType << "): " << text;
        out_.push_back(line.str());
    }
    const TraceElement* Next() {
        return cursor_ < trace_.elements.size() ? &trace_.elements[cursor_] : nullptr;
    }
    const TraceElement* Take() {
        const TraceElement* element = Next();
        if (element != nullptr) {
            ++cursor_;
        }
        return element;
    }

    // Checks name and bit position but consumes nothing, so the handler for each kind takes the
    // first element itself. After a true result that first Take() cannot return null.
    bool Head(const WalkItem& item) {
        const TraceElement* element = Next();
        if (element == nullptr) {
            Problem("the trace ends before " + item.name);
            return false;
        }
        if (element->name != item.name || element->position != item.position) {
            Problem("walker " + item.name + " at " + std::to_string(item.position) + ", trace " +
                    element->name + " at " + std::to_string(element->position));
            return false;
        }
        return true;
    }

    bool Item(const WalkItem& item) {
        if (!Head(item)) {
            return false;
        }
        switch (item.kind) {
        case WalkItem::Kind::Element: {
            const TraceElement* element = Take();
            if (element->value != item.value) {
                Problem(item.name + " at " + std::to_string(item.position) + ": walker " +
                        std::to_string(item.value) + ", trace " + std::to_string(element->value));
                return false;
            }
            return true;
        }
        // For the structures, the item's name is that of their first element, which Head has
        // matched. The last argument is the code that ends the list, and it also tells Operations
        // which of the two structures it is reading.
        case WalkItem::Kind::ListModification:
            return Operations(item, "modification_of_pic_nums_idc", 3);
        case WalkItem::Kind::Marking:
            return Operations(item, "memory_management_control_operation", 0);
        case WalkItem::Kind::Weights:
            return Weights(item);
        case WalkItem::Kind::ScalingLists:
            return Scaling(item);
        }
        return false;
    }

    // A flag, then operations of (code, values...) up to the end code; compared with the engine's words.
    bool Operations(const WalkItem& item, const std::string& codeName, uint32_t endCode) {
        std::vector<std::vector<int64_t>> expected;
        const int64_t flag = Take()->value;
        if (flag != 0) {
            // Each code opens a group and the elements after it join that group. Codes and values
            // 0, 4, 2, 1, 3 with end code 3 become {0, 4} and {2, 1}.
            while (const TraceElement* element = Take()) {
                if (element->name != codeName) {
                    expected.back().push_back(element->value);
                    continue;
                }
                if (element->value == endCode) {
                    break;
                }
                expected.push_back({element->value});
            }
        }
        std::vector<std::vector<int64_t>> engine;
        // Bit 31 of a word marks a failure and bit 30 the end of the list. Otherwise bits 26 to 28
        // hold the code and the low 26 bits the value: 0x08000005 is code 2 with value 5.
        for (uint32_t word : item.words) {
            if ((word & 0x80000000u) != 0) {
                Problem(item.name + ": the engine failed the structure (word 0x" + std::to_string(word) +
                        ")");
                return false;
            }
            if ((word & 0x40000000u) != 0) {
                break;
            }
            const int64_t code = (word >> 26) & 7u;
            const int64_t value = word & 0x3FFFFFFu;
            // Marking operation 3 has two values, which arrive in two words. While its group holds
            // only the code and the first value, the next word supplies the second and its own
            // code bits are ignored.
            if (!engine.empty() && endCode == 0 && engine.back()[0] == 3 && engine.back().size() == 2) {
                engine.back().push_back(value); // long_term_frame_idx of operation 3
                continue;
            }
            engine.push_back({code});
            // Marking codes 5 and 7 are kept without a value, so that their groups equal a trace
            // that lists the code alone.
            if (!(endCode == 0 && (code == 5 || code == 7))) {
                engine.back().push_back(value);
            }
        }
        if (engine != expected) {
            Problem(item.name + ": the engine's operations differ from the trace's (" +
                    std::to_string(engine.size()) + " against " + std::to_string(expected.size()) + ")");
            return false;
        }
        return true;
    }

    bool Weights(const WalkItem& item) {
        static const std::regex kWeight(R"(^(luma|chroma)_(weight|offset)_l([01])\[(\d+)\](?:\[(\d+)\])?$)");
        const int64_t lumaDenom = Take()->value;
        int64_t chromaDenom = 0;
        if (item.chroma && Next() != nullptr && Next()->name == "chroma_log2_weight_denom") {
            chromaDenom = Take()->value;
        }
        // Each reference starts with the weights that apply when the trace sends none: 1 shifted
        // by the denominator, with offset 0. A luma denominator of 5 gives 32, 0. The elements
        // read below overwrite these defaults.
        std::vector<int16_t> expected;
        for (uint32_t list = 0; list < 2; ++list) {
            for (uint32_t i = 0; i < item.counts[list]; ++i) {
                const int16_t luma = static_cast<int16_t>(1 << lumaDenom);
                const int16_t chroma = static_cast<int16_t>(1 << chromaDenom);
                expected.insert(expected.end(), {luma, 0, chroma, 0, chroma, 0});
            }
        }
        while (const TraceElement* element = Next()) {
            std::smatch match;
            if (element->name.find("_weight_l") == std::string::npos &&
                element->name.find("_offset_l") == std::string::npos) {
                // The first element that is no weight, offset or flag belongs to whatever follows
                // the table, so it is left unconsumed for the next item.
                break;
            }
            ++cursor_;
            // Flag names such as luma_weight_l0_flag pass the substring test above but not the
            // full pattern. They are consumed without a change to the table.
            if (!std::regex_match(element->name, match, kWeight)) {
                continue; // the flags
            }
            const uint32_t list = std::stoul(match[3]);
            const uint32_t ref = std::stoul(match[4]);
            const bool luma = match[1] == "luma";
            const bool weight = match[2] == "weight";
            const uint32_t component = luma ? 0 : 1 + std::stoul(match[5]);
            // List 0's references come first, six values each: weight and offset for luma, then
            // for the two chroma components. With two references in list 0, the first chroma
            // offset of list 1's reference 0 is at (2 + 0) * 6 + 1 * 2 + 1 = 15.
            const std::size_t at =
                ((list == 0 ? 0 : item.counts[0]) + ref) * 6 + component * 2 + (weight ? 0 : 1);
            if (at < expected.size()) {
                expected[at] = static_cast<int16_t>(element->value);
            }
        }
        // Word 0 carries the luma denominator in bits 8 to 15 and the chroma one in bits 16 to 23.
        // Without a chroma denominator in the trace, the engine's must be 0.
        if (((item.words[0] >> 8) & 0xFFu) != lumaDenom || ((item.words[0] >> 16) & 0xFFu) != chromaDenom) {
            Problem("weight denominators differ");
            return false;
        }
        if (item.table != expected) {
            Problem("weight table differs from the trace's (" + std::to_string(item.table.size()) +
                    " against " + std::to_string(expected.size()) + " values)");
            return false;
        }
        return true;
    }

    bool Scaling(const WalkItem& item) {
        uint32_t mask = 0;
        std::vector<uint8_t> expected = item.lists; // absent lists: what the engine left
        uint32_t offset = 0;
        for (uint32_t i = 0; i < item.listCount; ++i) {
            // The first six lists have 16 entries and the later ones 64. The offset advances by
            // this size even for an absent list, so each list keeps its place.
            const uint32_t size = i < 6 ? 16 : 64;
            const TraceElement* flag = Take();
            if (flag == nullptr || flag->name.find("scaling_list_present_flag") == std::string::npos) {
                Problem("scaling list " + std::to_string(i) + " missing in the trace");
                return false;
            }
            if (flag->value != 0) {
                mask |= 1u << i;
                int32_t last = 8;
                int32_t next = 8;
                for (uint32_t j = 0; j < size; ++j) {
                    if (next != 0) {
                        const TraceElement* delta = Take();
                        // Each entry is coded as a difference from the last one, modulo 256.
                        // Adding 256 keeps the sum from going negative before the remainder: last
                        // 8 and delta -10 give 254.
                        next = (last + static_cast<int32_t>(delta->value) + 256) % 256;
                        // A zero at the very first entry selects the default list. It sets a
                        // second mask bit, 12 above the presence bit (list 2 sets bits 2 and 14),
                        // and the list's bytes stay as the engine wrote them.
                        if (j == 0 && next == 0) {
                            mask |= 1u << (i + 12);
                            break;
                        }
                    }
                    // Once next is 0 after the first entry, no more deltas are read and the last
                    // value fills the rest of the list. After 16 and 20, a delta of -20 makes all
                    // remaining entries 20.
                    const uint8_t value = static_cast<uint8_t>(next == 0 ? last : next);
                    expected[offset + j] = value;
                    last = value;
                }
            }
            offset += size;
        }
        if (item.words[0] != mask) {
            Problem("scaling-list presence mask differs");
            return false;
        }
        if (item.lists != expected) {
            Problem("scaling lists differ from the trace's");
            return false;
        }
        return true;
    }

    const WalkedUnit& walked_;
    const TraceUnit& trace_;
    std::size_t index_;
    std::vector<std::string>& out_;
    std::size_t cursor_ = 0;
};

} // namespace

std::vector<std::string> CompareWalk(const std::vector<WalkedUnit>& walked, const Trace& trace,
                                     std::size_t limit) {
    std::vector<std::string> out;
    // The unit order and types: every unit the tool decomposed, in stream order.
    std::vector<uint32_t> types;
    for (const WalkedUnit& unit : walked) {
        types.push_back(unit.nalType);
    }
    std::vector<uint32_t> traced;
    for (const TraceUnit& unit : trace.units) {
        traced.push_back(static_cast<uint32_t>(unit.type()));
    }
    // A mismatch here is reported but does not stop the comparison, so the problems inside the
    // units are still listed.
    if (types != traced) {
        out.push_back("unit types differ: walker " + std::to_string(types.size()) + " units, trace " +
                      std::to_string(traced.size()));
    }
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < walked.size() && out.size() < limit; ++i) {
        if (!walked[i].parsed) {
            continue;
        }
        // The cursor only moves forward, and trace units of other types are passed over. Walked
        // units whose header was not parsed take no trace unit.
        while (cursor < trace.units.size() && trace.units[cursor].type() != walked[i].nalType) {
            ++cursor;
        }
        if (cursor == trace.units.size()) {
            out.push_back("unit " + std::to_string(i) + ": no trace unit of type " +
                          std::to_string(walked[i].nalType));
            break;
        }
        UnitComparer(walked[i], trace.units[cursor++], i, out).Run();
    }
    // A unit adds at most one problem and the loop stops at the limit, so this only trims the
    // unit-type line when the limit is 0.
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

CheckResult CheckAgainstTrace(const std::string& streamPath, Walker walker) {
    CheckResult result;
    const std::optional<Trace> trace = TraceHeaders(streamPath);
    // Without a trace the walker is not run, and the counts keep their initial values.
    if (!trace) {
        result.problems.push_back("no trace of " + streamPath);
        return result;
    }
    codecsim::Machine machine;
    codecsim::CoreRegisterBlock core{machine, 0};
    EngineDriver driver(machine, core, ReadBytes(streamPath));
    const std::vector<WalkedUnit> walked = walker(driver);
    result.problems = CompareWalk(walked, *trace);
    // Rules the walker broke at the register block count as problems even when every value agrees
    // with the trace. They are added after the comparison, so its limit does not cut them.
    for (const codecsim::HardwareViolation& violation : core.violations()) {
        result.problems.push_back(violation.line());
    }
    result.counts = CountWalk(walked);
    return result;
}

// Counts what was really read, so that a test can demand a minimum and a walker that found nothing
// does not pass for lack of differences. Structures are counted by the numeric value of their
// kind, which ties the array to the order of the enum.
CompareCounts CountWalk(const std::vector<WalkedUnit>& walked) {
    CompareCounts counts;
    for (const WalkedUnit& unit : walked) {
        counts.units += unit.parsed ? 1 : 0;
        for (const WalkItem& item : unit.items) {
            if (item.kind == WalkItem::Kind::Element) {
                ++counts.elements;
            } else {
                ++counts.structures[static_cast<int>(item.kind)];
            }
        }
    }
    return counts;
}

} // namespace codecstreams
