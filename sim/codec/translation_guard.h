// Enforces the control processor's translation table on the backed memory. Firmware memory accesses are
// plain pointer accesses into the address window, so with translation on the guard protects the host
// pages as the table says: a read-only section (the first megabyte, code) becomes read-only, a fault
// section or one whose domain denies access becomes inaccessible. The SIGSEGV that a firmware access to
// such a page raises is turned into the simulated processor's data abort, with the fault status and
// fault address registers set. Faults that are not the firmware's go to the handler that was installed
// before (the sanitizer's, or the default action).
#pragma once

#include <cstdint>
#include <vector>

namespace codecsim {

class Machine;

// Host protection of one megabyte section.
enum class SectionAccess : uint8_t { ReadWrite, ReadOnly, None };

struct SectionFault {
    SectionAccess access;
    uint32_t faultStatus; // the value the fault status register takes on a write (the worst case)
};

// What the table entry allows a privileged access, given the domain access control register.
[[nodiscard]] SectionFault TranslateSection(uint32_t entry, uint32_t domainAccess, uint32_t control);

class TranslationGuard {
public:
    // Fault status codes of section faults (domain in bits 7..4).
    static constexpr uint32_t FSR_SECTION_TRANSLATION = 0x5;
    static constexpr uint32_t FSR_SECTION_DOMAIN = 0x9;
    static constexpr uint32_t FSR_SECTION_PERMISSION = 0xD;

    explicit TranslationGuard(Machine& machine);
    ~TranslationGuard();
    TranslationGuard(const TranslationGuard&) = delete;
    TranslationGuard& operator=(const TranslationGuard&) = delete;

    // Re-reads the table and the control registers after the firmware changed one of them.
    void update();
    // Every backed page read-write again (translation off, machine reset).
    void restore();
    [[nodiscard]] bool enforcing() const { return enforcing_; }
    [[nodiscard]] SectionAccess access(uint32_t address) const;

    // Runs a host-side access (the host peer, tests) to [address, address + length) with the pages
    // writable: the host is not subject to the control processor's translation.
    template <typename F> void host_access(uint32_t address, uint32_t length, F&& body) {
        const bool lift = enforcing_ && touches_protected(address, length);
        if (lift) {
            set_range(address, length, SectionAccess::ReadWrite);
        }
        body();
        if (lift) {
            reapply(address, length);
        }
    }

    // The signal handler's part: true when the fault was a firmware access to a page this guard
    // protects (the data abort has then been taken and does not return).
    bool take_fault(const void* host_address, bool write_fault);

private:
    bool touches_protected(uint32_t address, uint32_t length) const;
    void set_range(uint32_t address, uint32_t length, SectionAccess access);
    void reapply(uint32_t address, uint32_t length);
    void protect_section(uint32_t section, SectionAccess access);

    Machine& machine_;
    bool enforcing_ = false;
    std::vector<SectionFault> sections_; // per megabyte while enforcing
};

} // namespace codecsim
