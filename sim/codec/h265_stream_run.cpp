/*
 * Turns the register writes and windows of an engine run into an H265StreamRun and checks them,
 * reporting each problem as text in run.violations instead of failing. Reading goes in a fixed
 * order: the registers give the picture and CTB size, these give the tile grid, and the grid then
 * turns each slice command's end position into a tile-scan number that must rise from slice to
 * slice. The slot lists and the log line are worked out afterwards from the stored commands. The
 * pixel-engine check stands apart and compares window layouts. Neither reader tests the standard
 * code itself, so callers ask the two Is functions first.
 */
#include "h265_stream_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "address_space.h"
#include "engine_run.h"

namespace codecsim {

namespace {

// Equals the 16 words of 32 bits that the memcpy in ReadH265StreamRun takes per command; the two
// must change together.
constexpr uint32_t kSliceCommandBytes = 64;

// Absent entries are passed over, so a later entry with the same id can still match. The pointer
// refers into run.windows and holds only while that vector is unchanged; adding violations does
// not disturb it.
const Window* FindWindow(const EngineRun& run, uint32_t id) {
    for (const Window& window : run.windows) {
        if (window.id == id && !window.absent()) {
            return &window;
        }
    }
    return nullptr;
}

// The format may use at most three conversions, all for 32-bit unsigned values; surplus arguments
// are ignored and text beyond 159 characters is cut. Messages with strings or size_t values need
// their own snprintf, as in CheckTileStarts.
void Violation(EngineRun& run, const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    run.violations.push_back(text);
}

// The values written to one register during the run, in order.
std::vector<uint32_t> Writes(const EngineRun& run, uint32_t offset) {
    // Repeated writes are all kept, because a tile FIFO receives its whole table through one
    // offset.
    std::vector<uint32_t> values;
    for (const auto& [written, value] : run.registers) {
        if (written == offset) {
            values.push_back(value);
        }
    }
    return values;
}

// Tile boundaries in CTBs (clause 6.5.1's colBd/rowBd), the picture's end last.
struct TileGrid {
    std::vector<uint32_t> columnBd{0};
    std::vector<uint32_t> rowBd{0};
    uint32_t widthInCtbs = 0;

    // Counts the CTBs in the tile rows above, in the tiles to the left, in the rows above within
    // the tile, then along the row. With columns {0,5,10}, rows {0,3,6} and width 10, block (6,4)
    // gives 30 + 15 + 5 + 1 = 51.
    uint32_t tile_scan(uint32_t x, uint32_t y) const {
        std::size_t column = 0;
        // Stops at the last tile, so column + 1 stays a valid index; an x beyond the picture
        // counts into that tile, and the caller tests the range itself.
        while (column + 2 < columnBd.size() && x >= columnBd[column + 1]) {
            ++column;
        }
        std::size_t row = 0;
        while (row + 2 < rowBd.size() && y >= rowBd[row + 1]) {
            ++row;
        }
        const uint32_t rowHeight = rowBd[row + 1] - rowBd[row];
        const uint32_t columnWidth = columnBd[column + 1] - columnBd[column];
        return rowBd[row] * widthInCtbs + columnBd[column] * rowHeight + (y - rowBd[row]) * columnWidth +
               (x - columnBd[column]);
    }
};

// The tile FIFO values of one direction: as many as the tile word gives, at most 160, rising from 0 in
// whole CTBs inside the picture. Returns the boundaries in CTBs.
std::vector<uint32_t> CheckTileStarts(EngineRun& run, const char* name, uint32_t offset, uint32_t expected,
                                      uint32_t extent, uint32_t ctbSize) {
    const std::vector<uint32_t> values = Writes(run, offset);
    if (expected == 0 || expected > H265_MAX_TILE_FIFO_VALUES || values.size() != expected) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "SDE tile word asks for %u tile %s but 0x%x took %zu values (at most 160)", expected,
                      name, offset, values.size());
        run.violations.push_back(text);
    }
    std::vector<uint32_t> bounds;
    // Rounds up so that a partial CTB at the edge counts: 1080 samples with CTBs of 32 give 34.
    const uint32_t ctbs = ctbSize != 0 ? (extent + ctbSize - 1) / ctbSize : 0;
    for (std::size_t i = 0; i < values.size() && i < H265_MAX_TILE_FIFO_VALUES; ++i) {
        const uint32_t v = values[i];
        const bool rising = i == 0 ? v == 0 : v > values[i - 1];
        if (!rising || ctbSize == 0 || v % ctbSize != 0 || v >= extent) {
            Violation(run, "SDE tile start 0x%x at 0x%x is not a rising CTB start inside the picture", v,
                      offset);
            // Falls back to one tile over the whole extent, which keeps tile_scan usable after a
            // bad table.
            return {0, ctbs};
        }
        bounds.push_back(v / ctbSize);
    }
    if (bounds.empty()) {
        bounds.push_back(0);
    }
    bounds.push_back(ctbs);
    return bounds;
}

} // namespace

bool IsH265StreamRun(const EngineRun& run) {
    return (run.reg(0xC00) & 0xFu) == H265_STANDARD_CODE;
}

std::array<std::vector<uint32_t>, 2> H265StreamRun::sliceLists(const std::array<uint32_t, 16>& command) {
    std::array<std::vector<uint32_t>, 2> lists;
    const uint32_t type = command[3] & 3u;
    // The counts are stored minus one, so the fields mean 1 to 32; the loop below caps them at the
    // 16 entries the words can hold.
    const uint32_t counts[2] = {((command[4] >> 11) & 0x1Fu) + 1, ((command[4] >> 16) & 0x1Fu) + 1};
    for (uint32_t list = 0; list < 2; ++list) {
        // Slice types: 0 B, 1 P, 2 I.
        if (type == 2 || (list == 1 && type != 0)) {
            continue;
        }
        for (uint32_t i = 0; i < counts[list] && i < 16; ++i) {
            // Each list has two words of eight 4-bit slots: list 0 in words 8 and 9, list 1 in
            // words 10 and 11. Entry 9 of list 1 is bits 4 to 7 of word 11.
            lists[list].push_back((command[8 + 2 * list + i / 8] >> (4 * (i % 8))) & 0xFu);
        }
    }
    return lists;
}

std::vector<uint32_t> H265StreamRun::referencedSlots() const {
    std::array<bool, 16> used{};
    for (const auto& command : slices) {
        for (const std::vector<uint32_t>& list : sliceLists(command)) {
            for (const uint32_t slot : list) {
                used[slot] = true;
            }
        }
    }
    std::vector<uint32_t> result;
    for (uint32_t slot = 0; slot < 16; ++slot) {
        if (used[slot]) {
            result.push_back(slot);
        }
    }
    return result;
}

std::string H265StreamRun::line(uint32_t picture) const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "  h265 pic=%u poc=%d size=%ux%u ctb=%u bd=%u/%u tiles=%ux%u slices=%zu refs=", picture,
                  poc, width, height, ctbSize, bitDepthLuma, bitDepthChroma, tileColumns, tileRows,
                  slices.size());
    std::string result = text;
    const std::vector<uint32_t> slots = referencedSlots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Appended outside the fixed buffer, so its size does not limit the list. Slots sharing a
        // POC show it once per slot.
        result += (i != 0 ? "," : "") + std::to_string(slotPoc[slots[i]]);
    }
    return result;
}

H265StreamRun ReadH265StreamRun(const AddressSpace& memory, EngineRun& run, const EngineRun* pixelPartner) {
    H265StreamRun picture;
    const uint32_t control = run.reg(0xC00);
    constexpr uint32_t kSingleStage = 1u << 30;
    const bool single = pixelPartner != nullptr;
    // A mismatch is only reported; reading goes on.
    if (((control & kSingleStage) != 0) != single ||
        (single && (pixelPartner->reg(0x1408) & kSingleStage) == 0)) {
        run.violations.push_back(single ? "SDE H.265 run with the pixel engine running with it but 0xC00 and "
                                          "0x1408 not both carrying bit 30 (single stage)"
                                        : "SDE H.265 run on its own with 0xC00 bit 30 (single stage) set");
    }
    // Three-bit fields holding the depth above 8, so 2 means 10 bits.
    picture.bitDepthChroma = 8 + ((control >> 16) & 7u);
    picture.bitDepthLuma = 8 + ((control >> 19) & 7u);
    const uint32_t size = run.reg(0xC04);
    picture.width = size >> 16;
    picture.height = size & 0xFFFFu;
    const uint32_t ctbLog2 = (run.reg(0xE20) >> 5) & 7u;
    // Only 16, 32 and 64 are accepted; 0 marks anything else and forces the return below, before
    // the divisions by ctbSize.
    picture.ctbSize = ctbLog2 >= 4 && ctbLog2 <= 6 ? 1u << ctbLog2 : 0;
    if (picture.ctbSize == 0 || picture.width == 0 || picture.height == 0) {
        Violation(run, "SDE H.265 run with picture size 0x%x and CTB size 2^%u", size, ctbLog2);
        return picture;
    }
    picture.poc = static_cast<int32_t>(run.reg(0xE8C));
    for (uint32_t i = 0; i < 16; ++i) {
        picture.slotPoc[i] = static_cast<int32_t>(run.reg(0xE90 + 4 * i));
    }

    TileGrid grid;
    grid.widthInCtbs = (picture.width + picture.ctbSize - 1) / picture.ctbSize;
    grid.columnBd.push_back(grid.widthInCtbs);
    grid.rowBd.push_back((picture.height + picture.ctbSize - 1) / picture.ctbSize);
    if ((run.reg(0xE20) & 1u) != 0) {
        const std::vector<uint32_t> words = Writes(run, 0xC20);
        if (words.empty()) {
            run.violations.push_back("SDE H.265 run with tiles on but no tile word at 0xC20");
        } else {
            // The last write counts. Rows sit in bits 1 to 14 and columns from bit 15 up: 0x10006
            // is 2 columns and 3 rows.
            const uint32_t word = words.back();
            picture.tileRows = (word >> 1) & 0x3FFFu;
            picture.tileColumns = word >> 15;
            grid.columnBd =
                CheckTileStarts(run, "columns", 0xC24, picture.tileColumns, picture.width, picture.ctbSize);
            grid.rowBd =
                CheckTileStarts(run, "rows", 0xC28, picture.tileRows, picture.height, picture.ctbSize);
        }
    }

    const Window* ring = FindWindow(run, 0x1051);
    const Window* bitstream = FindWindow(run, 0x1061);
    // The whole ring must be backed, since the loop dereferences memory.pointer without testing
    // it.
    if (ring == nullptr || ring->size < kSliceCommandBytes || !memory.is_backed(ring->base, ring->size)) {
        run.violations.push_back("SDE start without a slice command ring in window 0x1051");
        return picture;
    }
    const uint32_t capacity = ring->size / kSliceCommandBytes;
    uint32_t offset = run.value & 0x7FFFFFFFu;
    if (offset % kSliceCommandBytes != 0 || offset >= capacity * kSliceCommandBytes) {
        Violation(run, "SDE start offset 0x%x is not a slice command of the 0x%x-byte ring", offset,
                  ring->size);
        return picture;
    }
    // Starts at 1 so that the loop reads the first command, which then supplies the real count.
    // Capping that at the capacity keeps a wrapping run from reading a command twice.
    uint32_t count = 1;
    int64_t previousEnd = -1;
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint32_t, 16> command{};
        std::memcpy(command.data(), *memory.pointer(ring->base + offset), sizeof command);
        if (i == 0) {
            count = command[0] >> 20;
            if (count == 0 || count > capacity) {
                Violation(run, "SDE first slice command counts %u slices in a ring of %u", count, capacity);
                return picture;
            }
        }
        // The sum is taken in 64 bits so that a large offset plus length cannot wrap and pass.
        if (bitstream == nullptr || command[2] == 0 || uint64_t{command[1]} + command[2] > bitstream->size) {
            Violation(run, "SDE slice %u data (offset 0x%x, length 0x%x) outside window 0x1061", i,
                      command[1], command[2]);
        }
        // Word 6 gives the end in units of 8 samples, x in bits 2 to 11 and y in bits 12 to 21.
        // With CTBs of 32, 0x3018 is sample (48, 24), hence CTB (1, 0).
        const uint32_t x = (command[6] & 0xFFCu) * 2 / picture.ctbSize;
        const uint32_t y = ((command[6] >> 12) & 0x3FFu) * 8 / picture.ctbSize;
        const int64_t end = grid.tile_scan(x, y);
        // The end must strictly increase; starting from -1 lets the first slice end at CTB 0. A
        // slice that fails is still stored.
        if (x >= grid.widthInCtbs || y >= grid.rowBd.back() || end <= previousEnd) {
            Violation(run, "SDE slice %u end position 0x%x does not follow the previous slice's", i,
                      command[6]);
        }
        previousEnd = end;
        picture.slices.push_back(command);
        // Wraps at the last whole command: in a ring of four, offset 192 is followed by 0.
        offset = (offset + kSliceCommandBytes) % (capacity * kSliceCommandBytes);
    }
    return picture;
}

bool IsH265PixelRun(const EngineRun& run) {
    return (run.reg(0x1408) & 0xFu) == H265_STANDARD_CODE;
}

void CheckH265PixelRun(EngineRun& run) {
    // Both tables share one plane order, and entry 0 is the base that the other planes' offsets
    // are measured from.
    const uint32_t planes[4] = {0x06, 0x16, 0x07, 0x17};
    const uint32_t regions[4] = {0x10A6, 0x10B6, 0x10A7, 0x10B7};
    const Window* output[4] = {};
    for (uint32_t plane = 0; plane < 4; ++plane) {
        output[plane] = FindWindow(run, planes[plane]);
        if (output[plane] == nullptr) {
            Violation(run, "VPP H.265 run without the output window 0x%x", planes[plane]);
            // Without all four output windows there is no layout to compare the slots with.
            return;
        }
    }
    for (uint32_t slot = 0; slot < 16; ++slot) {
        const Window* first = FindWindow(run, slot << 8 | regions[0]);
        for (uint32_t plane = 0; plane < 4; ++plane) {
            const uint32_t id = slot << 8 | regions[plane];
            const Window* region = FindWindow(run, id);
            if (region == nullptr || first == nullptr) {
                Violation(run, "VPP H.265 run without the slot %u region window 0x%x", slot, id);
                // One message per slot is enough; the check moves on to the next slot.
                break;
            }
            // The reference's planes sit in its buffer where the output's sit in the output buffer.
            const int64_t offset = int64_t{region->base} - first->base;
            // Signed, so a plane lying below the first one compares as a negative offset.
            const int64_t expected = int64_t{output[plane]->base} - output[0]->base;
            if (offset != expected || region->size != output[plane]->size) {
                Violation(run,
                          "VPP slot region 0x%x at +0x%x (size 0x%x) is not where the output layout puts it",
                          id, static_cast<uint32_t>(offset), region->size);
            }
        }
    }
    const Window* weights = FindWindow(run, 0x1072);
    if (weights == nullptr || run.reg(0x1464, 0xFFFFFFFFu) >= weights->size) {
        Violation(run, "VPP weight-table offset 0x%x outside window 0x1072", run.reg(0x1464, 0xFFFFFFFFu));
    }
    // Only the presence of a write is checked, not its value.
    for (uint32_t offset = 0x15A4; offset <= 0x15AC; offset += 4) {
        if (Writes(run, offset).empty()) {
            Violation(run, "VPP H.265 run without its scaling-list word 0x%x", offset);
        }
    }
}

} // namespace codecsim
