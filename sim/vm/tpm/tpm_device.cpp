/*
 * Emulates a TPM behind a register window: bus accesses drive either a byte-wise FIFO state
 * machine or a CRB command buffer, and both hand their commands to Execute. Each access first
 * passes Served, which may refuse it after walking the guest's page tables. The FIFO side goes
 * from Ready through Reception to Completion as the guest requests ready, writes bytes and sets
 * go; the CRB side runs what its buffer holds when start is written. Execution happens inside the
 * register write, so the response is there at the next poll. Faults withhold state changes, alter
 * register values or change the response.
 */
#include "tpm_device.h"

#include "guest_memory.h"
#include "machine.h"

#include <cstring>

namespace simvm {

namespace {

constexpr std::uint16_t kTagNoSessions = 0x8001;
constexpr std::uint16_t kTagSessions = 0x8002;
constexpr std::uint32_t kGetRandom = 0x17B;
constexpr std::uint32_t kGetCapability = 0x17A;
constexpr std::uint32_t kHierarchyChangeAuth = 0x129;
constexpr std::uint32_t kCapabilityPcrs = 5;
constexpr std::uint32_t kRcCommandCode = 0x143;

std::uint32_t Be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return at + 4 <= bytes.size() ? (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                                        (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3]
                                  : 0;
}
void PutBe16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}
void PutBe32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    PutBe16(bytes, static_cast<std::uint16_t>(value >> 16));
    PutBe16(bytes, static_cast<std::uint16_t>(value));
}
// Header writes a size of 10, so this must run after the last parameter is appended to put the
// real length into bytes 2 to 5.
void SizeFix(std::vector<std::uint8_t>& response) {
    const auto size = static_cast<std::uint32_t>(response.size());
    for (int i = 0; i < 4; ++i) {
        response[2 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
}
std::vector<std::uint8_t> Header(std::uint16_t tag, std::uint32_t rc) {
    std::vector<std::uint8_t> response;
    PutBe16(response, tag);
    PutBe32(response, 10);
    PutBe32(response, rc);
    return response;
}
// The fixed part takes 19 bytes and each bank 6, so one bank gives a response of 25 bytes and two
// give 31.
std::vector<std::uint8_t> PcrAllocation(const std::vector<std::uint16_t>& banks) {
    std::vector<std::uint8_t> response = Header(kTagNoSessions, 0);
    response.push_back(0); // no more data
    PutBe32(response, kCapabilityPcrs);
    PutBe32(response, static_cast<std::uint32_t>(banks.size()));
    for (std::uint16_t bank : banks) {
        PutBe16(response, bank);
        // Three bitmap bytes follow, all bits set: PCRs 0 to 23 are reported as allocated in this
        // bank.
        response.push_back(3);
        response.insert(response.end(), {0xFF, 0xFF, 0xFF});
    }
    SizeFix(response);
    return response;
}

// TRUE when the page table entry that maps the address carries the mask (or nothing maps it).
bool MappedWithMask(std::uint64_t address, std::uint64_t mask) {
    constexpr std::uint64_t kAddressBits = 0x000FFFFFFFFFF000ull;
    // The mask bit may lie inside the address bits, so it is stripped here and at each level;
    // otherwise the table address would point outside guest memory.
    std::uint64_t table = machine().registers().Cr3 & kAddressBits & ~mask;
    for (int level = 4; level >= 1; --level) {
        // Nine address bits select the entry at each level. For 0xFED40000 the indexes are 0, 3,
        // 0x1F6 and 0x140 from level 4 down to 1.
        const std::uint64_t index = (address >> (12 + 9 * (level - 1))) & 0x1FF;
        const std::uint64_t at = table + index * 8;
        if (!GuestMemory::contains(at, 8)) {
            return true;
        }
        std::uint64_t entry = 0;
        std::memcpy(&entry, GuestMemory::pointer(at), 8);
        if ((entry & 1) == 0) {
            return true;
        }
        // Bit 7 at levels 3 and 2 marks a 1 GB or 2 MB page, which ends the walk early. Only this
        // last entry's mask bit counts, not those of the tables above it.
        if (level == 1 || ((level == 2 || level == 3) && (entry & 0x80) != 0)) {
            return (entry & mask) != 0;
        }
        table = entry & kAddressBits & ~mask;
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> TpmBuiltInResponse(const std::vector<std::uint8_t>& command) {
    const std::uint32_t code = Be32(command, 6);
    if (code == kGetRandom && command.size() >= 12) {
        // The requested count is big-endian and capped at 64: a request for 100 bytes returns 64,
        // running from 0xA0 to 0xDF.
        const std::size_t count = std::min<std::size_t>((command[10] << 8) | command[11], 64);
        std::vector<std::uint8_t> response = Header(kTagNoSessions, 0);
        PutBe16(response, static_cast<std::uint16_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            response.push_back(static_cast<std::uint8_t>(0xA0 + i));
        }
        SizeFix(response);
        return response;
    }
    if (code == kHierarchyChangeAuth) {
        std::vector<std::uint8_t> response = Header(kTagSessions, 0);
        PutBe32(response, 0);                                // parameter size
        response.insert(response.end(), {0, 0, 0x01, 0, 0}); // nonce, attributes, HMAC
        SizeFix(response);
        return response;
    }
    if (code == kGetCapability && Be32(command, 10) == kCapabilityPcrs) {
        return PcrAllocation({0x000B});
    }
    return Header(kTagNoSessions, kRcCommandCode);
}

TpmDevice::TpmDevice(IoBus& mmio, TpmInterface interface, TpmBackend backend, TpmFaults faults)
    : mmio_(mmio), interface_(interface), backend_(std::move(backend)), faults_(std::move(faults)) {
    // With never_idle the device must start out of idle too, or the first status read would show
    // the bit.
    crb_idle_ = !faults_.never_idle;
    mmio_.claim(kBase, kSize, *this);
}

TpmDevice::~TpmDevice() {
    mmio_.release(*this);
}

bool TpmDevice::Served(std::uint64_t offset, bool write) {
    // The walk is repeated for each access, so a guest that remaps the page is served from then
    // on. A zero mask skips the walk.
    if (encryption_mask_ != 0 && MappedWithMask(kBase + offset, encryption_mask_)) {
        refused_.push_back({kBase + offset, write});
        return false;
    }
    return true;
}

bool TpmDevice::CommandFaulted(const std::vector<std::uint8_t>& command) const {
    // Without only_command every command is hit. A command shorter than 10 bytes has no full code
    // and compares as 0.
    return !faults_.only_command || Be32(command, 6) == *faults_.only_command;
}

std::vector<std::uint8_t> TpmDevice::Execute(const std::vector<std::uint8_t>& command) {
    std::vector<std::uint8_t> response;
    // The configured banks replace the answer altogether, so the backend does not see this query.
    if (faults_.pcr_banks && Be32(command, 6) == kGetCapability && Be32(command, 10) == kCapabilityPcrs) {
        response = PcrAllocation(*faults_.pcr_banks);
    } else {
        response = backend_ ? backend_(command) : TpmBuiltInResponse(command);
    }
    // From here on the response has at least a full header, which the patches of bytes 0 to 5
    // below rely on.
    if (response.size() < 10) {
        response = Header(kTagNoSessions, 0x101); // TPM_RC_FAILURE: the backend gave no answer
    }
    if (faults_.response_tag && CommandFaulted(command)) {
        response[0] = static_cast<std::uint8_t>(*faults_.response_tag >> 8);
        response[1] = static_cast<std::uint8_t>(*faults_.response_tag);
    }
    // Only the size field changes; the response keeps its real length, so the header can claim
    // more or fewer bytes than follow.
    if (faults_.response_size && CommandFaulted(command)) {
        for (int i = 0; i < 4; ++i) {
            response[2 + i] = static_cast<std::uint8_t>(*faults_.response_size >> (24 - 8 * i));
        }
    }
    // Logged after the faults are applied, so the log holds the response as the guest receives it.
    exchanges_.push_back({command, response});
    return response;
}

std::uint64_t TpmDevice::read(std::uint64_t offset, unsigned width, const AccessContext&) {
    if (!Served(offset, false)) {
        // All ones in the width of the access: one byte gives 0xFF, four give 0xFFFFFFFF.
        return ~std::uint64_t{0} >> (64 - 8 * width);
    }
    return interface_ == TpmInterface::Crb ? CrbRead(offset, width) : TisRead(offset, width);
}

void TpmDevice::write(std::uint64_t offset, unsigned width, std::uint64_t value, const AccessContext&) {
    if (!Served(offset, true)) {
        return;
    }
    if (interface_ == TpmInterface::Crb) {
        CrbWrite(offset, width, value);
    } else {
        TisWrite(offset, width, value);
    }
}

// ---- TIS and PTP FIFO ----

std::uint64_t TpmDevice::TisRead(std::uint64_t offset, unsigned width) {
    const bool fifo = interface_ == TpmInterface::Fifo;
    switch (offset) {
    case 0x00: // access: valid, and the active locality once granted
        return 0x80 | (locality_ ? 0x20 : 0);
    case 0x14: // interface capability: the interface version in bits 28-30 (3: PTP FIFO)
        return fifo ? 0x30000000u | 0x000006FFu : 0x000006FFu;
    case 0x30: // interface identifier: PTP FIFO, FIFO capable; a TIS device has none (all ones)
        return fifo ? 0x00002000u : 0xFFFFFFFFu;
    case 0x18: {
        std::uint8_t status = 0x80;
        if (tis_ == TisState::Ready && !faults_.never_ready) {
            status |= 0x40;
        }
        if (tis_ == TisState::Reception) {
            const std::uint32_t size = Be32(command_, 2);
            // The device expects more data until the six bytes holding the size field, and then as
            // many bytes as it names, have arrived. The length test is needed because Be32 returns
            // 0 for a shorter command.
            if (command_.size() < 6 || command_.size() < size) {
                status |= 0x08;
            }
        }
        if (tis_ == TisState::Completion && response_at_ < response_.size()) {
            status |= 0x10;
        }
        // The burst count sits above the status byte, so a 32-bit read in the Ready state gives
        // 0x40C0.
        return width == 1 ? status : status | (std::uint64_t{faults_.burst_zero ? 0u : 64u} << 8);
    }
    case 0x19:
        return faults_.burst_zero ? 0 : 64;
    case 0x1A:
        return 0;
    case 0x24:
        // Each read consumes one byte whatever its width. After the last one the data-available
        // bit drops and further reads give 0xFF.
        if (tis_ == TisState::Completion && response_at_ < response_.size()) {
            return response_[response_at_++];
        }
        return 0xFF;
    default:
        return 0;
    }
}

void TpmDevice::TisWrite(std::uint64_t offset, unsigned width, std::uint64_t value) {
    switch (offset) {
    case 0x00:
        if ((value & 0x02) != 0 && !faults_.never_granted) {
            locality_ = true;
        }
        // Tested after the request bit, so a write with both bits set leaves the locality
        // released.
        if ((value & 0x20) != 0) {
            locality_ = false;
        }
        return;
    case 0x18:
        // The cancel bit is bit 24, so only a 32-bit write can carry it.
        if (width == 4 && (value & 0x01000000) != 0) { // cancel
            tis_ = TisState::Ready;
            command_.clear();
            return;
        }
        // Command ready is accepted in any state: it drops a half-written command or an unread
        // response, and wins over a go bit in the same write.
        if ((value & 0x40) != 0) {
            tis_ = TisState::Ready;
            command_.clear();
            response_.clear();
            // Go counts only once a command byte has arrived. Under never_data the state stays
            // Reception, so data available never shows and the command is neither executed nor
            // logged.
            response_at_ = 0;
        } else if ((value & 0x20) != 0 && tis_ == TisState::Reception &&
                   !(faults_.never_data && CommandFaulted(command_))) {
            response_ = Execute(command_);
            response_at_ = 0;
            tis_ = TisState::Completion;
        }
        return;
    case 0x24:
        // The first byte moves Ready to Reception. Bytes written while Idle or in Completion are
        // dropped, so the guest must request ready before each command.
        if (tis_ == TisState::Ready || tis_ == TisState::Reception) {
            tis_ = TisState::Reception;
            command_.push_back(static_cast<std::uint8_t>(value));
        }
        return;
    default:
        return;
    }
}

// ---- PTP CRB ----

std::uint64_t TpmDevice::CrbRead(std::uint64_t offset, unsigned width) {
    if (offset >= 0x80 && offset < 0x80 + buffer_.size()) {
        std::uint64_t value = 0;
        // A read running over the buffer's end copies only the bytes that exist; the upper bytes
        // of value stay 0.
        std::memcpy(&value, buffer_.data() + (offset - 0x80),
                    std::min<std::size_t>(width, 0x80 + buffer_.size() - offset));
        return value;
    }
    switch (offset) {
    case 0x00: // locality state: valid, established, the locality assigned once granted
        return 0x81 | (locality_ ? 0x02 : 0);
    case 0x0C: // locality status: granted
        return locality_ ? 1 : 0;
    case 0x30: // interface identifier: CRB, version 1, CRB capable, idle bypass as configured
        return 0x00004011u | (faults_.crb_idle_bypass ? 0x200u : 0u);
    case 0x34:
        return 0;
    case 0x40:
        return crb_request_;
    case 0x44:
        return crb_idle_ ? 0x2 : 0;
    case 0x48:
        return crb_cancel_;
    case 0x4C:
        return crb_start_;
    case 0x58:
        return crb_fields_[0];
    case 0x5C:
        return crb_fields_[1];
    case 0x60:
        return crb_fields_[2];
    case 0x64:
        return crb_fields_[3];
    case 0x68:
        return width == 8 ? crb_fields_[4] : crb_fields_[4] & 0xFFFFFFFF;
    case 0x6C:
        return crb_fields_[4] >> 32;
    default:
        return 0;
    }
}

void TpmDevice::CrbWrite(std::uint64_t offset, unsigned width, std::uint64_t value) {
    if (offset >= 0x80 && offset < 0x80 + buffer_.size()) {
        std::memcpy(buffer_.data() + (offset - 0x80), &value,
                    std::min<std::size_t>(width, 0x80 + buffer_.size() - offset));
        return;
    }
    switch (offset) {
    case 0x08:
        if ((value & 1) != 0 && !faults_.never_granted) {
            locality_ = true;
        }
        if ((value & 2) != 0) {
            locality_ = false;
        }
        return;
    case 0x40:
        if ((value & 1) != 0) { // command ready: leave idle
            // A request that reads back as 0 has been carried out. never_ready leaves it at 1 and
            // the idle state unchanged, so a guest polling it sees no progress.
            crb_request_ = faults_.never_ready ? 1u : 0u;
            if (!faults_.never_ready) {
                crb_idle_ = false;
            }
        } else if ((value & 2) != 0) { // go idle
            crb_request_ = 0;
            crb_idle_ = !faults_.never_idle;
        }
        return;
    case 0x48:
        crb_cancel_ = static_cast<std::uint32_t>(value);
        // Cancelling also clears a start left pending by never_data. The cancel register keeps its
        // value, and start is ignored until the guest writes 0 back.
        if (value == 1) {
            crb_start_ = 0;
        }
        return;
    case 0x4C:
        if ((value & 1) != 0 && crb_cancel_ == 0) {
            crb_start_ = 1;
            // The header's size decides how much is run, limited to the buffer: a claimed size of
            // 0xFFFFFFFF copies 0xF80 bytes.
            const std::uint32_t size =
                std::min<std::uint32_t>(Be32(buffer_, 2), static_cast<std::uint32_t>(buffer_.size()));
            const std::vector<std::uint8_t> command(buffer_.begin(), buffer_.begin() + size);
            if (!(faults_.never_data && CommandFaulted(command))) {
                const std::vector<std::uint8_t> response = Execute(command);
                // Command and response share the buffer. Only the response's length is
                // overwritten, so bytes of a longer command remain behind it.
                std::memcpy(buffer_.data(), response.data(), std::min(response.size(), buffer_.size()));
                crb_start_ = 0;
            }
        }
        return;
    // The size and address fields are merely stored and read back; commands and responses always
    // go through buffer_, whatever address the guest writes.
    case 0x58:
        crb_fields_[0] = value;
        return;
    case 0x5C:
        crb_fields_[1] = value;
        return;
    case 0x60:
        crb_fields_[2] = value;
        return;
    case 0x64:
        crb_fields_[3] = value;
        return;
    case 0x68:
        // A narrower write replaces the low half only; the high half is kept, or set through 0x6C,
        // so the two halves may come in either order.
        crb_fields_[4] = width == 8 ? value : (crb_fields_[4] & ~0xFFFFFFFFull) | (value & 0xFFFFFFFF);
        return;
    case 0x6C:
        crb_fields_[4] = (crb_fields_[4] & 0xFFFFFFFF) | (value << 32);
        return;
    default:
        return;
    }
}

} // namespace simvm
