// What several processors write byte by byte to one output device, cut into complete lines per processor:
// a processor's bytes up to its line end make one line (a CR before the LF is dropped), and lines are kept
// in the order they ended, so that interleaved writers do not mix their text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace simvm {

class ProcessorLines {
public:
    struct Line {
        unsigned Processor;
        std::string Text;
    };

    void add(unsigned processor, char byte) {
        std::string& pending = Pending[processor];
        if (byte != '\n') {
            pending += byte;
            return;
        }
        if (!pending.empty() && pending.back() == '\r') {
            pending.pop_back();
        }
        Lines.push_back(Line{processor, pending});
        pending.clear();
    }
    void clear() {
        Pending.clear();
        Lines.clear();
    }
    [[nodiscard]] const std::vector<Line>& lines() const { return Lines; }

private:
    std::map<unsigned, std::string> Pending;
    std::vector<Line> Lines;
};

} // namespace simvm
