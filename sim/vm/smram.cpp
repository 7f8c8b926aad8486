/*
 * Models SMRAM by changing the host protection of its pages. An open flag, a count of processors
 * in SMM and host access each make the range reachable; when none holds, touching it faults.
 * Protection belongs to the whole process, so one processor in SMM opens the range for every
 * thread.
 */
#include "smram.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "guest_memory.h"

namespace simvm {

Smram::Smram(std::uint64_t base, std::uint64_t size) : Base(base), Size(size) {
    // Protection works on whole pages: a base of 0x7F000800 has low bits 0x800 and is refused.
    if ((base & 0xFFF) != 0 || (size & 0xFFF) != 0 || size == 0 || !GuestMemory::contains(base, size)) {
        std::fprintf(stderr, "sim/vm: SMRAM 0x%llx+0x%llx is not page-aligned guest memory\n",
                     static_cast<unsigned long long>(base), static_cast<unsigned long long>(size));
        std::abort();
    }
    apply();
}

Smram::~Smram() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    mprotect(GuestMemory::pointer(Base), Size, PROT_READ | PROT_WRITE);
}

bool Smram::accessible() const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Leaves out host access, which is the simulator's own and does not count as SMRAM being open.
    return Open || InSmm > 0;
}

void Smram::set_open(bool open) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    Open = open;
    apply();
}

void Smram::refresh() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    Reachable = true; // whatever the pages were set to, they are made what the state says
    const bool reachable = Open || InSmm > 0 || HostAccess > 0;
    if (!reachable) {
        Reachable = false;
        mprotect(GuestMemory::pointer(Base), Size, PROT_NONE);
    }
}

void Smram::enter_smm() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    ++InSmm;
    apply();
}

void Smram::leave_smm() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (InSmm > 0) {
        --InSmm;
    }
    apply();
}

// Callers hold Lock, except the constructor. With two processors in SMM the first to leave changes
// nothing; the second closes the range.
void Smram::apply() {
    const bool reachable = Open || InSmm > 0 || HostAccess > 0;
    if (reachable == Reachable) {
        return;
    }
    Reachable = reachable;
    mprotect(GuestMemory::pointer(Base), Size, reachable ? PROT_READ | PROT_WRITE : PROT_NONE);
}

} // namespace simvm
