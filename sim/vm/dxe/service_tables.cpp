// The EFIAPI entry points of the system table, boot services and runtime services; each forwards to the
// current core.
#include "dxe/dxe_core.h"
#include "dxe/handle_buffer.h"

#include <cstdarg>
#include <cstring>

namespace simvm::dxe {

namespace {

// Looked up anew on each call: the table entries are plain function pointers and cannot hold a
// core of their own.
DxeCore& Core() {
    return DxeCore::Current();
}

// Collects the matching handles for the search type and leaves the size check and the copy to
// HandOutHandles. LocateHandleBuffer calls it twice, once for the size and once for the handles.
EFI_STATUS EFIAPI LocateHandleImpl(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, void* key, UINTN* size,
                                   EFI_HANDLE* buffer) {
    if (size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    // A notified handle leaves the registration's queue only when it is handed out, not when the caller
    // merely asks for the buffer size.
    bool take_notified = false;
    // Arguments that a search type does not use are ignored: AllHandles looks at neither protocol
    // nor key, ByProtocol not at key, ByRegisterNotify not at protocol.
    switch (type) {
    case AllHandles:
        found = Core().AllHandles();
        break;
    case ByProtocol:
        if (protocol == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        found = Core().HandlesWith(*protocol);
        break;
    case ByRegisterNotify:
        if (key == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // A notification search yields at most one handle per call, so a caller repeats it to
        // drain the queue.
        if (EFI_HANDLE h = Core().PeekNotifiedHandle(key)) {
            found.push_back(h);
            take_notified = true;
        }
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS status = HandOutHandles(found, size, buffer);
    if (status == EFI_SUCCESS && take_notified) {
        (void)Core().NextNotifiedHandle(key);
    }
    return status;
}

using ProtocolInterface = std::pair<EFI_GUID*, void*>;

// The (protocol, interface) pairs of a variable argument list, up to the NULL protocol that ends it.
std::vector<ProtocolInterface> ProtocolInterfacePairs(VA_LIST& args) {
    std::vector<ProtocolInterface> pairs;
    for (;;) {
        // The list ends at a NULL protocol with no interface after it, so the check must come
        // before the next VA_ARG, which would otherwise read past the arguments.
        auto* guid = VA_ARG(args, EFI_GUID*);
        if (guid == nullptr) {
            return pairs;
        }
        pairs.emplace_back(guid, VA_ARG(args, void*));
    }
}

// Installs the pairs in order, all or none: when one fails, those before it are removed again and
// the caller gets that pair's error. An empty list succeeds and leaves the handle as it was.
EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE* handle, ...) {
    if (handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    VA_LIST args;
    VA_START(args, handle);
    // The pairs are gathered before anything is installed, because the rollback has to go through
    // them a second time.
    const std::vector<ProtocolInterface> pairs = ProtocolInterfacePairs(args);
    VA_END(args);
    // InstallProtocol receives the pointer and can put a new handle there, so the old value is
    // kept for the failure case.
    const EFI_HANDLE original = *handle;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const EFI_STATUS status = Core().InstallProtocol(handle, *pairs[i].first, pairs[i].second);
        if (EFI_ERROR(status)) {
            // If the third pair fails (i = 2), pairs 0 and 1 are removed. This uses *handle as the
            // installs left it, so the original value may be put back only afterwards.
            for (std::size_t j = 0; j < i; ++j) {
                Core().UninstallProtocol(*handle, *pairs[j].first, pairs[j].second);
            }
            *handle = original;
            return status;
        }
    }
    return EFI_SUCCESS;
}

// The mirror of InstallMultiple: removes the pairs in order and, when one fails, installs the
// earlier ones again.
EFI_STATUS EFIAPI UninstallMultiple(EFI_HANDLE handle, ...) {
    VA_LIST args;
    VA_START(args, handle);
    const std::vector<ProtocolInterface> pairs = ProtocolInterfacePairs(args);
    VA_END(args);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const EFI_STATUS status = Core().UninstallProtocol(handle, *pairs[i].first, pairs[i].second);
        if (EFI_ERROR(status)) {
            for (std::size_t j = 0; j < i; ++j) {
                // InstallProtocol wants a pointer to the handle, so it gets a local copy.
                EFI_HANDLE h = handle;
                Core().InstallProtocol(&h, *pairs[j].first, pairs[j].second);
            }
            // Whatever error the core gave, the caller sees EFI_INVALID_PARAMETER, as UEFI
            // specifies for this service.
            return EFI_INVALID_PARAMETER;
        }
    }
    return EFI_SUCCESS;
}

// The usual reflected CRC-32, bit by bit without a table. The ASCII digits "123456789" give
// 0xCBF43926, which makes a handy check after a change.
UINT32 Crc32(const std::uint8_t* data, UINTN size) {
    UINT32 crc = 0xFFFFFFFFu;
    for (UINTN i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) {
            // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial
            // is applied only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

} // namespace

// Fills the three tables with captureless lambdas that convert to EFIAPI function pointers. They
// mostly check the pointers they must dereference and adapt arguments, while the work is done in
// the core. console_ must exist before this runs, because the system table takes its protocols at
// the end.
void DxeCore::BuildTables() {
    EFI_BOOT_SERVICES& bs = boot_services_;
    bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
    bs.RaiseTPL = [](EFI_TPL tpl) EFIAPI -> EFI_TPL { return Core().RaiseTpl(tpl); };
    bs.RestoreTPL = [](EFI_TPL tpl) EFIAPI { Core().RestoreTpl(tpl); };
    bs.AllocatePages = [](EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a)
                           EFIAPI { return Core().AllocatePages(t, m, n, a); };
    bs.FreePages = [](EFI_PHYSICAL_ADDRESS a, UINTN n) EFIAPI { return Core().FreePages(a, n); };
    bs.GetMemoryMap = [](UINTN* s, EFI_MEMORY_DESCRIPTOR* m, UINTN* k, UINTN* d, UINT32* v)
                          EFIAPI { return Core().GetMemoryMap(s, m, k, d, v); };
    bs.AllocatePool = [](EFI_MEMORY_TYPE t, UINTN s, VOID** b)
                          EFIAPI { return Core().AllocatePool(t, s, b); };
    bs.FreePool = [](VOID* b) EFIAPI { return Core().FreePool(b); };
    // The plain form has no event group and passes nullptr for it; CreateEventEx below hands its
    // GUID to the same core function.
    bs.CreateEvent = [](UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY f, VOID* c, EFI_EVENT* e)
                         EFIAPI { return Core().CreateEvent(t, tpl, f, c, nullptr, e); };
    bs.SetTimer = [](EFI_EVENT, EFI_TIMER_DELAY, UINT64) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    bs.WaitForEvent = [](UINTN n, EFI_EVENT* e, UINTN* i) EFIAPI { return Core().WaitForEvent(n, e, i); };
    bs.SignalEvent = [](EFI_EVENT e) EFIAPI { return Core().SignalEvent(e); };
    bs.CloseEvent = [](EFI_EVENT e) EFIAPI { return Core().CloseEvent(e); };
    bs.CheckEvent = [](EFI_EVENT e) EFIAPI { return Core().CheckEvent(e); };
    // The GUID is dereferenced here, so null is refused before the core is reached. The call is
    // recorded after the argument check and before the install, so a rejected argument leaves no
    // record but a failed install does. InstallMultiple goes straight to the core and bypasses
    // this record.
    bs.InstallProtocolInterface = [](EFI_HANDLE* h, EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) EFIAPI {
        if (g == nullptr || t != EFI_NATIVE_INTERFACE) {
            return EFI_INVALID_PARAMETER;
        }
        Core().RecordCall({"InstallProtocol", *g});
        return Core().InstallProtocol(h, *g, i);
    };
    bs.ReinstallProtocolInterface = [](EFI_HANDLE h, EFI_GUID* g, VOID* o, VOID* n) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().ReinstallProtocol(h, *g, o, n);
    };
    bs.UninstallProtocolInterface = [](EFI_HANDLE h, EFI_GUID* g, VOID* i) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().UninstallProtocol(h, *g, i);
    };
    bs.HandleProtocol = [](EFI_HANDLE h, EFI_GUID* g, VOID** i) EFIAPI {
        if (g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // Recorded before the lookup, so a module's search for a protocol that is absent can be
        // seen as well.
        Core().RecordCall({"HandleProtocol", *g});
        return Core().HandleProtocol(h, *g, i);
    };
    bs.RegisterProtocolNotify = [](EFI_GUID* g, EFI_EVENT e, VOID** r) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().RegisterProtocolNotify(*g, e, r);
    };
    bs.LocateHandle = LocateHandleImpl;
    // A placeholder that finds nothing until InstallLocateDevicePath replaces it. Running
    // BuildTables again would bring the placeholder back.
    bs.LocateDevicePath = [](EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*)
                              EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    bs.InstallConfigurationTable = [](EFI_GUID* g, VOID* t) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().InstallConfigurationTable(*g, t);
    };
    // The boot policy comes first in the UEFI signature but last in the core's, and any nonzero
    // BOOLEAN counts as true.
    bs.LoadImage = [](BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path, VOID* source,
                      UINTN size, EFI_HANDLE* image) EFIAPI {
        return Core().LoadImage(parent, path, source, size, image, policy != FALSE);
    };
    bs.StartImage = [](EFI_HANDLE h, UINTN* size, CHAR16** data)
                        EFIAPI { return Core().StartImage(h, size, data); };
    bs.Exit = [](EFI_HANDLE h, EFI_STATUS status, UINTN size, CHAR16* data)
                  EFIAPI { return Core().Exit(h, status, size, data); };
    bs.UnloadImage = [](EFI_HANDLE h) EFIAPI { return Core().UnloadImage(h); };
    // Boot services cannot be ended here, whatever map key is passed, so a module that tries gets
    // an error and the boot services remain in place.
    bs.ExitBootServices = [](EFI_HANDLE, UINTN) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    bs.GetNextMonotonicCount = [](UINT64* c) EFIAPI -> EFI_STATUS {
        // The counter belongs to the process and not to a core: the first value handed out is 1,
        // and a new core carries on from the last one.
        static UINT64 count = 0;
        if (c == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *c = ++count;
        return EFI_SUCCESS;
    };
    // Returns at once, so a module's delay loops cost no real time.
    bs.Stall = [](UINTN) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    // Starts no timer; the request is only handed to the core's record.
    bs.SetWatchdogTimer = [](UINTN timeout, UINT64 code, UINTN size, CHAR16* data) EFIAPI -> EFI_STATUS {
        WatchdogCall call{timeout, code, {}};
        // The size is in bytes, the stored text in CHAR16 units: 10 bytes give 5 characters,
        // including a terminator if the caller counted it. An odd last byte is dropped, and with
        // no data or fewer than 2 bytes the text stays empty.
        if (data != nullptr && size >= sizeof(CHAR16)) {
            call.data.assign(data, size / sizeof(CHAR16));
        }
        Core().RecordWatchdog(std::move(call));
        return EFI_SUCCESS;
    };
    bs.ConnectController =
        [](EFI_HANDLE c, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive)
            EFIAPI { return Core().ConnectController(c, drivers, remaining, recursive != FALSE); };
    bs.DisconnectController = [](EFI_HANDLE c, EFI_HANDLE driver, EFI_HANDLE child)
                                  EFIAPI { return Core().DisconnectController(c, driver, child); };
    // As with HandleProtocol, the attempt is recorded before its outcome is known.
    bs.OpenProtocol = [](EFI_HANDLE h, EFI_GUID* g, VOID** i, EFI_HANDLE a, EFI_HANDLE c, UINT32 at) EFIAPI {
        if (g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        Core().RecordCall({"OpenProtocol", *g});
        return Core().OpenProtocol(h, *g, i, a, c, at);
    };
    bs.CloseProtocol = [](EFI_HANDLE h, EFI_GUID* g, EFI_HANDLE a, EFI_HANDLE c) EFIAPI {
        return g == nullptr ? EFI_INVALID_PARAMETER : Core().CloseProtocol(h, *g, a, c);
    };
    bs.OpenProtocolInformation = [](EFI_HANDLE h, EFI_GUID* g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** buffer,
                                    UINTN* count) EFIAPI -> EFI_STATUS {
        if (g == nullptr || buffer == nullptr || count == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        const auto opens = Core().OpenRecords(h, *g);
        void* block = nullptr;
        // Room for at least one entry is requested, so a protocol without opens still yields a
        // valid block, along with a count of 0. The block comes from the core's pool, and the
        // caller releases it with FreePool.
        const UINTN size =
            std::max<std::size_t>(1, opens.size()) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
        if (EFI_ERROR(Core().AllocatePool(EfiBootServicesData, size, &block))) {
            return EFI_OUT_OF_RESOURCES;
        }
        auto* entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(block);
        for (std::size_t i = 0; i < opens.size(); ++i) {
            entries[i] = {opens[i].agent, opens[i].controller, opens[i].attributes, opens[i].open_count};
        }
        *buffer = entries;
        *count = opens.size();
        return EFI_SUCCESS;
    };
    bs.ProtocolsPerHandle = [](EFI_HANDLE h, EFI_GUID*** buffer, UINTN* count) EFIAPI -> EFI_STATUS {
        if (!Core().IsHandle(h) || buffer == nullptr || count == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        const auto guids = Core().ProtocolsOn(h);
        void* block = nullptr;
        // One block holds the pointer array and, behind it, the GUIDs it points to, so that a
        // single FreePool by the caller releases both. With 3 protocols and 8-byte pointers it is
        // 72 bytes: pointers at 0 to 23, GUIDs at 24, 40 and 56.
        if (EFI_ERROR(
                Core().AllocatePool(EfiBootServicesData, guids.size() * (sizeof(EFI_GUID*) + 16), &block))) {
            return EFI_OUT_OF_RESOURCES;
        }
        auto** pointers = static_cast<EFI_GUID**>(block);
        auto* copies = reinterpret_cast<EFI_GUID*>(pointers + guids.size());
        for (std::size_t i = 0; i < guids.size(); ++i) {
            // The GUIDs are copied, so the returned list does not depend on the core's own data.
            copies[i] = guids[i];
            pointers[i] = &copies[i];
        }
        *buffer = pointers;
        *count = guids.size();
        return EFI_SUCCESS;
    };
    // Clears both outputs first, so that after an error the caller sees a count of 0 and a null
    // buffer instead of old values.
    bs.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE t, EFI_GUID* g, VOID* k, UINTN* n, EFI_HANDLE** b)
                                EFIAPI -> EFI_STATUS {
        if (n == nullptr || b == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *n = 0;
        *b = nullptr;
        UINTN size = 0;
        // The first pass offers no space in order to learn the size, so EFI_BUFFER_TOO_SMALL is
        // the expected answer here. A success means that there was nothing to hand out and becomes
        // EFI_NOT_FOUND.
        EFI_STATUS status = LocateHandleImpl(t, g, k, &size, nullptr);
        if (status != EFI_BUFFER_TOO_SMALL) {
            return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
        }
        void* block = nullptr;
        if (EFI_ERROR(Core().AllocatePool(EfiBootServicesData, size, &block))) {
            return EFI_OUT_OF_RESOURCES;
        }
        // Only this second pass takes a notified handle off its queue; the size query above leaves
        // it there, so both passes see the same handle.
        status = LocateHandleImpl(t, g, k, &size, static_cast<EFI_HANDLE*>(block));
        if (EFI_ERROR(status)) {
            // The caller gets no pointer on failure, so the block has to be freed here.
            Core().FreePool(block);
            return status;
        }
        *b = static_cast<EFI_HANDLE*>(block);
        *n = size / sizeof(EFI_HANDLE);
        return EFI_SUCCESS;
    };
    bs.LocateProtocol = [](EFI_GUID* g, VOID* r, VOID** i) EFIAPI {
        if (g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        Core().RecordCall({"LocateProtocol", *g});
        return Core().LocateProtocol(*g, r, i);
    };
    bs.InstallMultipleProtocolInterfaces = InstallMultiple;
    bs.UninstallMultipleProtocolInterfaces = UninstallMultiple;
    bs.CalculateCrc32 = [](VOID* d, UINTN s, UINT32* c) EFIAPI -> EFI_STATUS {
        // Crc32 itself would give 0 for an empty range; the service refuses it, as UEFI requires.
        if (d == nullptr || s == 0 || c == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *c = Crc32(static_cast<const std::uint8_t*>(d), s);
        return EFI_SUCCESS;
    };
    // CopyMem must cope with overlapping buffers, so memcpy would not do.
    bs.CopyMem = [](VOID* d, VOID* s, UINTN n) EFIAPI { std::memmove(d, s, n); };
    // SetMem takes the size before the value, the reverse of memset.
    bs.SetMem = [](VOID* b, UINTN n, UINT8 v) EFIAPI { std::memset(b, v, n); };
    bs.CreateEventEx = [](UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY f, const VOID* c, const EFI_GUID* g,
                          EFI_EVENT* e) EFIAPI { return Core().CreateEvent(t, tpl, f, c, g, e); };

    EFI_RUNTIME_SERVICES& rt = runtime_services_;
    rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0,
              0};
    // Reports a fixed moment, so that runs do not depend on the host's clock. The capabilities are
    // optional: a resolution of 1 Hz and an accuracy of 50000000, in units of 1e-6 parts per
    // million, which is 50 ppm.
    rt.GetTime = [](EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) EFIAPI -> EFI_STATUS {
        if (time == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *time = EFI_TIME{2024, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
        if (caps != nullptr) {
            *caps = {1, 50000000, FALSE};
        }
        return EFI_SUCCESS;
    };
    rt.SetTime = [](EFI_TIME*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    rt.GetWakeupTime = [](BOOLEAN*, BOOLEAN*, EFI_TIME*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    rt.SetWakeupTime = [](BOOLEAN, EFI_TIME*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    // Together with ConvertPointer below this refuses the move to virtual addresses, so runtime
    // pointers keep the values they have.
    rt.SetVirtualAddressMap = [](UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*)
                                  EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    rt.ConvertPointer = [](UINTN, VOID**) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    // The variable services pass their arguments on unchecked, null pointers included; judging
    // them is left to the core's variable store.
    rt.GetVariable = [](CHAR16* n, EFI_GUID* g, UINT32* a, UINTN* s, VOID* d)
                         EFIAPI { return Core().Variables().Get(n, g, a, s, d); };
    rt.GetNextVariableName = [](UINTN* s, CHAR16* n, EFI_GUID* g)
                                 EFIAPI { return Core().Variables().GetNextName(s, n, g); };
    rt.SetVariable = [](CHAR16* n, EFI_GUID* g, UINT32 a, UINTN s, VOID* d)
                         EFIAPI { return Core().Variables().Set(n, g, a, s, d); };
    rt.GetNextHighMonotonicCount = [](UINT32*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    // Keeps type, status and a copy of the reset data, then either ends the boot by an exception
    // or, when ResetEndsBoot is false, returns to the caller. The size is in bytes, and the data
    // is kept as raw bytes, not as text.
    rt.ResetSystem = [](EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data) EFIAPI {
        ResetRecord record{type, status, {}};
        if (data != nullptr && size != 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            record.data.assign(bytes, bytes + size);
        }
        // Must come before the throw, which leaves the function and moves the record's contents
        // away.
        Core().RecordReset(record);
        if (Core().ResetEndsBoot()) {
            throw SystemReset{std::move(record)}; // the firmware never sees ResetSystem return
        }
    };
    rt.UpdateCapsule = [](EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS)
                           EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    rt.QueryCapsuleCapabilities = [](EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*)
                                      EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    rt.QueryVariableInfo = [](UINT32, UINT64*, UINT64*, UINT64*)
                               EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };

    EFI_SYSTEM_TABLE& st = system_table_;
    // Static because the system table keeps the pointer after this function returns, and a
    // non-const array because FirmwareVendor is a CHAR16*.
    static CHAR16 vendor[] = u"Simulated DXE core";
    st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    st.FirmwareVendor = vendor;
    st.FirmwareRevision = 0x10000;
    st.ConIn = console_->Input();
    st.ConOut = console_->Output();
    // Standard error shares the output protocol with ConOut, so text sent to either arrives at the
    // same console.
    st.StdErr = console_->Output();
    // The system table points into this very core, so the core must stay at its address for as
    // long as modules use the table.
    st.RuntimeServices = &runtime_services_;
    st.BootServices = &boot_services_;
    RefreshConfigTable();
}

} // namespace simvm::dxe
