/*
 * Carries out three H.265 parsing commands of the header engine. Each handler pulls its syntax
 * elements from the Reader and returns an Outcome with the result words, the completion bit and
 * the delay. The scaling-list and weight-table handlers build their tables in local memory and
 * write them to the reader's window only after parsing has succeeded, while the list-entry handler
 * returns its values as words. AddH265HeaderCommands binds the handlers to their command numbers.
 */
#include "h265_header_commands.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "header_engine.h"

namespace codecsim {

namespace {

using Outcome = HeaderEngine::Outcome;
using Reader = HeaderEngine::Reader;

constexpr uint32_t kScalingWindow = 0x10;
constexpr uint32_t kStatusListEntries = 1u << 6;
constexpr uint32_t kScalingBytes = 1000;
constexpr uint32_t kDcOffset = 992;

// Table 7-6 of ITU-T H.265, in up-right diagonal order.
constexpr uint8_t kDefaultIntra[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18,
                                       17, 18, 18, 17, 18, 21, 19, 20, 21, 20, 19, 21, 24, 22, 22, 24,
                                       24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29, 31, 35, 35, 31,
                                       29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
constexpr uint8_t kDefaultInter[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18,
                                       18, 18, 18, 18, 18, 20, 20, 20, 20, 20, 20, 20, 24, 24, 24, 24,
                                       24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28, 28, 28, 28, 28,
                                       28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Where list (sizeId, matrixId) lives in the buffer, and its number 0..19.
uint32_t ListOffset(uint32_t sizeId, uint32_t matrixId) {
    // Each base follows from the lists before it: 6 x 16 = 96, 96 + 6 x 64 = 480, 480 + 384 = 864.
    // List (3, 3) is the second of its size, at 864 + 64 = 928.
    static constexpr uint32_t kBase[4] = {0, 96, 480, 864};
    return kBase[sizeId] + (sizeId == 0 ? 16 : 64) * (sizeId == 3 ? matrixId / 3 : matrixId);
}
uint32_t ListNumber(uint32_t sizeId, uint32_t matrixId) {
    return sizeId == 3 ? 18 + matrixId / 3 : 6 * sizeId + matrixId;
}
// The DC byte of a list of sizeId 2 or 3.
uint32_t DcOffset(uint32_t sizeId, uint32_t matrixId) {
    // The six bytes of sizeId 2 come first, so (2, 5) is at 997 and (3, 3) at 992 + 6 + 1 = 999.
    return kDcOffset + (sizeId == 2 ? matrixId : 6 + matrixId / 3);
}

// Resolves the lists in coding order into one buffer, so that a predicted list can copy an earlier
// one that is itself already resolved.
Outcome ScalingListData(Reader& reader, uint32_t) {
    Outcome outcome;
    outcome.completionBit = CCE_STATUS_LONG_DONE;
    const std::optional<Window> window = reader.output_window();
    // Failure uses the same completion bit as success, so only the three words tell them apart.
    const Outcome failed{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, CCE_STATUS_LONG_DONE, 0};
    if (!window || window->id != kScalingWindow) {
        reader.violation("H.265 scaling lists parsed without the scaling-list window 0x10");
        return failed;
    }
    // The fill of 16 is itself the default for the 4x4 lists and for the DC bytes, which is why
    // the default branch below writes neither.
    std::vector<uint8_t> buffer(kScalingBytes, 16);
    uint32_t coded = 0;
    uint32_t defaults = 0;
    const uint32_t start = reader.bit_position();
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        // At 32x32 only matrixId 0 and 3 are coded, and a prediction delta then counts in threes.
        const uint32_t step = sizeId == 3 ? 3 : 1;
        const uint32_t coefficients = sizeId == 0 ? 16 : 64;
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += step) {
            uint8_t* list = buffer.data() + ListOffset(sizeId, matrixId);
            const uint32_t number = ListNumber(sizeId, matrixId);
            if (reader.bits(1) == 0) { // scaling_list_pred_mode_flag
                const uint32_t delta = reader.ue();
                if (reader.failed() || delta * step > matrixId) {
                    return failed;
                }
                if (delta == 0) {
                    defaults |= 1u << number;
                    if (sizeId > 0) {
                        std::memcpy(list, matrixId < 3 ? kDefaultIntra : kDefaultInter, 64);
                    }
                    continue;
                }
                // At sizeId 3, matrixId 3 with delta 1 refers to 3 - 1 x 3 = 0.
                const uint32_t reference = matrixId - delta * step;
                std::memcpy(list, buffer.data() + ListOffset(sizeId, reference), coefficients);
                // The DC value is stored apart from the 64 coefficients, so it has to be copied as
                // well.
                if (sizeId > 1) {
                    buffer[DcOffset(sizeId, matrixId)] = buffer[DcOffset(sizeId, reference)];
                }
                continue;
            }
            coded |= 1u << number;
            // The first coefficient is coded as a difference from 8, or from the DC value where
            // there is one. A coded DC of 8 makes next 16, and a following difference of 1 makes
            // the first coefficient 17.
            int32_t next = 8;
            if (sizeId > 1) {
                next = reader.se() + 8; // scaling_list_dc_coef_minus8
                buffer[DcOffset(sizeId, matrixId)] = static_cast<uint8_t>(next);
            }
            for (uint32_t i = 0; i < coefficients && !reader.failed(); ++i) {
                // Wraps modulo 256, with 256 added so that a negative sum stays positive: 8 - 10
                // gives 254.
                next = (next + reader.se() + 256) % 256;
                list[i] = static_cast<uint8_t>(next);
            }
            if (reader.failed()) {
                return failed;
            }
        }
    }
    // Nothing reaches the window before this point, so a parse failure leaves it unwritten.
    if (!reader.write_output(0, buffer.data(), kScalingBytes)) {
        return failed;
    }
    outcome.words = {coded, defaults, kScalingBytes};
    // Only whole bytes consumed count towards the delay: 20 bits are charged as 2 bytes.
    outcome.delayNs =
        HeaderEngine::LONG_BASE_NS + (reader.bit_position() - start) / 8 * HeaderEngine::LONG_PER_BYTE_NS;
    return outcome;
}

Outcome ListEntries(Reader& reader, uint32_t command) {
    const uint32_t bits = (command >> 8) & 0xFFu;
    const uint32_t count = (command & 0xFFu) + 1;
    Outcome outcome;
    outcome.completionBit = kStatusListEntries;
    outcome.delayNs = HeaderEngine::WEIGHT_DELAY_NS;
    // A reader failure ends the loop, so fewer words than asked for can come back.
    for (uint32_t i = 0; i < count && !reader.failed(); ++i) {
        outcome.words.push_back(reader.bits(bits));
    }
    return outcome;
}

int8_t Clip8(int32_t value) {
    return static_cast<int8_t>(std::clamp(value, -128, 127));
}

Outcome PredWeightTable(Reader& reader, uint32_t) {
    const uint32_t parameters = reader.weight_parameters();
    const bool bSlice = (parameters & 3u) == 0;
    const bool chroma = (parameters & 4u) != 0;
    // A P slice gets a count of 0 for list 1, so its loops do not run and its byte count is 0.
    const uint32_t counts[2] = {((parameters >> 3) & 0xFu) + 1, bSlice ? ((parameters >> 7) & 0xFu) + 1 : 0};
    Outcome outcome;
    outcome.completionBit = CCE_STATUS_WEIGHTS;
    outcome.delayNs = HeaderEngine::WEIGHT_DELAY_NS;
    const uint32_t lumaDenom = reader.ue();
    const int32_t chromaDenom = chroma ? static_cast<int32_t>(lumaDenom) + reader.se() : 0;
    std::vector<uint8_t> table;
    for (uint32_t list = 0; list < 2; ++list) {
        // The bitstream has the flags of all references of a list ahead of the first weight, so
        // they must be kept; the 4-bit counts plus one never exceed 16.
        bool lumaFlags[16] = {};
        bool chromaFlags[16] = {};
        for (uint32_t i = 0; i < counts[list]; ++i) {
            lumaFlags[i] = reader.bits(1) != 0;
        }
        for (uint32_t i = 0; chroma && i < counts[list]; ++i) {
            chromaFlags[i] = reader.bits(1) != 0;
        }
        for (uint32_t i = 0; i < counts[list]; ++i) {
            int8_t entry[6] = {};
            if (lumaFlags[i]) {
                entry[0] = Clip8(reader.se());
                entry[1] = Clip8(reader.se());
            }
            if (chromaFlags[i]) {
                for (uint32_t j = 0; j < 2; ++j) {
                    const int32_t deltaWeight = reader.se();
                    const int32_t deltaOffset = reader.se();
                    // The mask keeps the shift within 0..7, because the denominators are checked
                    // only after the loop. With denominator 6, delta weight 32 and delta offset
                    // 10, the weight is 96 and the offset 128 - 192 + 10 = -54.
                    const int32_t weight = (1 << (chromaDenom & 7)) + deltaWeight;
                    entry[2 + 2 * j] = Clip8(deltaWeight);
                    entry[3 + 2 * j] = Clip8(128 - ((128 * weight) >> (chromaDenom & 7)) + deltaOffset);
                }
            }
            // A reference without flags still takes six zero bytes, so entry i of a list is always
            // at 6 x i.
            table.insert(table.end(), reinterpret_cast<uint8_t*>(entry),
                         reinterpret_cast<uint8_t*>(entry) + 6);
        }
    }
    if (reader.failed() || chromaDenom < 0 || chromaDenom > 7 || lumaDenom > 7) {
        outcome.words = {0xFFFFFFFFu};
        return outcome;
    }
    (void)reader.write_output(parameters >> 12, table.data(), static_cast<uint32_t>(table.size()));
    // A P slice with two references and both denominators 6 gives 6 | 6 << 4 | 12 << 8 = 0x0C66.
    outcome.words = {lumaDenom | static_cast<uint32_t>(chromaDenom) << 4 | (6 * counts[0]) << 8 |
                     (6 * counts[1]) << 16};
    return outcome;
}

} // namespace

void AddH265HeaderCommands(HeaderEngine& engine) {
    engine.add_command(0x0C, PredWeightTable);
    engine.add_command(0x0D, ScalingListData);
    engine.add_command(0x10, ListEntries);
}

} // namespace codecsim
