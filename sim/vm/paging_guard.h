// Paging honoured in SMM. While a processor is in SMM with paging on, the guard applies the present and
// read-only bits of its CR3's tables (with CR0.WP) to the host pages of guest memory, and reads the tables
// again at every load of CR3 or CR0. A firmware access that the tables forbid faults on the host; the
// guard turns that fault into the processor's #PF (CR2, error code), delivered through the IDT the
// firmware loaded. Faults that are not the firmware's go to the handler installed before (the sanitizer's
// or the default action).
#pragma once

#include <cstdint>
#include <mutex>

#include "smram.h"

namespace simvm {

class Processor;

class PagingGuard {
public:
    explicit PagingGuard(Smram& smram);
    ~PagingGuard();
    PagingGuard(const PagingGuard&) = delete;
    PagingGuard& operator=(const PagingGuard&) = delete;

    // Re-reads the tables of the processors in SMM (or lifts every protection when none is).
    void update();
    [[nodiscard]] bool enforcing() const { return Enforcing; }

    // Runs Body with guest memory writable (the processor model, tests), then protects it again.
    template <typename F> void host_access(F&& body) {
        std::lock_guard<std::recursive_mutex> guard(lock());
        ++HostAccess;
        lift();
        body();
        --HostAccess;
        apply();
    }

    // The signal handler's part: true when the fault at Address was a firmware access that the tables
    // forbid; the #PF has then been set up on the faulting thread.
    bool take_fault(void* context, std::uint64_t address, bool write);

private:
    void apply();
    void lift();

    std::recursive_mutex& lock();

    Smram& Ram;
    bool Enforcing = false;
    unsigned HostAccess = 0;
    std::uint64_t Cr3 = 0;
    std::uint64_t AddressMask = 0; // the address bits of a table entry on this guest
    bool WriteProtect = true;
    bool FiveLevels = false;
};

} // namespace simvm
