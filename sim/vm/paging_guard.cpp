/*
 * Turns the firmware's page tables into mprotect settings on guest memory, and the resulting
 * SIGSEGVs back into page faults for the firmware. update() picks one processor's CR0, CR3 and
 * CR4, and apply() walks the tables with them; the one set of settings holds for the whole guest
 * range, whichever processor touches it. OnSegv reaches the current guard through g_guard, and
 * take_fault() walks the same tables to build the error code. Faults it declines go to the handler
 * saved in g_previous.
 */
#include "paging_guard.h"

#include <csignal>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exception_delivery.h"
#include "guest_memory.h"
#include "machine.h"
#include "smram.h"

namespace simvm {

namespace {

// Bits 51:12 of an entry; the flags below them and the bits from 52 up are dropped.
constexpr std::uint64_t kAddress = 0x000FFFFFFFFFF000ull;

// The address bits of a table entry: without the memory-encryption bit of an SEV guest (leaf 0x8000001F
// EBX bits 5:0 name it), which marks a page encrypted and is no part of where it is.
std::uint64_t EntryAddressMask() {
    const GuestConfig& config = machine().config();
    const auto status = config.Msrs.find(kSevStatusMsr);
    if (status == config.Msrs.end() || (status->second & 1) == 0) {
        return kAddress;
    }
    const auto leaf = config.Cpuid.find({0x8000001F, 0});
    // The low six bits of EBX give the bit position: with 51 there, bit 51 leaves the mask, and an
    // entry 0x0008000000005003 yields the address 0x5000.
    return leaf == config.Cpuid.end() ? kAddress : kAddress & ~(1ull << (leaf->second.Ebx & 0x3F));
}
constexpr std::uint64_t kCr0Pg = 1ull << 31, kCr0Wp = 1ull << 16, kCr4La57 = 1ull << 12;

PagingGuard* g_guard = nullptr;
struct sigaction g_previous = {};
bool g_installed = false;

void Chain(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
        g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    // There is no earlier handler to call. With the default action back in place, returning reruns
    // the faulting access, and that second fault ends the process.
    std::signal(SIGSEGV, SIG_DFL);
}

void OnSegv(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
    // Bit 1 of the page-fault error code is set for a write.
    const bool write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    if (g_guard != nullptr && g_guard->take_fault(context, address, write)) {
        return;
    }
    Chain(signal, info, context);
}

void Install() {
    // A second sigaction call would save OnSegv itself in g_previous, and Chain would then call it
    // without end.
    if (g_installed) {
        return;
    }
    struct sigaction action = {};
    action.sa_sigaction = OnSegv;
    // The #PF handler may fault again (and never returns): a nested fault must still reach us.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous) != 0) {
        std::fprintf(stderr, "sim/vm: cannot install the SMM paging fault handler\n");
        std::abort();
    }
    g_installed = true;
}

// Bit 0 of rights is present, bit 1 writable. With CR0.WP clear, supervisor code may write through
// read-only entries, so rights of 1 give read and write when write_protect is false, and read
// alone when it is true.
int Protection(std::uint64_t rights, bool write_protect) {
    if ((rights & 1) == 0) {
        return PROT_NONE;
    }
    return (rights & 2) != 0 || !write_protect ? PROT_READ | PROT_WRITE : PROT_READ;
}

// Joins neighbouring ranges of equal protection into one mprotect call: 0x1000-0x2000 and
// 0x2000-0x3000, both read-only, become 0x1000-0x3000. The last range stays pending until flush(),
// so a walk must end with one. A Prot of -1 means nothing is pending.
struct Runs {
    std::uint64_t Start = 0, End = 0;
    int Prot = -1;
    void add(std::uint64_t start, std::uint64_t end, int prot) {
        if (prot == Prot && start == End) {
            End = end;
            return;
        }
        flush();
        Start = start;
        End = end;
        Prot = prot;
    }
    void flush() {
        if (Prot >= 0 && End > Start) {
            mprotect(GuestMemory::pointer(Start), End - Start, Prot);
        }
        Prot = -1;
    }
};

// Walks the part of the tables over guest memory, rights ANDed down the levels.
void Walk(std::uint64_t table, unsigned level, std::uint64_t base, std::uint64_t rights, bool wp,
          std::uint64_t address_mask, Runs& runs) {
    // The bytes one entry covers: 4 KiB at level 1, 2 MiB at level 2, 1 GiB at level 3, 512 GiB at
    // level 4.
    const std::uint64_t span = 1ull << (12 + 9 * (level - 1));
    for (unsigned i = 0; i < 512; ++i) {
        const std::uint64_t start = base + i * span;
        const std::uint64_t end = start + span;
        if (end <= GuestMemory::kBase || start >= GuestMemory::kEnd) {
            continue;
        }
        // An entry can span more than guest memory; the range is clipped so that mprotect stays
        // off the host's other pages.
        const std::uint64_t from = start < GuestMemory::kBase ? GuestMemory::kBase : start;
        const std::uint64_t to = end > GuestMemory::kEnd ? GuestMemory::kEnd : end;
        std::uint64_t entry = 0;
        std::memcpy(&entry, GuestMemory::pointer(table + i * 8), 8);
        const std::uint64_t r = rights & entry & 3;
        if ((entry & 1) == 0) {
            runs.add(from, to, PROT_NONE);
        } else if (level == 1 || ((level == 2 || level == 3) && (entry & 0x80) != 0)) {
            // The entry maps a page itself: it is at level 1, or has bit 7 set for a 2 MiB or 1
            // GiB page. As r is the AND of the levels, one read-only entry higher up makes the
            // page read-only too.
            runs.add(from, to, Protection(r, wp));
        } else if (GuestMemory::contains(entry & address_mask, 0x1000)) {
            Walk(entry & address_mask, level - 1, start, r, wp, address_mask, runs);
        } else {
            runs.add(from, to, PROT_NONE); // a table outside memory maps nothing a processor could use
        }
    }
}

} // namespace

std::recursive_mutex& PagingGuard::lock() {
    return Ram.lock();
}

PagingGuard::PagingGuard(Smram& smram) : Ram(smram) {
    Install();
    g_guard = this;
}

PagingGuard::~PagingGuard() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (Enforcing) {
        Enforcing = false;
        lift();
    }
    // A guard made later may have taken the pointer over and must keep receiving faults.
    if (g_guard == this) {
        g_guard = nullptr;
    }
}

void PagingGuard::lift() {
    if (!Enforcing && HostAccess == 0) {
        return;
    }
    mprotect(GuestMemory::pointer(GuestMemory::kBase), GuestMemory::kEnd - GuestMemory::kBase,
             PROT_READ | PROT_WRITE);
    Ram.refresh();
}

// Does nothing during a host access. host_access() calls it again after lowering its count, so
// settings that update() stored meanwhile take effect then.
void PagingGuard::apply() {
    if (!Enforcing || HostAccess != 0) {
        return;
    }
    Runs runs;
    const std::uint64_t root = Cr3 & AddressMask;
    if (FiveLevels) {
        for (unsigned i = 0; i < 512; ++i) {
            std::uint64_t entry = 0;
            std::memcpy(&entry, GuestMemory::pointer(root + i * 8), 8);
            // Only entry 0 of a five-level root is followed. It spans the first 256 TiB, so the
            // four-level walk below it starts at base 0; when it is not present, the whole guest
            // range loses access.
            if (i == 0 && (entry & 1) != 0) {
                Walk(entry & AddressMask, 4, 0, entry & 3, WriteProtect, AddressMask, runs);
            } else if (i == 0) {
                runs.add(GuestMemory::kBase, GuestMemory::kEnd, PROT_NONE);
            }
        }
    } else {
        Walk(root, 4, 0, 3, WriteProtect, AddressMask, runs);
    }
    runs.flush();
}

void PagingGuard::update() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    ProcessorSet& all = machine().processors();
    std::uint64_t cr3 = 0;
    bool wp = true, five = false;
    for (unsigned i = 0; i < all.count(); ++i) {
        Processor& p = all.at(i);
        const ProcessorRegisters& r = p.registers();
        if (p.InSmm.load() && (r.Cr0 & kCr0Pg) != 0 && r.Cr3 != 0 &&
            GuestMemory::contains(r.Cr3 & EntryAddressMask(), 0x1000)) {
            // If the calling processor does not qualify, the last one that does supplies the
            // values: with 1 and 3 qualifying and 2 calling, those of 3 are used.
            cr3 = r.Cr3;
            wp = (r.Cr0 & kCr0Wp) != 0;
            five = (r.Cr4 & kCr4La57) != 0;
            if (&p == &machine().processor()) {
                break; // the writer's own tables win
            }
        }
    }
    if (cr3 == 0) {
        if (Enforcing) {
            lift();
            Enforcing = false;
            Ram.refresh();
        }
        return;
    }
    // From a writable space: the tables may lie in pages the old settings protected.
    if (Enforcing) {
        mprotect(GuestMemory::pointer(GuestMemory::kBase), GuestMemory::kEnd - GuestMemory::kBase,
                 PROT_READ | PROT_WRITE);
    }
    Enforcing = true;
    AddressMask = EntryAddressMask();
    Cr3 = cr3;
    WriteProtect = wp;
    FiveLevels = five;
    apply();
}

bool PagingGuard::take_fault(void* context, std::uint64_t address, bool write) {
    if (!Enforcing || HostAccess != 0 || !GuestMemory::contains(address, 1)) {
        return false;
    }
    Processor& p = machine().processor();
    if (!p.InSmm.load()) {
        return false;
    }
    // What the tables say about the page: present (the fault was a write to a read-only page) or not.
    std::uint64_t table = Cr3 & AddressMask;
    bool present = true;
    for (int level = FiveLevels ? 5 : 4; level >= 1; --level) {
        std::uint64_t entry = 0;
        // Each level takes nine address bits as its index: for 0x201000, level 2 uses entry 1
        // (address >> 21) and level 1 uses entry 1 (0x201 & 0x1FF).
        std::memcpy(&entry, GuestMemory::pointer(table + ((address >> (12 + 9 * (level - 1))) & 0x1FF) * 8),
                    8);
        if ((entry & 1) == 0) {
            present = false;
            break;
        }
        if (level == 1 || ((level == 2 || level == 3) && (entry & 0x80) != 0)) {
            break;
        }
        table = entry & AddressMask;
    }
    // A write to a read-only page gives 3, a write to an absent page 2, a read of an absent page
    // 0.
    const std::uint64_t error = (present ? 1u : 0u) | (write ? 2u : 0u);
    p.registers().Cr2 = address;
    machine().trace().add(Access{AccessKind::Exception, 0, 14, error, 1, 0, {}, "processor"});
    return RedirectToGate(p, context, 14, error);
}

} // namespace simvm
