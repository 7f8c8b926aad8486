/*
 * Runs ffmpeg or ffprobe on a stream and turns the printed text into structures. Each reader
 * starts one command, gives nullopt when its status is not zero, then cuts the output into lines
 * and keeps those whose prefix it knows. A run that succeeds but prints no matching line therefore
 * gives an empty result, not nullopt. The lookups on the trace types scan what ReadTraceHeaders
 * collected, in the order it was printed.
 */
#include "ffmpeg_oracles.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "process.h"

namespace media {

namespace {

// Blank lines are kept as empty strings; the readers drop them because they match no prefix.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line, '\n')) {
        // Progress lines end in carriage returns; the tool's own lines follow them.
        const size_t cr = line.rfind('\r');
        // Keeps what follows the last carriage return: "frame=1\rframe=2\r[h264 @ 0x5] slice:1"
        // becomes "[h264 @ 0x5] slice:1". A line whose last character is a carriage return becomes
        // empty.
        lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    }
    return lines;
}

// The text after "[name @ 0x...] ", and the instance address; empty when the line has no such prefix.
bool StripPrefix(const std::string& line, const std::string& name, std::string* address, std::string* rest) {
    // The " @ " belongs to the search, so a longer name that merely starts with this one does not
    // match. "[h264 @ 0x5] slice:1 F" gives the address "0x5" and the rest "slice:1 F". On false
    // neither output is written.
    const std::string open = "[" + name + " @ ";
    const size_t at = line.find(open);
    if (at == std::string::npos) {
        return false;
    }
    const size_t close = line.find("] ", at);
    if (close == std::string::npos) {
        return false;
    }
    *address = line.substr(at + open.size(), close - at - open.size());
    *rest = line.substr(close + 2);
    return true;
}

// True for any status but 0, including the -1 of a command that did not start; the tool's whole
// output goes to standard error so that the test log shows the cause.
bool Failed(const CommandResult& result, const std::string& what) {
    if (result.status == 0) {
        return false;
    }
    std::fprintf(stderr, "%s failed (%d):\n%s\n", what.c_str(), result.status, result.output.c_str());
    return true;
}

} // namespace

// Tells an absent field from one printed with the value that Get would return as its fallback.
bool TraceUnit::Has(const std::string& name) const {
    for (const auto& [field, value] : fields) {
        if (field == name) {
            return true;
        }
    }
    return false;
}

int64_t TraceUnit::Get(const std::string& name, int64_t fallback) const {
    for (const auto& [field, value] : fields) {
        if (field == name) {
            return value;
        }
    }
    return fallback;
}

std::vector<int64_t> TraceUnit::All(const std::string& name) const {
    std::vector<int64_t> values;
    for (const auto& [field, value] : fields) {
        if (field == name) {
            values.push_back(value);
        }
    }
    return values;
}

// The pointers lead into this packet's own units: they hold while the packet lives and its vector
// is unchanged, so do not call this on a temporary.
std::vector<const TraceUnit*> TracePacket::Units(const std::string& kind) const {
    std::vector<const TraceUnit*> found;
    for (const TraceUnit& unit : units) {
        if (unit.kind == kind) {
            found.push_back(&unit);
        }
    }
    return found;
}

// Joins the packets' results in order; the pointers lead into this object and last no longer than
// its packets do.
std::vector<const TraceUnit*> TraceHeaders::Units(const std::string& kind) const {
    std::vector<const TraceUnit*> found;
    for (const TracePacket& packet : packets) {
        for (const TraceUnit* unit : packet.Units(kind)) {
            found.push_back(unit);
        }
    }
    return found;
}

std::optional<TraceHeaders> ReadTraceHeaders(const std::string& path) {
    const CommandResult result =
        RunCommand("ffmpeg -hide_banner -nostdin -i " + ShellQuote(path) + " -c copy -bsf:v trace_headers -f null -");
    if (Failed(result, "trace_headers")) {
        return std::nullopt;
    }
    TraceHeaders headers;
    // Units go to wherever this points: the extradata until the first "Packet:" line, then the
    // newest packet.
    std::vector<TraceUnit>* units = &headers.extradata;
    for (const std::string& line : Lines(result.output)) {
        std::string address;
        std::string rest;
        if (!StripPrefix(line, "trace_headers", &address, &rest) || rest.empty()) {
            continue;
        }
        if (rest.rfind("Packet:", 0) == 0) {
            headers.packets.emplace_back();
            // Must be set again after each emplace_back, which may move the packets and leave the
            // old pointer dangling.
            units = &headers.packets.back().units;
            continue;
        }
        // A field line starts with its bit position, so a line starting with anything but a digit
        // is taken as the heading of a new unit, its whole text being the kind.
        if (rest[0] < '0' || rest[0] > '9') {
            units->push_back(TraceUnit{rest, {}});
            continue;
        }
        // "<bit position> <name> <bits> = <value>"
        std::istringstream fields(rest);
        std::string position;
        std::string name;
        std::string bits;
        std::string equals;
        int64_t value = 0;
        // Extraction splits at white space, so column padding does not matter: "24 level_idc
        // 00011110 = 30" adds level_idc with 30. Lines of another shape are skipped, as are fields
        // before the first heading, which have no unit to join.
        if (!(fields >> position >> name >> bits >> equals >> value) || equals != "=" || units->empty()) {
            continue;
        }
        units->back().fields.emplace_back(name, value);
    }
    return headers;
}

std::optional<std::vector<PictSlice>> ReadDebugPict(const std::string& path) {
    const CommandResult result =
        RunCommand("ffmpeg -hide_banner -nostdin -threads 1 -debug pict -i " + ShellQuote(path) + " -f null -");
    if (Failed(result, "-debug pict")) {
        return std::nullopt;
    }
    // Probing decodes the first pictures in an instance of its own: the decoding instance has the most.
    std::map<std::string, std::vector<PictSlice>> byInstance;
    for (const std::string& line : Lines(result.output)) {
        std::string address;
        std::string rest;
        // The decoder prints other lines under the same prefix; those that do not begin with
        // "slice:" are skipped.
        if (!StripPrefix(line, "h264", &address, &rest) || rest.rfind("slice:", 0) != 0) {
            continue;
        }
        PictSlice s;
        std::istringstream words(rest);
        std::string word;
        // Goes by labels, not positions: unknown words are passed over, and a field whose label is
        // missing keeps its default.
        while (words >> word) {
            if (word.rfind("slice:", 0) == 0) {
                s.slice = static_cast<uint32_t>(std::strtoul(word.c_str() + 6, nullptr, 10));
                // The structure letter is a word of its own after the slice number, so it is read
                // here, before the loop could take it for a label. The type after "mb:" works the
                // same way.
                words >> word;
                s.structure = word[0];
            } else if (word.rfind("mb:", 0) == 0) {
                s.firstMb = static_cast<uint32_t>(std::strtoul(word.c_str() + 3, nullptr, 10));
                words >> word;
                s.type = word[0];
            } else if (word == "IDR") {
                s.idr = true;
            } else if (word.rfind("frame:", 0) == 0) {
                s.frameNum = static_cast<uint32_t>(std::strtoul(word.c_str() + 6, nullptr, 10));
            } else if (word.rfind("poc:", 0) == 0) {
                char* end = nullptr;
                s.pocTop = static_cast<int32_t>(std::strtol(word.c_str() + 4, &end, 10));
                // The first strtol stops at the slash, and end + 1 steps over it:
                // "poc:65536/65537" gives 65536 and 65537. The "ref:" pair is split likewise.
                s.pocBottom = static_cast<int32_t>(std::strtol(end + 1, nullptr, 10));
            } else if (word.rfind("ref:", 0) == 0) {
                char* end = nullptr;
                s.ref0 = static_cast<uint32_t>(std::strtoul(word.c_str() + 4, &end, 10));
                s.ref1 = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
            } else if (word.rfind("qp:", 0) == 0) {
                s.qp = static_cast<int32_t>(std::strtol(word.c_str() + 3, nullptr, 10));
            }
        }
        byInstance[address].push_back(s);
    }
    std::vector<PictSlice> best;
    for (auto& [address, slices] : byInstance) {
        // With equal counts the address that sorts first is kept, since only a larger count
        // replaces it.
        if (slices.size() > best.size()) {
            best = slices;
        }
    }
    return best;
}

std::optional<std::vector<uint32_t>> ReadCodedPictureNumbers(const std::string& path) {
    const CommandResult result = RunCommand("ffprobe -v error -show_frames -show_entries frame=coded_picture_number -of csv " +
                                            ShellQuote(path));
    if (Failed(result, "ffprobe")) {
        return std::nullopt;
    }
    std::vector<uint32_t> numbers;
    for (const std::string& line : Lines(result.output)) {
        // Standard error is mixed into the output, so rows are recognised by the section name that
        // the csv writer puts first: "frame,7" gives 7.
        if (line.rfind("frame,", 0) != 0) {
            continue;
        }
        numbers.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 10)));
    }
    return numbers;
}

} // namespace media
