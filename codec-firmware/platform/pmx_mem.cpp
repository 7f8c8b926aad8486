// The driver layer's allocation functions over the system heap.
#include "memheap.h"
#include "pmx.h"
#include "quarn_fatal.h"

int PMXSYS_Malloc(uint32_t size, void** address) {
    if (size == 0) {
        PMX_LogMessage(nullptr, PMX_LOG_KIND_FATAL, "PMXSYS_Malloc: size cannot be zero");
        if (address != nullptr) {
            *address = nullptr;
        }
        return -1;
    }
    void* memory = QuarnHeap_Malloc(size);
    if (address != nullptr) {
        *address = memory;
    }
    // Out of memory is not something a caller can repair: the firmware stops here.
    assert_loop(memory != nullptr ? 1 : 0, __LINE__, "PMXSysMem", nullptr);
    return memory != nullptr ? 0 : -1;
}

int PMXSYS_Free(void* address) {
    QuarnHeap_Free(address);
    return 0;
}
