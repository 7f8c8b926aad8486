/*
 * Models a register window of four words that read back as written and three tables filled through
 * pairs of write ports. The four words give the system-cache ids in use, which problems() checks
 * against the host's grants; a reset clears words and tables.
 */
#include "system_cache_dma.h"

namespace codecsim {

namespace {

constexpr uint32_t kLlcFirst = 0x3A30;
// Word-0 and word-1 ports of each table.
constexpr uint32_t kPorts[3][2] = {{0x3A94, 0x3A90}, {0x3A8C, 0x3A88}, {0x3A84, 0x3A80}};

} // namespace

SystemCacheDma::SystemCacheDma(Machine& machine, uint32_t base, uint32_t size, const std::string& name)
    : LoggedDevice(machine, name + ".llc-dma", base, size, false) {}

bool SystemCacheDma::claims(uint32_t offset) const {
    return (offset >= kLlcFirst && offset < kLlcFirst + 16) || (offset >= 0x3A80 && offset < 0x3A98);
}

std::vector<uint32_t> SystemCacheDma::ids_in_use() const {
    std::vector<uint32_t> ids;
    // A zero first word means no ids are in use, whatever the other words hold.
    if (llc_[0] == 0) {
        return ids;
    }
    for (uint32_t word : {llc_[1], llc_[2]}) {
        for (uint32_t shift = 0; shift < 32; shift += 8) {
            // Each byte holds an id in its low five bits, 0 for none: 0x00000302 gives 2, then 3.
            // Repeated ids are kept.
            const uint32_t id = (word >> shift) & 0x1Fu;
            if (id != 0) {
                ids.push_back(id);
            }
        }
    }
    return ids;
}

std::vector<std::string> SystemCacheDma::problems() const {
    std::vector<std::string> problems;
    for (uint32_t id : ids_in_use()) {
        // Without a grant callback, every id in use is reported.
        if (!granted_ || !granted_(id)) {
            problems.push_back("system-cache id " + std::to_string(id) +
                               " in use but not granted by the host");
        }
    }
    return problems;
}

uint32_t SystemCacheDma::on_read(uint32_t offset) {
    if (offset >= kLlcFirst && offset < kLlcFirst + 16) {
        return llc_[(offset - kLlcFirst) / 4];
    }
    return 0;
}

void SystemCacheDma::on_write(uint32_t offset, uint32_t value) {
    if (offset >= kLlcFirst && offset < kLlcFirst + 16) {
        llc_[(offset - kLlcFirst) / 4] = value;
        return;
    }
    for (int table = 0; table < 3; ++table) {
        if (offset == kPorts[table][0]) {
            word0_[table] = value;
        } else if (offset == kPorts[table][1]) {
            // The second port commits the entry, so word 0 must be written first; it stays latched
            // for later entries.
            tables_[table].push_back({word0_[table], value});
        }
    }
}

void SystemCacheDma::on_reset() {
    for (int i = 0; i < 4; ++i) {
        llc_[i] = 0;
    }
    for (int table = 0; table < 3; ++table) {
        word0_[table] = 0;
        tables_[table].clear();
    }
}

} // namespace codecsim
