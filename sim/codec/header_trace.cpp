/*
 * Turns the tool's printed trace into units of syntax elements, one text line at a time, and
 * answers lookups by name or title with linear scans. Each line loses its filter prefix and is
 * then tried as a packet marker, a unit type, a numbered element, a nameless element and last a
 * title. That order matters, because a title is whatever none of the earlier forms claimed. Two
 * things carry over between lines: the last title seen and whether a packet has begun.
 */
#include "header_trace.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>

namespace codecsim {

namespace {

constexpr std::string_view kFilterPrefix = "[trace_headers @ ";

// The line without the filter's "[trace_headers @ 0x...] " prefix, or nothing when it has none.
std::optional<std::string_view> FilterText(std::string_view line) {
    const auto start = line.find(kFilterPrefix);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const auto close = line.find("] ", start);
    if (close == std::string_view::npos) {
        // A prefix that is not closed gives an empty text instead of nothing, so the line still
        // counts as one of the filter's.
        return std::string_view{};
    }
    return line.substr(close + 2);
}

// Cuts the first word off text, so that repeated calls walk along the line. At the end it gives an
// empty word, which callers use both to notice a missing field and to check that nothing follows.
std::string_view NextWord(std::string_view& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        text = {};
        return {};
    }
    const auto end = text.find_first_of(" \t", begin);
    const std::string_view word = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    return word;
}

// The whole word has to be the number: an empty word, 12a, a leading plus sign and a value too
// large for T all fail, and so does a minus sign when T is unsigned.
template <typename T> bool WholeNumber(std::string_view word, T& value) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc{} && end == word.data() + word.size();
}

// "POSITION NAME [BITS] = VALUE": an element line; anything else starting with a digit is malformed.
std::string ReadElement(std::string_view text, HeaderTraceElement& element) {
    // For "8 profile_idc 01100100 = 100" this gives position 8, 8 bits and value 100. Without the
    // bit column, bits stays 0.
    std::string_view rest = text;
    if (!WholeNumber(NextWord(rest), element.position)) {
        return "element position out of range";
    }
    const std::string_view name = NextWord(rest);
    if (name.empty() || name == "=") {
        return "element without a name";
    }
    element.name = std::string(name);
    std::string_view word = NextWord(rest);
    if (word != "=") {
        // A line that ends after the name passes this test with an empty word and is refused by
        // the next one, for want of the equals sign.
        if (word.find_first_not_of("01") != std::string_view::npos) {
            return "element bits are not binary";
        }
        element.bits = static_cast<uint32_t>(word.size());
        word = NextWord(rest);
    }
    if (word != "=") {
        return "element without '= value'";
    }
    if (!WholeNumber(NextWord(rest), element.value) || !NextWord(rest).empty()) {
        return "element value out of range";
    }
    return {};
}

// "BITS = VALUE" with nothing before: an element the tool printed without position and name.
bool ReadUnnamed(std::string_view text, HeaderTraceElement& element) {
    std::string_view rest = text;
    const std::string_view bits = NextWord(rest);
    if (bits.empty() || bits.find_first_not_of("01") != std::string_view::npos || NextWord(rest) != "=") {
        return false;
    }
    element.bits = static_cast<uint32_t>(bits.size());
    // A value that does not parse gives false, and the caller then takes the line for a title
    // rather than a fault.
    return WholeNumber(NextWord(rest), element.value) && NextWord(rest).empty();
}

} // namespace

std::optional<int64_t> HeaderTraceUnit::value(const std::string& name) const {
    for (const HeaderTraceElement& element : elements) {
        if (element.name == name) {
            return element.value;
        }
    }
    return std::nullopt;
}

std::vector<int64_t> HeaderTraceUnit::values(const std::string& name) const {
    std::vector<int64_t> found;
    for (const HeaderTraceElement& element : elements) {
        if (element.name == name) {
            found.push_back(element.value);
        }
    }
    return found;
}

// The pointers lead into units, so they hold only while this trace lives and units is not changed.
std::vector<const HeaderTraceUnit*> HeaderTrace::titled(const std::string& title,
                                                        std::optional<uint32_t> packet) const {
    std::vector<const HeaderTraceUnit*> found;
    for (const HeaderTraceUnit& unit : units) {
        if (unit.title == title && (!packet || unit.packet == *packet)) {
            found.push_back(&unit);
        }
    }
    return found;
}

int64_t HeaderTraceUnit::type() const {
    if (const std::optional<int64_t> nal = value("nal_unit_type")) {
        return *nal;
    }
    return elements.empty() ? -1 : elements.front().value;
}

HeaderTraceResult ReadHeaderTrace(const std::string& text, bool keepUnnamed) {
    HeaderTraceResult result;
    HeaderTrace& trace = result.trace;
    std::istringstream in(text);
    std::string line;
    uint32_t lineNumber = 0;
    bool packets = false;
    std::string title;
    while (std::getline(in, line)) {
        // Counts the lines that are skipped too, so that the numbers in errors and units match the
        // text as given.
        ++lineNumber;
        const std::optional<std::string_view> filtered = FilterText(line);
        if (!filtered) {
            continue;
        }
        std::string_view body = *filtered;
        // Only the end is trimmed: a leading space is what later marks a nameless element.
        while (!body.empty() && (body.back() == '\r' || body.back() == ' ')) {
            body.remove_suffix(1);
        }
        if (body.rfind("Packet:", 0) == 0) {
            packets = true;
            ++trace.packets;
            continue;
        }
        if (!packets) {
            continue;
        }
        if (body.rfind("nal_unit_type:", 0) == 0) {
            // "nal_unit_type: 7(SPS), nal_ref_idc: 3"
            std::string_view rest = body.substr(14);
            std::string_view word = NextWord(rest);
            // Keeps the leading digits, so "7(SPS)," becomes 7. The min covers a word of digits
            // alone, where the search gives npos.
            word = word.substr(0, std::min(word.size(), word.find_first_not_of("0123456789")));
            uint32_t type = 0;
            if (!WholeNumber(word, type)) {
                result.error = "line " + std::to_string(lineNumber) + ": unit type out of range";
                return result;
            }
            trace.nalTypes.push_back(type);
            continue;
        }
        if (!body.empty() && body.front() >= '0' && body.front() <= '9') {
            HeaderTraceElement element;
            if (const std::string fault = ReadElement(body, element); !fault.empty()) {
                result.error = "line " + std::to_string(lineNumber) + ": " + fault;
                return result;
            }
            // Positions restart at 0 with each unit, so 0 opens a new one under the last title
            // seen.
            if (element.position == 0 || trace.units.empty()) {
                trace.units.push_back(HeaderTraceUnit{title, {}, trace.packets - 1, lineNumber});
            }
            trace.units.back().elements.push_back(std::move(element));
            continue;
        }
        HeaderTraceElement unnamed;
        if (!body.empty() && body.front() == ' ' && ReadUnnamed(body, unnamed)) {
            // The line is consumed even when the element is dropped; otherwise it would become the
            // title of the next unit.
            if (keepUnnamed && !trace.units.empty() && !trace.units.back().elements.empty()) {
                const HeaderTraceElement& before = trace.units.back().elements.back();
                // After an element at position 20 with 3 bits, this one stands at 23. The sum is
                // taken before push_back, which may move the elements and leave the reference
                // dangling.
                unnamed.position = before.position + before.bits;
                trace.units.back().elements.push_back(std::move(unnamed));
            }
            continue;
        }
        title = std::string(body);
    }
    return result;
}

HeaderTrace ParseTrace(const std::string& text) {
    return ReadHeaderTrace(text, false).trace;
}

} // namespace codecsim
