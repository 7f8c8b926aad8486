/*
 * Enforces the simulated processor's section table on host memory through mprotect and turns a
 * forbidden firmware access into a data abort. update() decodes the table into sections_ with
 * TranslateSection, then sets the page protections from it; restore() undoes both. A SIGSEGV
 * enters OnSegv, which offers it to the guard in g_guard through take_fault() and passes it to the
 * handler saved in g_previous if the guard declines. sections_ is filled only while enforcing_ is
 * true, so code that indexes it must check that flag first.
 */
#include "translation_guard.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "hal_cpu.h"
#include "machine.h"
#include "processor.h"

namespace codecsim {

namespace {

// Sections are 1 MB, and 4096 of them cover 4 GB, so a 32-bit address shifted right by 20 is
// always a valid index into the table.
constexpr uint32_t SECTION_SHIFT = 20;
constexpr uint32_t SECTION_COUNT = 4096;
constexpr uint32_t ENTRY_TYPE_MASK = 0x3;
constexpr uint32_t ENTRY_TYPE_SECTION = 0x2;
constexpr uint32_t ENTRY_DOMAIN_SHIFT = 5;
constexpr uint32_t ENTRY_AP_SHIFT = 10;
constexpr uint32_t DOMAIN_NO_ACCESS = 0;
constexpr uint32_t DOMAIN_MANAGER = 3;

// A signal handler receives no user pointer, so it finds the guard through this global. The guard
// constructed last is the one that gets the faults.
TranslationGuard* g_guard = nullptr;
struct sigaction g_previous = {};
bool g_handler_installed = false;

int Protection(SectionAccess access) {
    switch (access) {
    case SectionAccess::ReadWrite:
        return PROT_READ | PROT_WRITE;
    case SectionAccess::ReadOnly:
        return PROT_READ;
    case SectionAccess::None:
        return PROT_NONE;
    }
    return PROT_NONE;
}

// Hands a fault that is not the firmware's to whoever handled SIGSEGV before.
void Chain(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    // SIG_DFL and SIG_IGN are marker values, not functions, so they must not be called; both end
    // in the default action below.
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
        g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    // Default action: returning re-executes the access, which now ends the process as it would have.
    std::signal(SIGSEGV, SIG_DFL);
}

void OnSegv(int signal, siginfo_t* info, void* context) {
    // Where the error code is not decoded, a fault counts as a write. That fits read-only pages,
    // which do not fault on reads.
    bool write = true;
#if defined(__x86_64__)
    // Bit 1 of the page-fault error code: the access was a write.
    write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
    if (g_guard != nullptr && g_guard->take_fault(info->si_addr, write)) {
        return; // not reached: the data abort ends the run
    }
    Chain(signal, info, context);
}

void InstallHandler() {
    // A second installation would save OnSegv itself as the previous handler, and Chain would then
    // call it without end. The handler stays installed after a guard is gone; with g_guard null it
    // only chains.
    if (g_handler_installed) {
        return;
    }
    struct sigaction action = {};
    action.sa_sigaction = OnSegv;
    // The data abort runs inside the handler and never returns: a nested fault must still be taken.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous) != 0) {
        std::fprintf(stderr, "codecsim: cannot install the translation fault handler\n");
        std::abort();
    }
    g_handler_installed = true;
}

} // namespace

// Checks run from coarse to fine: entry type, domain, access permission, then the two control
// bits. Example: entry 0x32 is a section in domain 1 with AP 0. With domainAccess 0x4 the domain's
// bits are 1, so permissions are checked, and with one protect bit set the result is ReadOnly with
// status 0x10 | 0xD = 0x1D.
SectionFault TranslateSection(uint32_t entry, uint32_t domainAccess, uint32_t control) {
    const uint32_t domain = (entry >> ENTRY_DOMAIN_SHIFT) & 0xF;
    // Anything but a section descriptor, page tables included, counts as unmapped. This status
    // carries no domain number.
    if ((entry & ENTRY_TYPE_MASK) != ENTRY_TYPE_SECTION) {
        return {SectionAccess::None, TranslationGuard::FSR_SECTION_TRANSLATION};
    }
    const uint32_t domainBits = (domainAccess >> (2 * domain)) & 3;
    const uint32_t withDomain = domain << 4;
    // The value 2 is a reserved encoding and is treated like no access.
    if (domainBits == DOMAIN_NO_ACCESS || domainBits == 2) {
        return {SectionAccess::None, withDomain | TranslationGuard::FSR_SECTION_DOMAIN};
    }
    // A manager domain skips the permission check, so AP does not matter here.
    if (domainBits == DOMAIN_MANAGER) {
        return {SectionAccess::ReadWrite, 0};
    }
    const uint32_t ap = (entry >> ENTRY_AP_SHIFT) & 3;
    if (ap != 0) {
        return {SectionAccess::ReadWrite, 0}; // the processor runs privileged: AP 1..3 allow writes
    }
    const bool system = (control & HAL_CTRL_SYSTEM_PROTECT) != 0;
    const bool rom = (control & HAL_CTRL_ROM_PROTECT) != 0;
    // Exactly one of the two bits makes an AP 0 section readable; both or neither leave it without
    // access.
    if (system != rom) {
        return {SectionAccess::ReadOnly, withDomain | TranslationGuard::FSR_SECTION_PERMISSION};
    }
    return {SectionAccess::None, withDomain | TranslationGuard::FSR_SECTION_PERMISSION};
}

TranslationGuard::TranslationGuard(Machine& machine) : machine_(machine) {
    InstallHandler();
    g_guard = this;
}

TranslationGuard::~TranslationGuard() {
    // restore() reaches the memory through machine_, so the machine must outlive the guard. The
    // global is cleared only if no later guard has replaced this one.
    restore();
    if (g_guard == this) {
        g_guard = nullptr;
    }
}

void TranslationGuard::update() {
    const CacheModel& cp15 = machine_.cache();
    // Start from a writable space: the table itself may lie in a section the old settings protected.
    restore();
    if ((cp15.control & HAL_CTRL_MMU) == 0) {
        return;
    }
    // The table holds 4096 words, 16 KB, and is aligned to its size, so the low 14 bits of the
    // register are not part of the address.
    const uint32_t table = cp15.translation_table & ~0x3FFFu;
    if (!machine_.memory().is_backed(table, SECTION_COUNT * 4)) {
        // A table outside memory: every access would fault; the firmware cannot have meant it.
        machine_.simulator_error("translation enabled with the table at 0x%08x outside memory", table);
    }
    const auto* entries = static_cast<const uint32_t*>(*machine_.memory().pointer(table));
    sections_.assign(SECTION_COUNT, SectionFault{SectionAccess::ReadWrite, 0});
    // The whole table is decoded before any page is protected, because protecting a section may
    // make the table itself unreadable.
    for (uint32_t i = 0; i < SECTION_COUNT; ++i) {
        sections_[i] = TranslateSection(entries[i], cp15.domain_access, cp15.control);
    }
    enforcing_ = true;
    for (uint32_t i = 0; i < SECTION_COUNT; ++i) {
        protect_section(i, sections_[i].access);
    }
}

void TranslationGuard::restore() {
    if (!enforcing_) {
        return;
    }
    enforcing_ = false;
    for (uint32_t i = 0; i < SECTION_COUNT; ++i) {
        // Sections that were left read-write need no mprotect call.
        if (sections_[i].access != SectionAccess::ReadWrite) {
            protect_section(i, SectionAccess::ReadWrite);
        }
    }
    sections_.clear();
}

SectionAccess TranslationGuard::access(uint32_t address) const {
    return enforcing_ ? sections_[address >> SECTION_SHIFT].access : SectionAccess::ReadWrite;
}

// Protects only the backed parts of the section. The bounds are 64-bit because section 4095 ends
// at 0x100000000. Example: for section 1 and a region at 0x180000 of size 0x20000, the range is
// 0x180000 to 0x1A0000. mprotect needs a page-aligned start, so region bases must be page-aligned.
void TranslationGuard::protect_section(uint32_t section, SectionAccess access) {
    const uint64_t start = uint64_t{section} << SECTION_SHIFT;
    const uint64_t end = start + (uint64_t{1} << SECTION_SHIFT);
    for (const AddressSpace::Region& region : machine_.memory().regions()) {
        const uint64_t from = std::max<uint64_t>(start, region.base);
        const uint64_t to = std::min<uint64_t>(end, region.base + region.size);
        if (from < to) {
            mprotect(machine_.memory().window() + from, to - from, Protection(access));
        }
    }
}

// A zero length is treated as one byte, and a range running past 4 GB is cut at the last section.
// Example: 8 bytes at 0x1FFFFC end at 0x200003 and touch sections 1 and 2.
bool TranslationGuard::touches_protected(uint32_t address, uint32_t length) const {
    const uint64_t last = uint64_t{address} + (length == 0 ? 0 : length - 1);
    for (uint64_t s = address >> SECTION_SHIFT; s <= (last >> SECTION_SHIFT) && s < SECTION_COUNT; ++s) {
        if (sections_[s].access != SectionAccess::ReadWrite) {
            return true;
        }
    }
    return false;
}

// Changes the host pages only; sections_ keeps what the table says, so reapply() can put it back.
void TranslationGuard::set_range(uint32_t address, uint32_t length, SectionAccess access) {
    const uint64_t last = uint64_t{address} + (length == 0 ? 0 : length - 1);
    for (uint64_t s = address >> SECTION_SHIFT; s <= (last >> SECTION_SHIFT) && s < SECTION_COUNT; ++s) {
        protect_section(static_cast<uint32_t>(s), access);
    }
}

// Reads sections_ again, so the body that host_access() runs must not end enforcement.
void TranslationGuard::reapply(uint32_t address, uint32_t length) {
    const uint64_t last = uint64_t{address} + (length == 0 ? 0 : length - 1);
    for (uint64_t s = address >> SECTION_SHIFT; s <= (last >> SECTION_SHIFT) && s < SECTION_COUNT; ++s) {
        protect_section(static_cast<uint32_t>(s), sections_[s].access);
    }
}

bool TranslationGuard::take_fault(const void* host_address, bool write_fault) {
    if (!enforcing_ || !machine_.processor().in_firmware()) {
        return false;
    }
    const std::optional<uint32_t> address = machine_.memory().address(host_address);
    // An address outside the window or in an unbacked part of it is not one this guard could have
    // protected.
    if (!address || !machine_.memory().is_backed(*address)) {
        return false;
    }
    const SectionFault& section = sections_[*address >> SECTION_SHIFT];
    // The table allows this access, so the fault has another cause and goes to the previous
    // handler.
    if (section.access == SectionAccess::ReadWrite ||
        (section.access == SectionAccess::ReadOnly && !write_fault)) {
        return false;
    }
    // Both registers must be set first, since data_abort() does not return; the function has no
    // return value after it.
    machine_.cache().fault_status = section.faultStatus;
    machine_.cache().fault_address = *address;
    machine_.processor().data_abort();
}

} // namespace codecsim
