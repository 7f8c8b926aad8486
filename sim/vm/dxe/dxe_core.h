// A DXE core for tests: the UEFI system table with boot and runtime services, the protocol and handle
// database, events with task priority levels, pool and pages, configuration tables, the HOB list, a PCD
// protocol, a status-code protocol, variables, a text console, and a loader for our modules. One core
// exists per process at a time; the EFIAPI entry points of its tables reach it as the current core.
#pragma once

#include "dxe/guest_memory_map.h"
#include "dxe/hob_list.h"
#include "dxe/pcd_stand_in.h"
#include "dxe/text_console.h"
#include "dxe/variable_store.h"

#include "Protocol/StatusCode.h"
#include "Uefi/UefiSpec.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::dxe {

struct DxeCoreOptions {
    std::filesystem::path nv_store_path; // empty: variables live only in memory
    unsigned columns = 80;
    unsigned rows = 25;
    bool with_status_code_protocol = true;
    bool with_pcd_protocol = true;
    bool with_dxe_services_table = true;
    // Pages and pool from guest memory with these ranges, and GetMemoryMap and the GCD map answered from
    // them; without it pool and pages are host memory and there is no memory map.
    std::optional<GuestMemoryLayout> guest_memory{};
    // ResetSystem ends the boot by throwing SystemReset to whoever runs the firmware, as a real reset never
    // returns; otherwise it records the reset and returns, for tests that look at what follows.
    bool reset_ends_boot = false;
    // InstallMultipleProtocolInterfaces refuses, with EFI_ALREADY_STARTED, a new handle whose device path
    // another handle already has (UEFI specification). Off by default: FrontMenu started again from its own
    // boot option installs its menus' fixed vendor paths a second time.
    bool reject_duplicate_device_paths = false;
};

struct StatusCodeRecord {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
    std::optional<EFI_GUID> caller_id;
    std::optional<EFI_GUID> data_type;
    std::vector<std::uint8_t> data; // the bytes after the data header
};

struct ResetRecord {
    EFI_RESET_TYPE type;
    EFI_STATUS status;
    std::vector<std::uint8_t> data;
};

// A boot service or PCD call, in the order the core saw them, with the length the machine's access trace
// had at that moment (so that tests can order service calls against port and MMIO accesses).
struct ServiceCall {
    std::string service; // "LocateProtocol", "HandleProtocol", "OpenProtocol", "InstallProtocol", "Pcd"
    std::optional<EFI_GUID> protocol;
    UINTN token = 0;   // Pcd: the token number
    unsigned slot = 0; // Pcd: the protocol slot
    std::size_t trace_position = 0;
};

// Thrown by ResetSystem when DxeCoreOptions::reset_ends_boot is set.
struct SystemReset {
    ResetRecord reset;
};

struct WatchdogCall {
    UINTN timeout;
    UINT64 code;
    std::u16string data;
};

// A ConnectController or DisconnectController call, in the order made.
struct DriverModelCall {
    std::string service; // "Connect" or "Disconnect"
    EFI_HANDLE controller;
    bool recursive = false;
    EFI_STATUS status = EFI_SUCCESS;
};

struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 open_count;
};

bool operator==(const EFI_GUID& a, const EFI_GUID& b);

class DxeCore {
public:
    explicit DxeCore(DxeCoreOptions options = {});
    ~DxeCore();
    DxeCore(const DxeCore&) = delete;
    DxeCore& operator=(const DxeCore&) = delete;

    // The core whose tables are in use; aborts when there is none.
    static DxeCore& Current();

    EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
    EFI_BOOT_SERVICES* BootServices() { return &boot_services_; }
    EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtime_services_; }

    // --- Protocol and handle database (also the boot services behind it) ---
    EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
    EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    EFI_STATUS ReinstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* old_interface,
                                 void* new_interface);
    EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface);
    EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface, EFI_HANDLE agent,
                            EFI_HANDLE controller, UINT32 attributes);
    EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent,
                             EFI_HANDLE controller);
    std::vector<OpenRecord> OpenRecords(EFI_HANDLE handle, const EFI_GUID& guid) const;
    EFI_STATUS LocateProtocol(const EFI_GUID& guid, void* registration, void** interface);
    std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
    std::vector<EFI_HANDLE> AllHandles() const;
    std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;
    EFI_STATUS RegisterProtocolNotify(const EFI_GUID& guid, EFI_EVENT event, void** registration);
    // The next handle that got the protocol since the registration was made (ByRegisterNotify).
    EFI_HANDLE NextNotifiedHandle(void* registration);
    // The handle NextNotifiedHandle would give, left in the queue.
    EFI_HANDLE PeekNotifiedHandle(void* registration) const;
    bool IsHandle(EFI_HANDLE handle) const;

    // --- Events and task priority ---
    EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void* context,
                           const EFI_GUID* group, EFI_EVENT* event);
    EFI_STATUS SignalEvent(EFI_EVENT event);
    EFI_STATUS CloseEvent(EFI_EVENT event);
    EFI_STATUS CheckEvent(EFI_EVENT event);
    EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index);
    EFI_TPL RaiseTpl(EFI_TPL tpl);
    void RestoreTpl(EFI_TPL tpl);
    EFI_TPL CurrentTpl() const { return tpl_; }
    std::size_t OpenEventCount() const { return events_.size(); }
    // Called when WaitForEvent finds nothing signalled (a test types its keys here). When nothing is
    // signalled afterwards either, WaitForEvent gives up with EFI_DEVICE_ERROR instead of hanging.
    void SetIdleHook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

    // --- Memory ---
    EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
    EFI_STATUS FreePool(void* buffer);
    EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    std::optional<EFI_MEMORY_TYPE> MemoryTypeOf(const void* buffer) const;
    // The guest-memory map (when DxeCoreOptions::guest_memory is set), else nullptr.
    GuestMemoryMap* GuestMemory() { return guest_memory_.get(); }
    EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptor_size,
                            UINT32* version);
    // The GCD memory space the DXE services' GetMemorySpaceDescriptor describes: ranges declared here first,
    // then the guest-memory map's; an address in neither is EFI_NOT_FOUND.
    void DeclareMemorySpace(EFI_PHYSICAL_ADDRESS base, std::uint64_t length, EFI_GCD_MEMORY_TYPE type);
    EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address,
                                        EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
    std::size_t LivePoolAllocations() const { return pool_.size(); }
    std::size_t LivePageAllocations() const { return pages_.size(); }
    // After `after` more successful ones, the next `count` pool allocations fail with EFI_OUT_OF_RESOURCES.
    void FailNextPoolAllocations(unsigned count, unsigned after = 0) {
        fail_pool_ = count;
        fail_pool_after_ = after;
    }

    // --- Configuration tables and HOBs ---
    EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);
    HobList& Hobs() { return hobs_; }

    // --- Build settings, status codes, console, variables, reset ---
    PcdStandIn& Pcd() { return pcd_; }
    const std::vector<StatusCodeRecord>& StatusCodes() const { return status_codes_; }
    TextConsole& Console() { return *console_; }
    TextScreen& Screen() { return console_->Screen(); }
    VariableStore& Variables() { return variables_; }
    const std::optional<ResetRecord>& LastReset() const { return last_reset_; }

    // --- Images ---
    // Calls the entry point with the image handle and the system table; returns the image's status.
    EFI_STATUS StartImage(EFI_HANDLE image);
    // Calls the Unload routine the image stored in its loaded image protocol (EFI_UNSUPPORTED without
    // one); on success removes the image handle and unloads the module.
    EFI_STATUS UnloadImage(EFI_HANDLE image);
    // gBS->LoadImage (image_loader.cpp): the image comes from the source buffer or, without one, from the
    // device the path names (a firmware volume file, a file of a simple file system, or a load file). It is
    // one of our modules (a shared object, whose ELF entry address is the image's entry point), a PE32+ image
    // (relocated into pages of its own and entered with the EFIAPI convention), or a PE32+ stub that names
    // one of our modules. The loaded image's device handle is the handle the path reaches, its file path the
    // rest of the path.
    EFI_STATUS LoadImage(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* file_path, const void* source,
                         UINTN source_size, EFI_HANDLE* image, bool boot_policy = false);
    // Fault injection: images whose path the predicate accepts are loaded but refused with
    // EFI_SECURITY_VIOLATION (the image exists until the caller unloads it).
    void SetSecurityViolation(std::function<bool(const std::vector<std::uint8_t>& path)> predicate) {
        security_violation_ = std::move(predicate);
    }
    // Every LoadImage call: the path given (empty for none) and the status.
    struct LoadImageCall {
        std::vector<std::uint8_t> path;
        bool from_buffer;
        EFI_STATUS status;
    };
    const std::vector<LoadImageCall>& LoadImageCalls() const { return load_image_calls_; }
    // gBS->StartImage: runs the entry point once; an Exit from inside it ends the entry with its status and
    // exit data. An image that ends with an error is unloaded.
    EFI_STATUS StartImage(EFI_HANDLE image, UINTN* exit_data_size, CHAR16** exit_data);
    // gBS->Exit: from the running image, returns to its StartImage; for an image not started, unloads it.
    EFI_STATUS Exit(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size, CHAR16* exit_data);
    bool IsImageLoaded(EFI_HANDLE image) const;
    // The entry point of a loaded image (nullptr for an unknown handle), for tests that call it themselves.
    EFI_IMAGE_ENTRY_POINT EntryPointOf(EFI_HANDLE image) const;

    // --- Driver model (driver_model.cpp) ---
    // ConnectController: the driver bindings that support the controller are started (the drivers named in
    // `drivers` first, then by version), again until none is left; recursive connects the children too.
    EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                 EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive);
    // DisconnectController: the drivers managing the controller (or the one named) stop their children
    // (or the one named), after the children's own drivers stopped, then the controller.
    EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
    // Handles that an agent opened a protocol of the controller for as their parent (BY_CHILD_CONTROLLER).
    std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller, EFI_HANDLE agent = nullptr) const;
    // Fault injection: DisconnectController of this controller fails with EFI_DEVICE_ERROR.
    void FailDisconnect(EFI_HANDLE controller, bool fail);
    const std::vector<DriverModelCall>& DriverModelCalls() const { return driver_model_calls_; }
    // Drivers that the DXE services' Dispatch starts: each queued driver is started by the next Dispatch,
    // which then reports EFI_SUCCESS once; with nothing queued it reports EFI_NOT_FOUND.
    void QueueDriver(std::function<void()> start) { queued_drivers_.push_back(std::move(start)); }
    EFI_STATUS Dispatch();
    unsigned DispatchCalls() const { return dispatch_calls_; }
    const std::vector<WatchdogCall>& WatchdogCalls() const { return watchdog_calls_; }
    void RecordWatchdog(WatchdogCall call) { watchdog_calls_.push_back(std::move(call)); }
    bool ResetEndsBoot() const { return options_.reset_ends_boot; }
    bool RejectsDuplicateDevicePaths() const { return options_.reject_duplicate_device_paths; }

    // Boot service and PCD calls, in order.
    const std::vector<ServiceCall>& ServiceCalls() const { return service_calls_; }
    void RecordCall(ServiceCall call);

    // Used by the status-code protocol.
    void RecordStatusCode(StatusCodeRecord record) { status_codes_.push_back(std::move(record)); }
    void RecordReset(ResetRecord record) { last_reset_ = std::move(record); }

private:
    struct Handle;
    struct Event;
    struct Image;
    struct Notify;

    // `name` names the module for the devices that attribute output to modules (default: from the path).
    EFI_STATUS LoadElfImage(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* file_path, const void* source,
                            UINTN source_size, EFI_HANDLE* image, std::string name = {});
    EFI_STATUS LoadPeImage(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* file_path, const void* source,
                           UINTN source_size, EFI_HANDLE* image);
    EFI_HANDLE AddImage(std::unique_ptr<Image> img, EFI_HANDLE parent, std::vector<std::uint8_t> file_path,
                        void* base, UINT64 size, EFI_MEMORY_TYPE code_type);
    Image* FindImage(EFI_HANDLE image) const;
    void RemoveImage(Image* img);
    Handle* FindHandle(EFI_HANDLE handle) const;
    Event* FindEvent(EFI_EVENT event) const;
    void QueueNotify(Event& event);
    void RunNotify(Event& event);
    void NotifyInstalled(Handle* h, const EFI_GUID& guid);
    void DispatchNotifies();
    void RefreshConfigTable();
    void BuildTables();

    DxeCoreOptions options_;
    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};

    std::vector<std::unique_ptr<Handle>> handles_;
    std::vector<std::unique_ptr<Notify>> notifies_;
    std::vector<std::unique_ptr<Event>> events_;
    std::vector<std::unique_ptr<Image>> images_;
    Image* running_ = nullptr;
    std::vector<ServiceCall> service_calls_;
    EFI_TPL tpl_ = TPL_APPLICATION;
    bool dispatching_ = false;
    std::function<void()> idle_hook_;

    struct PoolBlock {
        EFI_MEMORY_TYPE type;
        std::size_t size;
    };
    std::map<const void*, PoolBlock> pool_;
    std::map<EFI_PHYSICAL_ADDRESS, std::pair<EFI_MEMORY_TYPE, UINTN>> pages_;
    unsigned fail_pool_ = 0;
    unsigned fail_pool_after_ = 0;

    std::vector<EFI_CONFIGURATION_TABLE> config_;
    HobList hobs_;
    PcdStandIn pcd_;
    std::vector<StatusCodeRecord> status_codes_;
    EFI_STATUS_CODE_PROTOCOL status_code_protocol_{};
    std::unique_ptr<TextConsole> console_;
    VariableStore variables_;
    std::optional<ResetRecord> last_reset_;
    std::vector<std::uint8_t> dxe_services_;
    std::unique_ptr<GuestMemoryMap> guest_memory_;
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> declared_memory_space_;
    std::vector<DriverModelCall> driver_model_calls_;
    std::vector<EFI_HANDLE> failing_disconnects_;
    std::deque<std::function<void()>> queued_drivers_;
    unsigned dispatch_calls_ = 0;
    bool in_dispatch_ = false;
    std::vector<WatchdogCall> watchdog_calls_;
    std::function<bool(const std::vector<std::uint8_t>&)> security_violation_;
    std::vector<LoadImageCall> load_image_calls_;
    unsigned connect_depth_ = 0;
};

} // namespace simvm::dxe
