/*
 * Stands in for the SMM core: it keeps SMRAM allocations, a protocol database and SMI handlers,
 * and offers them to drivers through a system table. The table's functions carry no object
 * pointer, so they all go through the single running core. LoadDriver runs a driver's entry with
 * SMRAM open and hooks the core into the processor driver once that has published its
 * configuration protocol. From then on each SMI enters at EntryPoint and RunSmi delivers, in a
 * fixed order, the work queued outside SMM. Code outside queues requests and then raises an SMI;
 * nothing is dispatched at the moment of queueing.
 */
#include "smm/smm_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Guid/MemoryAttributesTable.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmConfiguration.h"
#include "Protocol/SmmReadyToLock.h"
#include "dxe/handle_buffer.h"
#include "machine.h"

namespace simvm::smm {

namespace {

// Set by the constructor and cleared by the destructor, so at most one core exists at a time.
SmmCore* g_current = nullptr;
// The protocol that marks the handles the core makes for the SMM drivers it loads (their image handles).
constexpr EFI_GUID kSmmImageHandleGuid = {
    0x5E1A1C3D, 0x0B7F, 0x4C21, {0x9A, 0x4E, 0x71, 0x3B, 0x2D, 0x8C, 0x60, 0x15}};
// A pool block starts this far into its first page, so its address is 16-byte aligned but not page
// aligned.
constexpr UINTN kPoolHeader = 16;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

SmmCore& Core() {
    return SmmCore::Current();
}

// The only two memory types that the page and pool allocators accept; a request for another type
// is an invalid parameter.
bool SmramType(EFI_MEMORY_TYPE type) {
    return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

} // namespace

// The address of this object is the EFI_HANDLE drivers hold, so it is kept behind a unique_ptr and
// does not move when the list grows.
struct SmmCore::Handle {
    struct Entry {
        EFI_GUID Guid;
        void* Interface;
    };
    std::vector<Entry> Protocols;
};

// Type has a meaning only when Root is false. The object's address is the dispatch handle returned
// to the registrant.
struct SmmCore::Handler {
    bool Root;
    EFI_GUID Type;
    EFI_SMM_HANDLER_ENTRY_POINT2 Function;
};

struct SmmCore::Notify {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
};

// A message that the core owns until its SMI. Done receives all of Bytes; a smaller size written
// back by the handler does not shorten it.
struct SmmCore::PendingBuffer {
    EFI_GUID Type;
    std::vector<std::uint8_t> Bytes;
    std::function<void(EFI_STATUS, const std::vector<std::uint8_t>&)> Done;
};

SmmCore& SmmCore::Current() {
    // Stops the process with a message, since a table function called without a core has no object
    // to work on.
    if (g_current == nullptr) {
        std::fprintf(stderr, "no SMM core is running\n");
        std::abort();
    }
    return *g_current;
}

SmmCore::SmmCore(dxe::DxeCore& dxe, SmmPlatform& platform, SmmCoreOptions options)
    : dxe_(dxe), platform_(platform), options_(std::move(options)) {
    // The table functions can serve only one core, so a second one is refused instead of silently
    // taking over the first one's drivers.
    if (g_current != nullptr) {
        std::fprintf(stderr, "an SMM core is already running\n");
        std::abort();
    }
    g_current = this;
    // The tables are filled before the protocols are installed, so whoever finds a protocol finds
    // its functions set.
    BuildTables();
    dxe_.InstallProtocol(&dxe_handle_, gEfiSmmBase2ProtocolGuid, &base2_);
    dxe_.InstallProtocol(&dxe_handle_, gEfiSmmAccess2ProtocolGuid, &access2_);
}

SmmCore::~SmmCore() {
    // Modules go while g_current is still set, because code that runs on unloading may call the
    // core, and Current would abort without one.
    modules_.clear();
    g_current = nullptr;
}

// Fills the three tables with captureless lambdas that forward to the running core. Where a method
// takes its GUID by reference, the lambda turns a null pointer into an invalid-parameter status
// before dereferencing it.
void SmmCore::BuildTables() {
    smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
    smst_.Hdr.Revision = EFI_SMM_SYSTEM_TABLE2_REVISION;
    smst_.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
    smst_.SmmInstallConfigurationTable = [](const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* guid, VOID* table,
                                            UINTN) EFIAPI -> EFI_STATUS {
        return guid == nullptr ? EFI_INVALID_PARAMETER : Core().InstallConfigurationTable(*guid, table);
    };
    smst_.SmmAllocatePool = [](EFI_MEMORY_TYPE t, UINTN s, VOID** b)
                                EFIAPI { return Core().AllocatePool(t, s, b); };
    smst_.SmmFreePool = [](VOID* b) EFIAPI { return Core().FreePool(b); };
    smst_.SmmAllocatePages = [](EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a)
                                 EFIAPI { return Core().AllocatePages(t, m, n, a); };
    smst_.SmmFreePages = [](EFI_PHYSICAL_ADDRESS a, UINTN n) EFIAPI { return Core().FreePages(a, n); };
    smst_.SmmInstallProtocolInterface = [](EFI_HANDLE* h, EFI_GUID* g, EFI_INTERFACE_TYPE, VOID* i) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().InstallProtocol(h, *g, i);
    };
    smst_.SmmUninstallProtocolInterface = [](EFI_HANDLE h, EFI_GUID* g, VOID* i) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().UninstallProtocol(h, *g, i);
    };
    smst_.SmmHandleProtocol = [](EFI_HANDLE h, EFI_GUID* g, VOID** i) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().HandleProtocol(h, *g, i);
    };
    smst_.SmmRegisterProtocolNotify = [](const EFI_GUID* g, EFI_SMM_NOTIFY_FN f, VOID** r) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().RegisterProtocolNotify(*g, f, r);
    };
    // The GUID is passed on as a pointer, because a search for all handles may come without one.
    smst_.SmmLocateHandle = [](EFI_LOCATE_SEARCH_TYPE t, EFI_GUID* g, VOID*, UINTN* s, EFI_HANDLE* b)
                                EFIAPI { return Core().LocateHandle(t, g, s, b); };
    smst_.SmmLocateProtocol = [](EFI_GUID* g, VOID*, VOID** i) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().LocateProtocol(*g, i);
    };
    smst_.SmiManage = [](const EFI_GUID* t, const VOID* c, VOID* b, UINTN* s)
                          EFIAPI { return Core().SmiManage(t, c, b, s); };
    smst_.SmiHandlerRegister = [](EFI_SMM_HANDLER_ENTRY_POINT2 h, const EFI_GUID* t, EFI_HANDLE* d)
                                   EFIAPI { return Core().SmiHandlerRegister(h, t, d); };
    smst_.SmiHandlerUnRegister = [](EFI_HANDLE d) EFIAPI { return Core().SmiHandlerUnRegister(d); };

    base2_.InSmm = [](const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* in_smram) EFIAPI -> EFI_STATUS {
        if (in_smram == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *in_smram = machine().processor().InSmm.load() ? TRUE : FALSE;
        return EFI_SUCCESS;
    };
    base2_.GetSmstLocation = [](const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst)
                                 EFIAPI -> EFI_STATUS {
        if (smst == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *smst = Core().Smst();
        return EFI_SUCCESS;
    };
    // Open and Lock exclude each other: a locked SMRAM cannot be opened, and an open one must be
    // closed before it can be locked.
    access2_.Open = [](EFI_SMM_ACCESS2_PROTOCOL* self) EFIAPI -> EFI_STATUS {
        if (self->LockState) {
            return EFI_DEVICE_ERROR;
        }
        Core().platform_.smram().set_open(true);
        self->OpenState = TRUE;
        return EFI_SUCCESS;
    };
    access2_.Close = [](EFI_SMM_ACCESS2_PROTOCOL* self) EFIAPI -> EFI_STATUS {
        Core().platform_.smram().set_open(false);
        self->OpenState = FALSE;
        return EFI_SUCCESS;
    };
    access2_.Lock = [](EFI_SMM_ACCESS2_PROTOCOL* self) EFIAPI -> EFI_STATUS {
        if (self->OpenState) {
            return EFI_DEVICE_ERROR;
        }
        self->LockState = TRUE;
        return EFI_SUCCESS;
    };
    // Follows the usual two-call pattern. With two ranges of 32 bytes each, a call with size 0
    // returns EFI_BUFFER_TOO_SMALL and sets 64, and a second call with 64 bytes copies the
    // descriptors. With no ranges it succeeds without touching the map.
    access2_.GetCapabilities = [](const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* size, EFI_SMRAM_DESCRIPTOR* map)
                                   EFIAPI -> EFI_STATUS {
        if (size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        const auto& ranges = Core().options_.Ranges;
        const UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        *size = needed;
        if (needed != 0) {
            std::memcpy(map, ranges.data(), needed);
        }
        return EFI_SUCCESS;
    };
}

// Returns the status of the driver's own entry; whether the core got registered with the processor
// driver does not show in it.
EFI_STATUS SmmCore::LoadDriver(const std::string& path, const std::string& name, const char* entry_symbol) {
    Smram& smram = platform_.smram();
    // SMRAM is opened directly and not through the access protocol, so a driver can be loaded
    // after Lock as well. OpenState is set by hand to agree with it.
    smram.set_open(true);
    access2_.OpenState = TRUE;
    // The module stays loaded until the core is destroyed, even if its entry fails, because
    // handlers and protocols may point into its code.
    modules_.push_back(std::make_unique<LoadedModule>(path, name));
    auto entry = modules_.back()->entry<EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE*)>(entry_symbol);
    EFI_HANDLE image = nullptr;
    // Only the address matters: it gives the image handle's marker protocol an interface that is
    // not null.
    static std::uint8_t image_tag = 0;
    dxe_.InstallProtocol(&image, kSmmImageHandleGuid, &image_tag);
    const EFI_STATUS status = entry(image, dxe_.SystemTable());
    EFI_SMM_CONFIGURATION_PROTOCOL* configuration = nullptr;
    // Looked up after the driver's entry, which is where the protocol may have been installed.
    // Once a registration has succeeded, entry_ is set and later loads skip this step.
    if (entry_ == nullptr && dxe_.LocateProtocol(gEfiSmmConfigurationProtocolGuid, nullptr,
                                                 reinterpret_cast<void**>(&configuration)) == EFI_SUCCESS) {
        if (configuration->RegisterSmmEntry(configuration, &EntryPoint) == EFI_SUCCESS) {
            entry_ = &EntryPoint;
        }
    }
    smram.set_open(false);
    access2_.OpenState = FALSE;
    return status;
}

// Static because the processor driver stores a plain function pointer; the core is found through
// Core().
VOID EFIAPI SmmCore::EntryPoint(const EFI_SMM_ENTRY_CONTEXT* context) {
    Core().RunSmi(context);
}

// Performs one SMI in this order: end of DXE, ready to lock, copied messages, messages in place,
// root handlers. Each step adds its name to the record, so an SMI with the end of DXE and one
// message is recorded as "end-of-dxe", "communicate", "root".
void SmmCore::RunSmi(const EFI_SMM_ENTRY_CONTEXT* context) {
    // Refreshed in every SMI, because the processor count, the executing processor and the
    // save-state pointers come with this entry's context.
    smst_.SmmStartupThisAp = context->SmmStartupThisAp;
    smst_.CurrentlyExecutingCpu = context->CurrentlyExecutingCpu;
    smst_.NumberOfCpus = context->NumberOfCpus;
    smst_.CpuSaveStateSize = context->CpuSaveStateSize;
    smst_.CpuSaveState = context->CpuSaveState;
    SmiRecord record{context->CurrentlyExecutingCpu, context->NumberOfCpus, {}};
    if (pending_end_of_dxe_) {
        // Cleared before the install, whose notifications run at once; a request made by one of
        // them is then kept and not overwritten.
        pending_end_of_dxe_ = false;
        EFI_HANDLE handle = nullptr;
        InstallProtocol(&handle, gEfiSmmEndOfDxeProtocolGuid, nullptr);
        record.Ran.push_back("end-of-dxe");
    }
    if (pending_ready_to_lock_) {
        pending_ready_to_lock_ = false;
        // Published before the protocol, so that drivers notified of ready-to-lock already find
        // the table among the configuration tables.
        PublishMemoryAttributesTable();
        EFI_HANDLE handle = nullptr;
        InstallProtocol(&handle, gEfiSmmReadyToLockProtocolGuid, nullptr);
        record.Ran.push_back("ready-to-lock");
    }
    std::vector<PendingBuffer> buffers;
    // Taking the whole queue first means that a message queued by a handler or by Done waits for
    // the next SMI and does not disturb this loop.
    buffers.swap(pending_buffers_);
    for (PendingBuffer& pending : buffers) {
        UINTN size = pending.Bytes.size();
        const EFI_STATUS status = SmiManage(&pending.Type, nullptr, pending.Bytes.data(), &size);
        record.Ran.push_back("communicate");
        if (pending.Done) {
            pending.Done(status, pending.Bytes);
        }
    }
    std::vector<void*> in_place;
    in_place.swap(pending_in_place_);
    for (void* header : in_place) {
        // The core reads and writes the header as the platform allows it; the message is the handlers'.
        auto* h = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(header);
        // Type and size are copied out of the header, so the dispatch works on these copies even
        // if a handler changes the header.
        EFI_GUID type{};
        UINTN size = 0;
        platform_.host_access([&] {
            type = h->HeaderGuid;
            size = h->MessageLength;
        });
        // The returned status is not kept; the sender learns the outcome from what the handler
        // writes into the message.
        SmiManage(&type, nullptr, h->Data, &size);
        platform_.host_access([&] { h->MessageLength = size; });
        record.Ran.push_back("communicate");
    }
    // A null type selects the root handlers. They run in every SMI and come last, after all queued
    // messages.
    SmiManage(nullptr, nullptr, nullptr, nullptr);
    record.Ran.push_back("root");
    smis_.push_back(std::move(record));
}

// The bytes are moved into the queue, so the sender need not keep them, and the outcome arrives
// through done during the next SMI.
void SmmCore::Communicate(const EFI_GUID& handler_type, std::vector<std::uint8_t> buffer,
                          std::function<void(EFI_STATUS, const std::vector<std::uint8_t>&)> done) {
    pending_buffers_.push_back(PendingBuffer{handler_type, std::move(buffer), std::move(done)});
}

// Only the pointer is queued, so the buffer has to stay valid until the SMI has finished with it.
void SmmCore::CommunicateInPlace(void* header) {
    pending_in_place_.push_back(header);
}

EFI_STATUS SmmCore::RegisterRootHandler(EFI_SMM_HANDLER_ENTRY_POINT2 handler, EFI_HANDLE* dispatch) {
    return SmiHandlerRegister(handler, nullptr, dispatch);
}

// --- SMRAM pages and pool: first fit over the heap part of SMRAM, each allocation with its type ---

EFI_STATUS SmmCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
    if (memory == nullptr || type >= MaxAllocateType || !SmramType(memory_type)) {
        return EFI_INVALID_PARAMETER;
    }
    // A request for no pages fails with a different status from a malformed one.
    if (pages == 0) {
        return EFI_OUT_OF_RESOURCES;
    }
    // New and split allocations are appended out of order, so the list is sorted here to make the
    // candidates below run from low to high addresses.
    std::sort(pages_.begin(), pages_.end(),
              [](const Allocation& a, const Allocation& b) { return a.Base < b.Base; });
    const EFI_PHYSICAL_ADDRESS heap_end = options_.HeapBase + options_.HeapSize;
    const UINTN bytes = pages * EFI_PAGE_SIZE;
    // Tells whether the request lies inside the heap and overlaps no allocation. Ranges are half
    // open, so a request at 0x3000 may directly follow an allocation from 0x1000 to 0x3000. The
    // heap test subtracts only after it has established that at is not past the end.
    auto fits = [&](EFI_PHYSICAL_ADDRESS at) {
        if (at < options_.HeapBase || at > heap_end || heap_end - at < bytes) {
            return false;
        }
        for (const Allocation& a : pages_) {
            if (at < a.Base + a.Pages * EFI_PAGE_SIZE && a.Base < at + bytes) {
                return false;
            }
        }
        return true;
    };
    EFI_PHYSICAL_ADDRESS found = 0;
    bool ok = false;
    if (type == AllocateAddress) {
        // A fixed address must be page aligned and free; no other place is tried.
        ok = (*memory & EFI_PAGE_MASK) == 0 && fits(*memory);
        found = *memory;
    } else {
        // The lowest free place starts either at the heap base or where some allocation ends, so
        // only those are tried. With 2 pages taken at the base and 1 page taken 5 pages in, a
        // request for 3 pages lands at page 2 and one for 4 pages at page 6.
        std::vector<EFI_PHYSICAL_ADDRESS> candidates{options_.HeapBase};
        for (const Allocation& a : pages_) {
            candidates.push_back(a.Base + a.Pages * EFI_PAGE_SIZE);
        }
        for (EFI_PHYSICAL_ADDRESS at : candidates) {
            // The limit is inclusive and applies to the last byte: one page at 0x1000 fits a limit
            // of 0x1FFF but not 0x1FFE.
            if (fits(at) && (type != AllocateMaxAddress || at + bytes - 1 <= *memory)) {
                found = at;
                ok = true;
                break;
            }
        }
    }
    if (!ok) {
        return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    }
    // The type is stored with the range, and MemoryTypeOf answers from it.
    pages_.push_back(Allocation{found, pages, memory_type});
    *memory = found;
    return EFI_SUCCESS;
}

EFI_STATUS SmmCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    // A free may give back any whole-page part of an allocation (aligned allocations free head and tail).
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        const EFI_PHYSICAL_ADDRESS end = it->Base + it->Pages * EFI_PAGE_SIZE;
        if (memory < it->Base || memory >= end || (memory & EFI_PAGE_MASK) != 0) {
            continue;
        }
        // The part must end within the same allocation, so one call cannot free across two
        // neighbours.
        if (pages == 0 || memory + pages * EFI_PAGE_SIZE > end) {
            return EFI_INVALID_PARAMETER;
        }
        // Copied before the erase, because the head and tail are computed from it. Freeing 2 pages
        // at 0x12000 out of 8 pages at 0x10000 leaves 2 pages at 0x10000 and 4 pages at 0x14000,
        // both with the old type.
        const Allocation whole = *it;
        pages_.erase(it);
        if (memory > whole.Base) {
            pages_.push_back(Allocation{whole.Base, (memory - whole.Base) / EFI_PAGE_SIZE, whole.Type});
        }
        const EFI_PHYSICAL_ADDRESS tail = memory + pages * EFI_PAGE_SIZE;
        if (tail < end) {
            pages_.push_back(Allocation{tail, (end - tail) / EFI_PAGE_SIZE, whole.Type});
        }
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Every pool block takes whole pages of its own, so allocating costs at least a page and freeing
// is a plain page free.
EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    if (buffer == nullptr || !SmramType(type)) {
        return EFI_INVALID_PARAMETER;
    }
    // Sizes above 1 GiB are refused here, which also keeps the rounding below from overflowing.
    if (size > (1ull << 30)) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Rounds up with the header included: 4080 bytes fill exactly one page, 4081 need two, and a
    // size of 0 still gets one page.
    const UINTN page_count = (size + kPoolHeader + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS pages = 0;
    const EFI_STATUS status = AllocatePages(AllocateAnyPages, type, page_count, &pages);
    if (EFI_ERROR(status)) {
        return status;
    }
    void* block = reinterpret_cast<void*>(pages + kPoolHeader);
    pool_[block] = PoolBlock{pages, page_count, type};
    *buffer = block;
    return EFI_SUCCESS;
}

std::vector<void*> SmmCore::PoolBlocks() const {
    std::vector<void*> blocks;
    for (const auto& [block, pages] : pool_) {
        blocks.push_back(const_cast<void*>(block));
    }
    return blocks;
}

// Accepts only a pointer that AllocatePool returned and that is still allocated. A null pointer,
// an inner address or a second free is not in the map and is an invalid parameter.
EFI_STATUS SmmCore::FreePool(void* buffer) {
    auto it = pool_.find(buffer);
    if (it == pool_.end()) {
        return EFI_INVALID_PARAMETER;
    }
    // A copy, because erasing the map entry destroys the original before its pages are freed.
    const PoolBlock block = it->second;
    pool_.erase(it);
    return FreePages(block.Pages, block.PageCount);
}

// Covers pool blocks too, as they are made of the same pages, including their header and rounding.
// An address outside every allocation has no type.
std::optional<EFI_MEMORY_TYPE> SmmCore::MemoryTypeOf(EFI_PHYSICAL_ADDRESS address) const {
    for (const Allocation& a : pages_) {
        if (address >= a.Base && address - a.Base < a.Pages * EFI_PAGE_SIZE) {
            return a.Type;
        }
    }
    return std::nullopt;
}

// --- The SMM protocol database ---

SmmCore::Handle* SmmCore::FindHandle(EFI_HANDLE handle) const {
    // The given value is compared and never dereferenced, so a handle from elsewhere is simply not
    // found.
    for (const auto& h : handles_) {
        if (h.get() == handle) {
            return h.get();
        }
    }
    return nullptr;
}

EFI_STATUS SmmCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
    if (handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    Handle* h = nullptr;
    // A null handle value asks for a new handle, which is returned through the same pointer.
    if (*handle == nullptr) {
        handles_.push_back(std::make_unique<Handle>());
        h = handles_.back().get();
        *handle = h;
    } else {
        h = FindHandle(*handle);
        if (h == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // A handle carries each GUID at most once, which keeps HandleProtocol unambiguous.
        for (const auto& e : h->Protocols) {
            if (SameGuid(e.Guid, guid)) {
                return EFI_INVALID_PARAMETER;
            }
        }
    }
    // Added before the notifications, so a notified function can already locate the protocol.
    h->Protocols.push_back(Handle::Entry{guid, interface});
    // Notifications run at once, in the order they were registered.
    std::vector<EFI_SMM_NOTIFY_FN> functions;
    // The functions are copied out first, because one of them may register or remove notifications
    // while it runs.
    for (const auto& n : notifies_) {
        if (SameGuid(n->Guid, guid)) {
            functions.push_back(n->Function);
        }
    }
    for (EFI_SMM_NOTIFY_FN function : functions) {
        function(&guid, interface, *handle);
    }
    return EFI_SUCCESS;
}

EFI_STATUS SmmCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    Handle* h = FindHandle(handle);
    if (h == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    for (auto it = h->Protocols.begin(); it != h->Protocols.end(); ++it) {
        // Both the GUID and the interface pointer must match; a right GUID with another interface
        // counts as not found.
        if (SameGuid(it->Guid, guid) && it->Interface == interface) {
            h->Protocols.erase(it);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS SmmCore::HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface) {
    Handle* h = FindHandle(handle);
    if (h == nullptr || interface == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    for (const auto& e : h->Protocols) {
        if (SameGuid(e.Guid, guid)) {
            *interface = e.Interface;
            return EFI_SUCCESS;
        }
    }
    // The handle is valid but lacks the protocol, which is kept apart from the invalid-parameter
    // status for an unknown handle.
    return EFI_UNSUPPORTED;
}

// Concerns later installs only: a protocol that is already present does not trigger the function,
// so a driver should also try to locate it. Removal goes by the registration pointer alone and
// ignores the GUID.
EFI_STATUS SmmCore::RegisterProtocolNotify(const EFI_GUID& guid, EFI_SMM_NOTIFY_FN function,
                                           void** registration) {
    if (registration == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (function == nullptr) {
        // A NULL function removes the registration.
        for (auto it = notifies_.begin(); it != notifies_.end(); ++it) {
            if (it->get() == *registration) {
                notifies_.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }
    notifies_.push_back(std::make_unique<Notify>(Notify{guid, function}));
    *registration = notifies_.back().get();
    return EFI_SUCCESS;
}

EFI_STATUS SmmCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, UINTN* size,
                                 EFI_HANDLE* buffer) {
    // A one-shot hook that runs before the arguments are checked. It is moved out before the call,
    // so a LocateHandle made inside the hook does not run it again.
    if (locate_handle_hook_) {
        std::function<void()> hook;
        hook.swap(locate_handle_hook_);
        hook();
    }
    if (size == nullptr || (type == ByProtocol && protocol == nullptr) ||
        (type != AllHandles && type != ByProtocol)) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    for (const auto& h : handles_) {
        bool match = type == AllHandles;
        for (const auto& e : h->Protocols) {
            // For a search of all handles, match is already true and the short circuit keeps a
            // null protocol pointer from being read.
            match = match || SameGuid(e.Guid, *protocol);
        }
        if (match) {
            found.push_back(h.get());
        }
    }
    return dxe::HandOutHandles(found, size, buffer);
}

// With several providers the one on the oldest handle wins. On failure the caller's pointer is set
// to null.
EFI_STATUS SmmCore::LocateProtocol(const EFI_GUID& guid, void** interface) {
    if (interface == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    for (const auto& h : handles_) {
        for (const auto& e : h->Protocols) {
            if (SameGuid(e.Guid, guid)) {
                *interface = e.Interface;
                return EFI_SUCCESS;
            }
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// --- SMI handlers ---

EFI_STATUS SmmCore::SmiManage(const EFI_GUID* handler_type, const void* context, void* buffer, UINTN* size) {
    // This result stands when no handler matches, and also when those that ran returned neither
    // success nor one of the two statuses handled below.
    EFI_STATUS result = EFI_NOT_FOUND;
    // Collected before any call, so that a handler can register others without disturbing the
    // walk; those first run in a later dispatch.
    std::vector<Handler*> matching;
    for (const auto& h : handlers_) {
        if (handler_type == nullptr ? h->Root : (!h->Root && SameGuid(h->Type, *handler_type))) {
            matching.push_back(h.get());
        }
    }
    for (Handler* h : matching) {
        const EFI_STATUS status = h->Function(h, context, buffer, size);
        // Success outranks pending, whatever the order: one handler returning pending and another
        // quiesced give EFI_SUCCESS.
        if (status == EFI_SUCCESS || status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
            result = EFI_SUCCESS;
        } else if (result != EFI_SUCCESS && status == EFI_WARN_INTERRUPT_SOURCE_PENDING) {
            result = EFI_WARN_INTERRUPT_SOURCE_PENDING;
        }
        // Only a plain EFI_SUCCESS ends a GUID dispatch; after a quiesced warning the next handler
        // still sees the buffer. Root handlers all run.
        if (handler_type != nullptr && status == EFI_SUCCESS) {
            break; // a GUID handler that took the buffer ends the dispatch
        }
    }
    return result;
}

EFI_STATUS SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handler_type,
                                       EFI_HANDLE* dispatch) {
    if (handler == nullptr || dispatch == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // The absence of a type is what makes a handler a root handler. Handlers of one kind are later
    // called in the order they were registered here.
    handlers_.push_back(std::make_unique<Handler>(
        Handler{handler_type == nullptr, handler_type ? *handler_type : EFI_GUID{}, handler}));
    *dispatch = handlers_.back().get();
    return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SmiHandlerUnRegister(EFI_HANDLE dispatch) {
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
        if (it->get() == dispatch) {
            handlers_.erase(it);
            return EFI_SUCCESS;
        }
    }
    return EFI_INVALID_PARAMETER;
}

void SmmCore::PublishMemoryAttributesTable() {
    // The SMM images of this stand-in are host code, not SMRAM: the table has no entries to give.
    void* table = nullptr;
    // Without memory the table is left out and ready-to-lock still goes ahead.
    if (AllocatePool(EfiRuntimeServicesData, sizeof(EFI_MEMORY_ATTRIBUTES_TABLE), &table) != EFI_SUCCESS) {
        return;
    }
    *static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(table) =
        EFI_MEMORY_ATTRIBUTES_TABLE{1, 0, static_cast<UINT32>(sizeof(EFI_MEMORY_DESCRIPTOR)), 0};
    InstallConfigurationTable(gSmmMemoryAttributesTableGuid, table);
}

// Adds, replaces or, with a null table, removes the entry of a GUID. Only the pointer is stored,
// so the table itself has to outlive its entry.
EFI_STATUS SmmCore::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
    for (auto it = config_.begin(); it != config_.end(); ++it) {
        if (SameGuid(it->VendorGuid, guid)) {
            if (table == nullptr) {
                config_.erase(it);
            } else {
                it->VendorTable = table;
            }
            // Count and pointer are refreshed after every change, because the vector may move its
            // storage as it grows and drivers read it directly through the system table.
            smst_.NumberOfTableEntries = config_.size();
            smst_.SmmConfigurationTable = config_.empty() ? nullptr : config_.data();
            return EFI_SUCCESS;
        }
    }
    if (table == nullptr) {
        return EFI_NOT_FOUND;
    }
    config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
    smst_.NumberOfTableEntries = config_.size();
    smst_.SmmConfigurationTable = config_.data();
    return EFI_SUCCESS;
}

} // namespace simvm::smm
