// What every trace component of the trace port shares: the claim tags (0xFA0 sets, 0xFA4 clears and
// reads them) and the lock-access register 0xFB0 (0xC5ACCE55 unlocks, any other value locks; 0xFB4
// reports the lock). While locked, every write but one to the lock-access register is ignored and
// recorded as a violation. Components start locked.
//
// Fault injection: another agent's claim tags, seen in the claim register for a number of reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t CS_CLAIM_SET = 0xFA0;
inline constexpr uint32_t CS_CLAIM_CLEAR = 0xFA4;
inline constexpr uint32_t CS_LOCK_ACCESS = 0xFB0;
inline constexpr uint32_t CS_LOCK_STATUS = 0xFB4;
inline constexpr uint32_t CS_UNLOCK_KEY = 0xC5ACCE55u;
inline constexpr uint32_t CS_BLOCK_SIZE = 0x1000;

class CoresightComponent : public LoggedDevice {
public:
    CoresightComponent(Machine& machine, std::string name, uint32_t base, uint32_t size = CS_BLOCK_SIZE);

    bool locked() const { return locked_; }
    uint32_t claim_tags() const { return claim_; }
    // Writes the lock turned away.
    const std::vector<Write>& locked_writes() const { return lockedWrites_; }
    void set_foreign_claim(uint32_t tags, uint32_t reads) {
        foreignClaim_ = tags;
        foreignReads_ = reads;
    }

protected:
    virtual uint32_t on_register_read(uint32_t offset) = 0;
    virtual void on_register_write(uint32_t offset, uint32_t value) = 0;
    virtual void on_component_reset() {}

private:
    uint32_t on_read(uint32_t offset) final;
    void on_write(uint32_t offset, uint32_t value) final;
    void on_reset() final;

    bool locked_ = true;
    uint32_t claim_ = 0;
    uint32_t foreignClaim_ = 0;
    uint32_t foreignReads_ = 0;
    std::vector<Write> lockedWrites_;
};

} // namespace codecsim
