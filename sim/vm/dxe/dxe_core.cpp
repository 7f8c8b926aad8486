/*
 * Keeps the state of a simulated UEFI DXE core inside a host process: handles with their
 * protocols, events and task priority, memory allocations, configuration tables and loaded images.
 * One core exists at a time, and callbacks that can carry no object pointer reach it through
 * Current(). Installing a protocol queues the handle on matching registrations and signals their
 * events, whose functions run as soon as the task priority allows. An image is an ordinary handle
 * carrying the loaded-image protocol, so loading and removing one goes through the same protocol
 * calls. Uninstalling a protocol first asks the driver model to disconnect the drivers that hold
 * it.
 */
#include "dxe/dxe_core.h"

#include "Pi/PiDxeServices.h"
#include "Protocol/LoadedImage.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Protocol/DevicePath.h"
#include "dxe/device_path_size.h"
#include "dxe/image_record.h"
#include "machine.h"
#include "module_loader.h"

namespace simvm::dxe {

// A byte comparison is enough because an EFI_GUID is 16 bytes of fields with no padding between
// them.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

namespace {
// Set by the constructor and cleared at the end of the destructor, so a second core can be built
// only after the first is gone.
DxeCore* g_current = nullptr;
constexpr std::uint64_t kHandleMagic = 0x454C444E4148ull; // "HANDLE"
constexpr std::uint64_t kEventMagic = 0x544E455645ull;    // "EVENT"

// The object a caller's handle names: handles, events and images are the addresses of the objects the core
// owns, so a value the core never handed out finds nothing.
template <typename T> T* FindOwned(const std::vector<std::unique_ptr<T>>& owned, const void* key) {
    // The key is compared as an address and not read through, so a null or stale value from a
    // caller simply finds nothing.
    for (const auto& object : owned) {
        if (object.get() == key) {
            return object.get();
        }
    }
    return nullptr;
}
} // namespace

// A handle is a list of protocol entries, at most one for a GUID because InstallProtocol refuses
// duplicates. The address of this object is the EFI_HANDLE callers hold. Open records live inside
// the entry, so they vanish with the protocol. A pointer returned by Find is good only until
// protocols grows or shrinks.
struct DxeCore::Handle {
    std::uint64_t magic = kHandleMagic;
    struct Entry {
        EFI_GUID guid;
        void* interface;
        std::vector<OpenRecord> opens;
    };
    std::vector<Entry> protocols;
    Entry* Find(const EFI_GUID& guid) {
        for (auto& e : protocols) {
            if (e.guid == guid) {
                return &e;
            }
        }
        return nullptr;
    }
};

// An event's address is its EFI_EVENT value. The type bits decide who calls notify: CheckEvent for
// EVT_NOTIFY_WAIT, DispatchNotifies for EVT_NOTIFY_SIGNAL.
struct DxeCore::Event {
    std::uint64_t magic = kEventMagic;
    UINT32 type;
    EFI_TPL notify_tpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    // Members with an equal group GUID are signaled together by SignalEvent; an event without one
    // is signaled alone.
    std::optional<EFI_GUID> group;
    bool signaled = false;
    // Set while a notification is owed but the function has not begun. It is separate from
    // signaled, which records the state that CheckEvent reads and clears.
    bool queued = false;
};

// One registration for a protocol. The pending queue holds handles in the order of installation
// and may hold the same handle more than once, since a reinstall queues it again.
struct DxeCore::Notify {
    EFI_GUID guid;
    EFI_EVENT event;
    std::deque<EFI_HANDLE> pending;
};

void DxeCore::RecordCall(ServiceCall call) {
    // Stamping the call with the current length of the machine's trace lets a reader place it
    // between the trace entries made before and after it.
    call.trace_position = simvm::machine().trace().all().size();
    service_calls_.push_back(std::move(call));
}

// Ends the process when no core is running, so callers can use the reference without a check.
DxeCore& DxeCore::Current() {
    if (g_current == nullptr) {
        std::fprintf(stderr, "no DXE core is running\n");
        std::abort();
    }
    return *g_current;
}

DxeCore::DxeCore(DxeCoreOptions options)
    : options_(std::move(options)), console_(std::make_unique<TextConsole>(options_.columns, options_.rows)) {
    if (g_current != nullptr) {
        std::fprintf(stderr, "a DXE core is already running\n");
        std::abort();
    }
    // Published before the rest of the setup, since the service functions installed below find
    // their core through Current().
    g_current = this;
    // With guest memory the allocation services further down hand requests to it; without it they
    // use the host heap and track blocks in pool_ and pages_.
    if (options_.guest_memory) {
        guest_memory_ = std::make_unique<GuestMemoryMap>(*options_.guest_memory);
    }
    BuildTables();
    variables_.Open(options_.nv_store_path);
    // The publisher goes through InstallConfigurationTable, which replaces the pointer under the
    // same GUID, so a HOB list that starts elsewhere later still has a single table entry.
    hobs_.SetPublisher([this](void* start) { InstallConfigurationTable(gEfiHobListGuid, start); });
    InstallConfigurationTable(gEfiHobListGuid, hobs_.Start());
    if (options_.with_dxe_services_table) {
        // The table starts as zero bytes, so services not filled in below stay null. The installed
        // pointer leads into this vector, which must therefore not be resized while the core runs.
        dxe_services_.assign(sizeof(EFI_DXE_SERVICES), 0);
        auto* dxe = reinterpret_cast<EFI_DXE_SERVICES*>(dxe_services_.data());
        dxe->Hdr.Signature = DXE_SERVICES_SIGNATURE;
        dxe->Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
        if (guest_memory_) {
            dxe->GetMemorySpaceMap =
                [](UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map)
                    EFIAPI -> EFI_STATUS { return Current().GuestMemory()->GetMemorySpaceMap(count, map); };
        }
        // Table services are plain C function pointers, so the lambda captures nothing and asks
        // Current() for the core.
        dxe->GetMemorySpaceDescriptor =
            [](EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor)
                EFIAPI -> EFI_STATUS { return Current().GetMemorySpaceDescriptor(address, descriptor); };
        dxe->Dispatch = []() EFIAPI { return DxeCore::Current().Dispatch(); };
        InstallConfigurationTable(gEfiDxeServicesTableGuid, dxe);
    }
    EFI_EVENT wait_for_key = nullptr;
    // CheckEvent calls this function when the event is not yet signaled. It signals the event only
    // if a key is waiting, and CheckEvent then sees the flag and reports success.
    CreateEvent(
        EVT_NOTIFY_WAIT, TPL_NOTIFY,
        [](EFI_EVENT event, void*) EFIAPI {
            if (DxeCore::Current().Screen().HasKey()) {
                DxeCore::Current().SignalEvent(event);
            }
        },
        nullptr, nullptr, &wait_for_key);
    console_->SetWaitForKeyEvent(wait_for_key);
    EFI_HANDLE console_handle = nullptr;
    system_table_.ConsoleInHandle = system_table_.ConsoleOutHandle = system_table_.StandardErrorHandle =
        console_handle;
    if (options_.with_pcd_protocol) {
        EFI_HANDLE h = nullptr;
        InstallProtocol(&h, gPcdProtocolGuid, pcd_.Protocol());
    }
    if (options_.with_status_code_protocol) {
        status_code_protocol_.ReportStatusCode = [](EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                    UINT32 instance, const EFI_GUID* caller,
                                                    EFI_STATUS_CODE_DATA* data) EFIAPI -> EFI_STATUS {
            StatusCodeRecord record{type, value, instance, {}, {}, {}};
            if (caller != nullptr) {
                record.caller_id = *caller;
            }
            // The payload starts HeaderSize bytes in, not at the end of the structure, so a longer
            // header is skipped correctly. A header smaller than the structure leaves the record's
            // data empty.
            if (data != nullptr && data->HeaderSize >= sizeof(EFI_STATUS_CODE_DATA)) {
                record.data_type = data->Type;
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(data) + data->HeaderSize;
                // The bytes are copied because the record outlives the call, while the caller's
                // buffer need not.
                record.data.assign(bytes, bytes + data->Size);
            }
            DxeCore::Current().RecordStatusCode(std::move(record));
            return EFI_SUCCESS;
        };
        EFI_HANDLE h = nullptr;
        InstallProtocol(&h, gEfiStatusCodeRuntimeProtocolGuid, &status_code_protocol_);
    }
}

DxeCore::~DxeCore() {
    images_.clear();
    // Blocks still in the maps are the ones callers did not give back; FreePool and FreePages
    // erase an entry as they free it, so nothing is freed twice.
    for (auto& [ptr, block] : pool_) {
        std::free(const_cast<void*>(ptr));
    }
    for (auto& [address, info] : pages_) {
        std::free(reinterpret_cast<void*>(address));
    }
    g_current = nullptr;
}

// Must follow each change to config_: growing the vector can move its storage, which would leave
// the system table pointing at freed memory.
void DxeCore::RefreshConfigTable() {
    system_table_.NumberOfTableEntries = config_.size();
    system_table_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

// One call serves three purposes. A GUID already present gets the new pointer, or is removed when
// table is null; an absent GUID is appended. Removing an absent one returns EFI_NOT_FOUND.
EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
    for (auto it = config_.begin(); it != config_.end(); ++it) {
        if (it->VendorGuid == guid) {
            if (table == nullptr) {
                config_.erase(it);
            } else {
                it->VendorTable = table;
            }
            RefreshConfigTable();
            return EFI_SUCCESS;
        }
    }
    if (table == nullptr) {
        return EFI_NOT_FOUND;
    }
    config_.push_back({guid, table});
    RefreshConfigTable();
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------------------------------------------
// Memory

std::optional<EFI_MEMORY_TYPE> DxeCore::MemoryTypeOf(const void* buffer) const {
    // Both maps are keyed by the start of a block, so an address inside a block is not found in
    // them.
    if (auto it = pool_.find(buffer); it != pool_.end()) {
        return it->second.type;
    }
    if (auto it = pages_.find(reinterpret_cast<std::uintptr_t>(buffer)); it != pages_.end()) {
        return it->second.first;
    }
    if (guest_memory_) {
        return guest_memory_->TypeOf(reinterpret_cast<std::uintptr_t>(buffer));
    }
    return std::nullopt;
}

namespace {
// Conventional memory is refused because that type marks free memory in the memory map; a caller
// cannot ask for an allocation of it.
bool ValidAllocationType(UINT32 type) {
    if (type >= 0x70000000u) {
        return true; // OEM and OS loader ranges
    }
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
           type != EfiUnacceptedMemoryType;
}
} // namespace

// Returns a pool block tracked in pool_, or one from guest memory when that is modelled. The
// parameter check comes first, so an invalid request uses up none of the planned failures.
EFI_STATUS DxeCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    if (buffer == nullptr || !ValidAllocationType(type)) {
        return EFI_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    // Planned failures: fail_pool_after_ requests pass, then fail_pool_ requests fail. With 2 and
    // 1, the first two calls count fail_pool_after_ down to 0 and go on, the third takes
    // fail_pool_ to 0 and returns EFI_OUT_OF_RESOURCES, and the fourth is normal again.
    if (fail_pool_ > 0 && fail_pool_after_ > 0) {
        --fail_pool_after_;
    } else if (fail_pool_ > 0) {
        --fail_pool_;
        return EFI_OUT_OF_RESOURCES;
    }
    // Refuses more than 4 GiB before the host heap is asked; exactly 4 GiB still goes through.
    if (size > (1ull << 32)) {
        return EFI_OUT_OF_RESOURCES;
    }
    if (guest_memory_) {
        return guest_memory_->AllocatePool(type, size, buffer);
    }
    // malloc(0) may return null, which would look like a lack of memory, so an empty request takes
    // one byte. Its recorded size stays 0.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    std::memset(block, 0xAF, size); // pool memory is not zeroed: callers must not rely on it
    pool_[block] = {type, size};
    *buffer = block;
    return EFI_SUCCESS;
}

// A pointer is released only if it is found as a live block. An unknown pointer, or one freed a
// moment ago, gets EFI_INVALID_PARAMETER instead of reaching free.
EFI_STATUS DxeCore::FreePool(void* buffer) {
    if (guest_memory_ && guest_memory_->OwnsPool(buffer)) {
        return guest_memory_->FreePool(buffer);
    }
    auto it = pool_.find(buffer);
    if (it == pool_.end()) {
        return EFI_INVALID_PARAMETER;
    }
    pool_.erase(it);
    std::free(buffer);
    return EFI_SUCCESS;
}

// For AllocateMaxAddress, memory is an input (the highest usable address) as well as the output,
// so it is written only once the block is accepted.
EFI_STATUS DxeCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
    if (memory == nullptr || type >= MaxAllocateType || !ValidAllocationType(memory_type)) {
        return EFI_INVALID_PARAMETER;
    }
    // The limit is 1,048,576 pages, which is 4 GiB at 4 KiB a page. It also keeps the
    // multiplication by the page size below from overflowing.
    if (pages == 0 || pages > (1u << 20)) {
        return EFI_OUT_OF_RESOURCES;
    }
    if (guest_memory_) {
        return guest_memory_->AllocatePages(type, memory_type, pages, memory);
    }
    if (type == AllocateAddress) {
        return EFI_NOT_FOUND; // fixed addresses belong to the guest-memory model, not to this core
    }
    void* block = std::aligned_alloc(EFI_PAGE_SIZE, pages * EFI_PAGE_SIZE);
    if (block == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    // The last byte of the block is what must not exceed the limit. Two pages at 0x10000 end at
    // 0x11FFF, so a limit of 0x11FFF accepts them and 0x11FFE does not. The heap chooses the
    // address and no second attempt is made.
    if (type == AllocateMaxAddress && address + pages * EFI_PAGE_SIZE - 1 > *memory) {
        std::free(block);
        return EFI_NOT_FOUND;
    }
    pages_[address] = {memory_type, pages};
    *memory = address;
    return EFI_SUCCESS;
}

// Ranges are neither merged nor checked for overlap. GetMemorySpaceDescriptor takes the first one
// that contains the address, so the earlier declaration wins, and declared ranges win over guest
// memory.
void DxeCore::DeclareMemorySpace(EFI_PHYSICAL_ADDRESS base, std::uint64_t length, EFI_GCD_MEMORY_TYPE type) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
    descriptor.BaseAddress = base;
    descriptor.Length = length;
    descriptor.GcdMemoryType = type;
    declared_memory_space_.push_back(descriptor);
}

EFI_STATUS DxeCore::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address,
                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& declared : declared_memory_space_) {
        // Comparing the offset with the length avoids computing the end of the range, which would
        // wrap to 0 for one that reaches the top of the address space, such as base
        // 0xFFFFFFFFFFFFF000 with length 0x1000.
        if (address >= declared.BaseAddress && address - declared.BaseAddress < declared.Length) {
            *descriptor = declared;
            return EFI_SUCCESS;
        }
    }
    if (guest_memory_) {
        if (const auto found = guest_memory_->MemorySpaceOf(address)) {
            *descriptor = *found;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS DxeCore::GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptor_size,
                                 UINT32* version) {
    // The host heap has no layout to describe, so there is a memory map only with guest memory.
    if (!guest_memory_) {
        return EFI_UNSUPPORTED;
    }
    return guest_memory_->GetMemoryMap(size, map, key, descriptor_size, version);
}

EFI_STATUS DxeCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (guest_memory_) {
        return guest_memory_->FreePages(memory, pages);
    }
    auto it = pages_.find(memory);
    if (it == pages_.end()) {
        return EFI_NOT_FOUND;
    }
    // An allocation is given back whole: the address must be its start and the count must equal
    // the one allocated, otherwise it stays.
    if (it->second.second != pages) {
        return EFI_INVALID_PARAMETER;
    }
    pages_.erase(it);
    std::free(reinterpret_cast<void*>(memory));
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------------------------------------------
// Task priority and events

EFI_TPL DxeCore::RaiseTpl(EFI_TPL tpl) {
    // Raising to a lower level changes nothing. The returned level is what the caller passes to
    // RestoreTpl later.
    const EFI_TPL old = tpl_;
    if (tpl > tpl_) {
        tpl_ = tpl;
    }
    return old;
}

// Only lowers the level. Notifications held back by the higher level become due here, so the queue
// is run on each call.
void DxeCore::RestoreTpl(EFI_TPL tpl) {
    if (tpl < tpl_) {
        tpl_ = tpl;
    }
    DispatchNotifies();
}

DxeCore::Event* DxeCore::FindEvent(EFI_EVENT event) const {
    return FindOwned(events_, event);
}

EFI_STATUS DxeCore::CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void* context,
                                const EFI_GUID* group, EFI_EVENT* event) {
    if (event == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // An event's function is called either on waiting or on signaling, so both bits together are
    // refused. A function needs a priority strictly between TPL_APPLICATION and TPL_HIGH_LEVEL: at
    // application level DispatchNotifies could not find it above the current level.
    const bool wants_notify = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
    if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) {
        return EFI_INVALID_PARAMETER;
    }
    if (wants_notify &&
        (notify == nullptr || notify_tpl <= TPL_APPLICATION || notify_tpl >= TPL_HIGH_LEVEL)) {
        return EFI_INVALID_PARAMETER;
    }
    auto e = std::make_unique<Event>();
    e->type = type;
    e->notify_tpl = notify_tpl;
    e->notify = notify;
    e->context = const_cast<void*>(context);
    if (group != nullptr) {
        e->group = *group;
    }
    *event = e.get();
    // The vector holds pointers, so the address handed out as the event stays the same when the
    // vector grows.
    events_.push_back(std::move(e));
    return EFI_SUCCESS;
}

void DxeCore::QueueNotify(Event& event) {
    // A second signal before the function has run adds nothing, so two signals give one call.
    // Events without EVT_NOTIFY_SIGNAL are not queued; their flag alone tells of the signal.
    if ((event.type & EVT_NOTIFY_SIGNAL) && !event.queued) {
        event.queued = true;
    }
}

// Calls the event's notification function at the event's task priority.
void DxeCore::RunNotify(Event& event) {
    // The level is put back by plain assignment and not through RestoreTpl, so ending a
    // notification does not start another dispatch by itself.
    const EFI_TPL saved = tpl_;
    tpl_ = event.notify_tpl;
    event.notify(&event, event.context);
    tpl_ = saved;
}

// Runs queued notifications, highest priority first, while they are above the current level. A
// function at TPL_CALLBACK (8) runs at once when signaled from TPL_APPLICATION (4), but one
// signaled at TPL_NOTIFY (16) waits for RestoreTpl.
void DxeCore::DispatchNotifies() {
    // A notification that signals an event or restores the level comes back here. It returns at
    // once, and the outer loop picks up the new work after the running function ends, so
    // notifications do not nest.
    if (dispatching_) {
        return;
    }
    dispatching_ = true;
    for (;;) {
        Event* next = nullptr;
        // The search starts over after each call because a function may create, close or signal
        // events. The strict comparison lets the event created first win among equal priorities.
        for (const auto& e : events_) {
            if (e->queued && e->notify_tpl > tpl_ && (next == nullptr || e->notify_tpl > next->notify_tpl)) {
                next = e.get();
            }
        }
        if (next == nullptr) {
            break;
        }
        // Cleared before the call, so that a function which signals its own event is queued for
        // another run.
        next->queued = false;
        next->signaled = false; // a notify-signal event is reset when its notification runs
        RunNotify(*next);
    }
    dispatching_ = false;
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT event) {
    Event* e = FindEvent(event);
    if (e == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // The whole group is marked before any function runs. Running one inside the loop could change
    // events_ while it is being walked.
    if (e->group) {
        for (const auto& member : events_) {
            if (member->group && *member->group == *e->group) {
                member->signaled = true;
                QueueNotify(*member);
            }
        }
    } else {
        e->signaled = true;
        QueueNotify(*e);
    }
    DispatchNotifies();
    return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT event) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->get() == event) {
            events_.erase(it);
            // Registrations tied to the event go too, so a later installation does not signal an
            // event that no longer exists.
            std::erase_if(notifies_, [event](const auto& n) { return n->event == event; });
            return EFI_SUCCESS;
        }
    }
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT event) {
    Event* e = FindEvent(event);
    // Notify-signal events cannot be polled, since their signaled flag is consumed by running the
    // function.
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) {
        return EFI_INVALID_PARAMETER;
    }
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
        RunNotify(*e);
    }
    if (e->signaled) {
        // Reading a signaled event resets it, so one signal satisfies one check.
        e->signaled = false;
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

// Does not block. It checks the events in order, calls the idle hook once to let input arrive, and
// checks again. If the hook types a key, the second round's CheckEvent on the key event finds it
// and succeeds.
EFI_STATUS DxeCore::WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
    if (count == 0 || events == nullptr || index == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (tpl_ != TPL_APPLICATION) {
        return EFI_UNSUPPORTED;
    }
    for (int round = 0; round < 2; ++round) {
        for (UINTN i = 0; i < count; ++i) {
            const EFI_STATUS status = CheckEvent(events[i]);
            // An invalid event ends the wait as well, with index naming the one at fault.
            if (status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER) {
                *index = i;
                return status;
            }
        }
        if (round == 0 && idle_hook_) {
            idle_hook_();
        }
    }
    return EFI_DEVICE_ERROR; // nothing can ever signal: a test forgot its input
}

// ------------------------------------------------------------------------------------------------------
// Protocols and handles

DxeCore::Handle* DxeCore::FindHandle(EFI_HANDLE handle) const {
    return FindOwned(handles_, handle);
}

// Queues the handle on every registration for the protocol and signals its event.
void DxeCore::NotifyInstalled(Handle* h, const EFI_GUID& guid) {
    for (auto& n : notifies_) {
        if (n->guid == guid) {
            // Queued before the signal, because the event's function may run inside SignalEvent
            // and ask for the new handle straight away.
            n->pending.push_back(h);
            SignalEvent(n->event);
        }
    }
}

bool DxeCore::IsHandle(EFI_HANDLE handle) const {
    return FindHandle(handle) != nullptr;
}

// A null *handle asks for a new handle; otherwise the protocol joins an existing handle, which
// must not have that GUID yet.
EFI_STATUS DxeCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
    if (handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    Handle* h = nullptr;
    if (*handle != nullptr) {
        h = FindHandle(*handle);
        if (h == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if (h->Find(guid) != nullptr) {
            return EFI_INVALID_PARAMETER;
        }
    } else {
        handles_.push_back(std::make_unique<Handle>());
        h = handles_.back().get();
        *handle = h;
    }
    // The entry is in place, and a new handle already stored for the caller, before the
    // notification, so a function that runs during it can look the protocol up.
    h->protocols.push_back({guid, interface, {}});
    NotifyInstalled(h, guid);
    return EFI_SUCCESS;
}

// Removes the protocol only when the caller names the interface installed now and no driver or
// exclusive opener keeps it. Opens of other kinds do not hold it back.
EFI_STATUS DxeCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    Handle* h = FindHandle(handle);
    if (h == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    Handle::Entry* e = h->Find(guid);
    if (e == nullptr || e->interface != interface) {
        return EFI_NOT_FOUND;
    }
    // As UEFI's UninstallProtocolInterface does, the drivers that opened the interface are disconnected
    // first; an agent that is no driver (or will not stop) keeps it, and the interface stays.
    std::vector<EFI_HANDLE> agents;
    // The agents are copied out first, since a driver that stops closes its opens and changes the
    // list being read.
    for (const auto& open : e->opens) {
        if (open.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
            agents.push_back(open.agent);
        }
    }
    for (EFI_HANDLE agent : agents) {
        DisconnectController(handle, agent, nullptr);
    }
    // Stopping drivers can remove protocols or the handle itself, so both pointers are looked up
    // again before use.
    h = FindHandle(handle);
    e = h != nullptr ? h->Find(guid) : nullptr;
    if (e == nullptr || e->interface != interface) {
        return EFI_NOT_FOUND;
    }
    // The result of the disconnects is judged by the records left behind, not by their status
    // codes.
    for (const auto& open : e->opens) {
        if (open.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
            return EFI_ACCESS_DENIED;
        }
    }
    std::erase_if(h->protocols, [&](const Handle::Entry& x) { return &x == e; });
    if (h->protocols.empty()) {
        // A handle disappears with its last protocol. It is taken out of the pending queues first,
        // so that no registration later returns the address of a destroyed handle.
        for (auto& n : notifies_) {
            std::erase(n->pending, handle);
        }
        std::erase_if(handles_, [h](const auto& x) { return x.get() == h; });
    }
    return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ReinstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* old_interface,
                                      void* new_interface) {
    Handle* h = FindHandle(handle);
    if (h == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    Handle::Entry* e = h->Find(guid);
    if (e == nullptr || e->interface != old_interface) {
        return EFI_NOT_FOUND;
    }
    // The entry stays and only its pointer changes, so its open records are kept. Registrations
    // are notified as for a new installation.
    e->interface = new_interface;
    NotifyInstalled(h, guid);
    return EFI_SUCCESS;
}

// Opens with neither agent nor controller, so repeated calls count up on one shared record that
// does not hinder other openers.
EFI_STATUS DxeCore::HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface) {
    return OpenProtocol(handle, guid, interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// Checks the request, then conflicts with existing openers, then records the open.
// EFI_OPEN_PROTOCOL_TEST_PROTOCOL only reports whether the protocol is there: it leaves interface
// untouched and adds no record.
EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface, EFI_HANDLE agent,
                                 EFI_HANDLE controller, UINT32 attributes) {
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && interface == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
        *interface = nullptr;
    }
    Handle* h = FindHandle(handle);
    if (h == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const bool needs_agent = attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER |
                                           EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
    // Attributes are matched as whole values, not bit by bit. BY_DRIVER with EXCLUSIVE (0x30) is
    // the one combination accepted; BY_CHILD_CONTROLLER with EXCLUSIVE (0x28) is refused.
    switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    // These opens are recorded on behalf of an agent, which must be a live handle. The controller
    // must be one too, except for a plain exclusive open.
    if (needs_agent &&
        (!IsHandle(agent) || (attributes != EFI_OPEN_PROTOCOL_EXCLUSIVE && !IsHandle(controller)))) {
        return EFI_INVALID_PARAMETER;
    }
    Handle::Entry* e = h->Find(guid);
    if (e == nullptr) {
        return EFI_UNSUPPORTED;
    }
    if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
        return EFI_SUCCESS;
    }
    // At most one BY_DRIVER or EXCLUSIVE record can exist on an entry, because this loop turns
    // away a second one. The same agent asking again BY_DRIVER is told EFI_ALREADY_STARTED and
    // still gets the interface; another agent gets EFI_ACCESS_DENIED.
    if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
        for (const auto& open : e->opens) {
            if (open.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
                *interface = e->interface;
                return open.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
            }
            if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
                if (open.agent == agent && !(attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
                    *interface = e->interface;
                    return EFI_ALREADY_STARTED;
                }
                return EFI_ACCESS_DENIED; // no disconnect of the other driver in this core
            }
        }
    }
    *interface = e->interface;
    // An identical open raises the count instead of adding a record: three HandleProtocol calls
    // leave one record with open_count 3.
    for (auto& open : e->opens) {
        if (open.agent == agent && open.controller == controller && open.attributes == attributes) {
            ++open.open_count;
            return EFI_SUCCESS;
        }
    }
    e->opens.push_back({agent, controller, attributes, 1});
    return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent,
                                  EFI_HANDLE controller) {
    Handle* h = FindHandle(handle);
    if (h == nullptr || !IsHandle(agent) || (controller != nullptr && !IsHandle(controller))) {
        return EFI_INVALID_PARAMETER;
    }
    Handle::Entry* e = h->Find(guid);
    if (e == nullptr) {
        return EFI_NOT_FOUND;
    }
    // Removes the matching records whatever their attributes and open_count, so one close undoes
    // several opens. Records made by HandleProtocol have a null agent, which the check above
    // refuses, so they cannot be closed here.
    const auto removed = std::erase_if(e->opens, [&](const OpenRecord& open) {
        return open.agent == agent && open.controller == controller;
    });
    return removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

std::vector<OpenRecord> DxeCore::OpenRecords(EFI_HANDLE handle, const EFI_GUID& guid) const {
    Handle* h = FindHandle(handle);
    Handle::Entry* e = h ? h->Find(guid) : nullptr;
    // The result is a copy, so the driver model can walk it while drivers open and close the same
    // protocol.
    return e ? e->opens : std::vector<OpenRecord>{};
}

EFI_STATUS DxeCore::RegisterProtocolNotify(const EFI_GUID& guid, EFI_EVENT event, void** registration) {
    if (FindEvent(event) == nullptr || registration == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // The queue starts empty: handles that already carry the protocol are not reported, only later
    // installations. The address of the registration is the key callers pass back.
    notifies_.push_back(std::make_unique<Notify>(Notify{guid, event, {}}));
    *registration = notifies_.back().get();
    return EFI_SUCCESS;
}

EFI_HANDLE DxeCore::NextNotifiedHandle(void* registration) {
    const EFI_HANDLE h = PeekNotifiedHandle(registration);
    if (h != nullptr) {
        // A handle from the peek proves that the registration exists and its queue is not empty,
        // so the lookup needs no second check.
        FindOwned(notifies_, registration)->pending.pop_front();
    }
    return h;
}

EFI_HANDLE DxeCore::PeekNotifiedHandle(void* registration) const {
    const Notify* n = FindOwned(notifies_, registration);
    return n == nullptr || n->pending.empty() ? nullptr : n->pending.front();
}

// With a registration, takes handles off its queue until one still has the protocol, so successive
// calls move through the new arrivals. Without one, returns the interface on the oldest handle
// that has it.
EFI_STATUS DxeCore::LocateProtocol(const EFI_GUID& guid, void* registration, void** interface) {
    if (interface == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *interface = nullptr;
    if (registration != nullptr) {
        // A handle may have lost the protocol (or gone) since it was queued: it is passed over.
        for (EFI_HANDLE h = NextNotifiedHandle(registration); h != nullptr;
             h = NextNotifiedHandle(registration)) {
            Handle* handle = FindHandle(h);
            if (auto* e = handle != nullptr ? handle->Find(guid) : nullptr) {
                *interface = e->interface;
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }
    for (const auto& h : handles_) {
        if (auto* e = h->Find(guid)) {
            *interface = e->interface;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

// Handles come in order of creation, which ConnectController relies on to order driver bindings of
// equal version.
std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID& guid) const {
    std::vector<EFI_HANDLE> out;
    for (const auto& h : handles_) {
        if (h->Find(guid)) {
            out.push_back(h.get());
        }
    }
    return out;
}

std::vector<EFI_HANDLE> DxeCore::AllHandles() const {
    std::vector<EFI_HANDLE> out;
    for (const auto& h : handles_) {
        out.push_back(h.get());
    }
    return out;
}

std::vector<EFI_GUID> DxeCore::ProtocolsOn(EFI_HANDLE handle) const {
    std::vector<EFI_GUID> out;
    if (Handle* h = FindHandle(handle)) {
        for (const auto& e : h->protocols) {
            out.push_back(e.guid);
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------------------------
// Images

EFI_STATUS DxeCore::StartImage(EFI_HANDLE image) {
    return StartImage(image, nullptr, nullptr);
}

// Runs the image's entry point on this stack and returns its status, whether it returns normally
// or leaves through Exit. An image can be started once; exit data is passed out only on the Exit
// path.
EFI_STATUS DxeCore::StartImage(EFI_HANDLE image, UINTN* exit_data_size, CHAR16** exit_data) {
    if (exit_data_size != nullptr) {
        *exit_data_size = 0;
    }
    if (exit_data != nullptr) {
        *exit_data = nullptr;
    }
    Image* const img = FindImage(image);
    if (img == nullptr || img->started) {
        return EFI_INVALID_PARAMETER;
    }
    img->started = true;
    // Images can start other images, so the one running before is restored afterwards. Both
    // previous and img are set before setjmp and not changed later, so they keep their values when
    // longjmp returns here.
    Image* const previous = running_;
    running_ = img;
    EFI_STATUS status = EFI_SUCCESS;
    // Exit from inside the entry point jumps back here; the frames it leaves hold nothing to destroy.
    if (setjmp(img->exit_jump) == 0) {
        status = img->entry(image, &system_table_);
    } else {
        status = img->exit_status;
        // Exit data goes to the caller, who then owns it, only if both output pointers were given.
        // Otherwise it is freed here, so it has to be a pool block.
        if (exit_data_size != nullptr && exit_data != nullptr) {
            *exit_data_size = img->exit_data_size;
            *exit_data = img->exit_data;
        } else if (img->exit_data != nullptr) {
            FreePool(img->exit_data); // nobody asked for it
        }
        img->exit_data = nullptr;
        img->exit_data_size = 0;
    }
    running_ = previous;
    // An image that ends with an error is unloaded, as UEFI's StartImage does; a driver that succeeded stays.
    if (EFI_ERROR(status)) {
        RemoveImage(img);
    }
    return status;
}

// An image not yet started is just removed. The one running now leaves its entry point by a jump,
// and this call does not return. Any other started image is refused: if A has started B and B is
// running, Exit for A gets EFI_INVALID_PARAMETER, since the jump would skip B's frames.
EFI_STATUS DxeCore::Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size, CHAR16* exit_data) {
    Image* const img = FindImage(image);
    if (img == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (!img->started) {
        RemoveImage(img);
        return EFI_SUCCESS;
    }
    if (img != running_) {
        return EFI_INVALID_PARAMETER;
    }
    img->exit_status = status;
    // Without data the size is forced to 0, so StartImage cannot report a length for a null
    // pointer.
    img->exit_data_size = exit_data != nullptr ? exit_data_size : 0;
    img->exit_data = exit_data;
    std::longjmp(img->exit_jump, 1);
}

// Images are found by their protocol handle, not by the address of the image object as events and
// handles are.
DxeCore::Image* DxeCore::FindImage(EFI_HANDLE image) const {
    for (const auto& img : images_) {
        if (img->handle == image) {
            return img.get();
        }
    }
    return nullptr;
}

// Takes the loaded-image protocol off the image's handle and forgets the image.
void DxeCore::RemoveImage(Image* img) {
    // The interface is a member of the image, so the protocol has to go before the image is
    // destroyed. The caller's img pointer is dead once this method returns.
    UninstallProtocol(img->handle, gEfiLoadedImageProtocolGuid, &img->loaded);
    std::erase_if(images_, [img](const auto& x) { return x.get() == img; });
}

EFI_IMAGE_ENTRY_POINT DxeCore::EntryPointOf(EFI_HANDLE image) const {
    const Image* img = FindImage(image);
    return img != nullptr ? img->entry : nullptr;
}

bool DxeCore::IsImageLoaded(EFI_HANDLE image) const {
    return FindImage(image) != nullptr;
}

namespace {

// The bytes of a device path up to and including its end node; empty when it is malformed.
std::vector<std::uint8_t> DevicePathCopy(const EFI_DEVICE_PATH_PROTOCOL* path) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
    // The walk stops at its byte limit, so a path without an end node yields an empty vector. The
    // path itself must not be null.
    const auto size = BoundedDevicePathSize(bytes);
    return size ? std::vector<std::uint8_t>(bytes, bytes + *size) : std::vector<std::uint8_t>{};
}

// The name in the last file-path node, as UTF-8 without directories or extension ("" when none).
std::string ImageNameFrom(const std::vector<std::uint8_t>& path) {
    std::string name;
    // Adding length without a check relies on DevicePathCopy having accepted the path: each node
    // is at least 4 bytes long and ends within the buffer.
    for (std::size_t at = 0; at + 4 <= path.size();) {
        const std::size_t length = path[at + 2] | (path[at + 3] << 8);
        if (path[at] == MEDIA_DEVICE_PATH && path[at + 1] == MEDIA_FILEPATH_DP) {
            // Each file-path node starts the name afresh, so the last one counts and earlier ones
            // are not joined to it.
            name.clear();
            for (std::size_t i = at + 4; i + 1 < at + length; i += 2) {
                const char16_t ch = static_cast<char16_t>(path[i] | (path[i + 1] << 8));
                if (ch == 0) {
                    break;
                }
                // Characters outside ASCII become an underscore, which keeps the name plain
                // single-byte text.
                name.push_back(ch < 0x80 ? static_cast<char>(ch) : '_');
            }
        }
        at += length;
    }
    // The path \EFI\BOOT\BOOTX64.EFI becomes BOOTX64.EFI here and BOOTX64 below. Only the last
    // extension is cut, so a.b.efi gives a.b.
    const auto slash = name.find_last_of("\\/");
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

} // namespace

// Loads a module from memory and registers it as an image without running it. The handle is
// written to image only on success. A null file path is accepted, but a malformed one is refused
// before anything is loaded.
EFI_STATUS DxeCore::LoadElfImage(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* file_path,
                                 const void* source, UINTN source_size, EFI_HANDLE* image, std::string name) {
    std::vector<std::uint8_t> path_copy;
    if (file_path != nullptr) {
        path_copy = DevicePathCopy(file_path);
        if (path_copy.empty()) {
            return EFI_INVALID_PARAMETER;
        }
    }
    // The caller's name is preferred, then the one from the path, then a number: with two images
    // loaded, the third is called Image3.
    if (name.empty()) {
        name = ImageNameFrom(path_copy);
    }
    if (name.empty()) {
        name = "Image" + std::to_string(images_.size() + 1);
    }
    // The image must be one of our modules: a 64-bit x86 shared object whose header names an entry point.
    auto library = LoadedModule::FromBytes(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(source), source_size), name);
    if (library == nullptr) {
        return EFI_LOAD_ERROR;
    }
    auto img = std::make_unique<Image>();
    img->entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(library->entry_address());
    // Read before the move on the next line, which leaves library empty.
    void* base = const_cast<void*>(library->base());
    img->library = std::move(library);
    *image = AddImage(std::move(img), parent, std::move(path_copy), base, source_size, EfiBootServicesCode);
    return EFI_SUCCESS;
}

EFI_HANDLE DxeCore::AddImage(std::unique_ptr<Image> img, EFI_HANDLE parent,
                             std::vector<std::uint8_t> file_path, void* base, UINT64 size,
                             EFI_MEMORY_TYPE code_type) {
    img->file_path = std::move(file_path);
    img->loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    img->loaded.ParentHandle = parent;
    img->loaded.SystemTable = &system_table_;
    // Points into the image's own copy of the path, so it stays good for as long as the image
    // exists and does not depend on the caller's buffer.
    img->loaded.FilePath =
        img->file_path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(img->file_path.data());
    img->loaded.ImageBase = base;
    img->loaded.ImageSize = size;
    img->loaded.ImageCodeType = code_type;
    img->loaded.ImageDataType =
        code_type == EfiRuntimeServicesCode ? EfiRuntimeServicesData : EfiBootServicesData;
    EFI_HANDLE handle = nullptr;
    // The address of loaded is handed out as the interface. Moving the unique_ptr into images_
    // afterwards does not move the image, so that address stays right.
    InstallProtocol(&handle, gEfiLoadedImageProtocolGuid, &img->loaded);
    img->handle = handle;
    images_.push_back(std::move(img));
    return handle;
}

// A started image needs its own unload routine and may refuse by returning an error, in which case
// it stays loaded. Without a routine it cannot be unloaded.
EFI_STATUS DxeCore::UnloadImage(EFI_HANDLE image) {
    Image* const img = FindImage(image);
    if (img == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // An image that never ran holds nothing of its own yet: it goes without an unload routine.
    if (!img->started) {
        RemoveImage(img);
        return EFI_SUCCESS;
    }
    if (img->loaded.Unload == nullptr) {
        return EFI_UNSUPPORTED;
    }
    const EFI_STATUS status = img->loaded.Unload(image);
    if (EFI_ERROR(status)) {
        return status;
    }
    RemoveImage(img);
    return EFI_SUCCESS;
}

} // namespace simvm::dxe
