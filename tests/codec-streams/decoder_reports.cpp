/*
 * Runs the ffmpeg and ffprobe command-line tools on a stream and turns their printed text into
 * records. Each reader builds a command, has Run capture its output, cuts that into lines and
 * picks out the ones it knows by a prefix or a key. A command that yields no output object gives
 * nullopt, while output without a matching line gives an empty vector, so callers can tell the two
 * apart. The path goes between single quotes in the command, so it must not contain one itself.
 */
#include "decoder_reports.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "stream_cache.h"

namespace codecstreams {

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line, '\n')) {
        // Progress lines end in carriage returns; the tool's own lines follow them.
        const size_t cr = line.rfind('\r');
        // Only the text after the last carriage return is kept: "frame=1\rslice" becomes "slice".
        lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    }
    return lines;
}

// The text after "[name @ 0x...] " and the instance address; false when the line has no such prefix.
bool StripPrefix(const std::string& line, const std::string& name, std::string* address, std::string* rest) {
    // The prefix may stand anywhere in the line, and whatever comes before it is dropped. "[h264 @
    // 0x55] slice:1" gives the address "0x55" and the rest "slice:1"; on false both outputs keep
    // their old values.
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

std::optional<std::string> Run(const std::string& command, const char* what) {
    std::optional<std::string> output = Capture(command, true);
    if (!output) {
        std::fprintf(stderr, "%s failed: %s\n", what, command.c_str());
    }
    return output;
}

} // namespace

std::optional<std::vector<PictSlice>> ReadDebugPict(const std::string& path) {
    const std::optional<std::string> output =
        Run("ffmpeg -hide_banner -nostdin -threads 1 -debug pict -i '" + path + "' -f null -", "-debug pict");
    if (!output) {
        return std::nullopt;
    }
    // Probing decodes the first pictures in an instance of its own: the decoding instance has the most.
    std::map<std::string, std::vector<PictSlice>> byInstance;
    for (const std::string& line : Lines(*output)) {
        std::string address;
        std::string rest;
        // rfind with position 0 can match only at the very start, so it serves as a prefix test
        // here and below.
        if (!StripPrefix(line, "h264", &address, &rest) || rest.rfind("slice:", 0) != 0) {
            continue;
        }
        PictSlice s;
        std::istringstream words(rest);
        std::string word;
        // Words are recognised by their label and unknown ones are skipped, so extra fields in the
        // line do no harm. Fields whose label is missing keep the defaults of PictSlice.
        while (words >> word) {
            if (word.rfind("slice:", 0) == 0) {
                s.slice = static_cast<uint32_t>(std::strtoul(word.c_str() + 6, nullptr, 10));
                // The structure letter has no label of its own: it is the word right after
                // "slice:N", so it is taken here before the loop can skip it. The type letter
                // after "mb:N" is read the same way.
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
                // strtol leaves end at the slash, so the second number starts one character on:
                // "poc:65536/65537" gives top 65536 and bottom 65537. The "ref:" pair below works
                // alike.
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
        // The comparison is strict, so with equal counts the instance whose address string sorts
        // first wins. With no slice lines at all, best stays empty.
        if (slices.size() > best.size()) {
            best = slices;
        }
    }
    return best;
}

std::optional<std::vector<uint32_t>> ReadCodedPictureNumbers(const std::string& path) {
    const std::optional<std::string> output =
        Run("ffprobe -v error -show_frames -show_entries frame=coded_picture_number -of csv '" + path + "'",
            "ffprobe");
    if (!output) {
        return std::nullopt;
    }
    std::vector<uint32_t> numbers;
    for (const std::string& line : Lines(*output)) {
        if (line.rfind("frame,", 0) == 0) {
            // The number starts after the six characters of "frame,", and strtoul stops at the
            // first character that is no digit: "frame,12" gives 12.
            numbers.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 10)));
        }
    }
    return numbers;
}

std::optional<std::vector<ProbedPosition>> ProbeFramePositions(const std::string& path) {
    const std::optional<std::string> output = Run(
        "ffprobe -v error -show_frames -show_entries frame=pkt_pos,width,height,key_frame -of compact=p=0 '" +
            path + "'",
        "ffprobe");
    if (!output) {
        return std::nullopt;
    }
    std::vector<ProbedPosition> frames;
    for (const std::string& line : Lines(*output)) {
        // Lines without a packet position describe no frame and must not add an entry, since
        // callers rely on one entry per shown frame.
        if (line.find("pkt_pos=") == std::string::npos) {
            continue;
        }
        ProbedPosition frame;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t equals = field.find('=');
            // A line such as "pkt_pos=48|width=640" is cut at the bars and then at the equals
            // sign, so the order of the keys does not matter. Without an equals sign the whole
            // field is the key and the value is empty.
            const std::string key = field.substr(0, equals);
            const char* value = equals == std::string::npos ? "" : field.c_str() + equals + 1;
            if (key == "pkt_pos") {
                // Text that is not a number, such as "N/A", reads as 0 and then looks the same as
                // a packet at the start of the file.
                frame.position = std::strtoull(value, nullptr, 10);
            } else if (key == "width") {
                frame.width = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
            } else if (key == "height") {
                frame.height = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
            } else if (key == "key_frame") {
                frame.key = std::strtoul(value, nullptr, 10) != 0;
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

} // namespace codecstreams
