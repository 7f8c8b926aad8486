// The system-cache words and DMA descriptor ports of a video core.
//   0x3A30 control, 0x3A34 ids, 0x3A38 sibling ids, 0x3A3C: plain words; each non-zero 5-bit id field
//   (bits 0-4, 8-12, 16-20, 24-28) of 0x3A34 and 0x3A38 is in use while the control word is non-zero
//   and must be one the host granted (the checker); a run started otherwise records a violation.
//   Descriptor ports {word 0, word 1}: 0x3A94/0x3A90 unit-0 table, 0x3A8C/0x3A88 unit-1 table,
//   0x3A84/0x3A80 shared table. A write of word 1 appends {last word 0, word 1} to the table. The tables
//   are cleared by the reset of their owner: unit 0 by the copy engine's, unit 1 by the stream engine's,
//   the shared table by the pixel engine's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_run.h"
#include "logged_device.h"

namespace codecsim {

enum class DmaTable { Unit0 = 0, Unit1 = 1, Shared = 2 };

class SystemCacheDma : public LoggedDevice {
public:
    SystemCacheDma(Machine& machine, uint32_t base, uint32_t size, const std::string& name);

    bool claims(uint32_t offset) const;
    const std::vector<DmaDescriptorWords>& table(DmaTable table) const {
        return tables_[static_cast<int>(table)];
    }
    void clear(DmaTable table) { tables_[static_cast<int>(table)].clear(); }
    uint32_t llc(uint32_t index) const { return llc_[index & 3u]; }
    // The ids in use, and the reasons a run may not use them.
    std::vector<uint32_t> ids_in_use() const;
    void set_grant_check(std::function<bool(uint32_t id)> granted) { granted_ = std::move(granted); }
    std::vector<std::string> problems() const;

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override;

private:
    uint32_t llc_[4] = {};
    uint32_t word0_[3] = {};
    std::vector<DmaDescriptorWords> tables_[3];
    std::function<bool(uint32_t)> granted_;
};

} // namespace codecsim
