#include "guest_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simvm {

GuestMemory::GuestMemory() {
    void* wanted = pointer(kBase);
    // Executable as well: firmware images (PE32+ code) run where the firmware places them in guest memory.
    void* got = mmap(wanted, kEnd - kBase, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (got != wanted) {
        std::fprintf(stderr, "sim/vm: cannot map guest memory at 0x%llx: %s\n",
                     static_cast<unsigned long long>(kBase), std::strerror(errno));
        std::abort();
    }
}

GuestMemory& GuestMemory::instance() {
    static GuestMemory memory;
    return memory;
}

void GuestMemory::reset() {
    // Anonymous private pages read as zero again after MADV_DONTNEED; untouched pages cost nothing.
    if (madvise(pointer(kBase), kEnd - kBase, MADV_DONTNEED) != 0) {
        std::fprintf(stderr, "sim/vm: cannot reset guest memory: %s\n", std::strerror(errno));
        std::abort();
    }
}

} // namespace simvm
