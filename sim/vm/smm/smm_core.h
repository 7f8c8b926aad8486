// An SMM core for tests and for vm-sim smm: the SMM system table in the PI layout (SMRAM pages and pool
// with their memory types, the SMM protocol database with notifications, SMI handlers by GUID and root
// handlers, configuration tables, the processor fields from each SMI's entry context), EFI_SMM_BASE2 and
// EFI_SMM_ACCESS2 in DXE, and the loading of SMM drivers with SMRAM open. The entry point it registers
// through the SMM configuration protocol is what each SMI's BSP calls: it runs the controls a test asked
// for (End of DXE, ready-to-lock), the pending communication buffers and the root handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pi/PiSmmCis.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "dxe/dxe_core.h"
#include "module_loader.h"
#include "smm_platform.h"

namespace simvm::smm {

struct SmmCoreOptions {
    // The SMRAM ranges the access protocol reports (the SMRAM description HOB's), and the part of them the
    // core allocates pages and pool from.
    std::vector<EFI_SMRAM_DESCRIPTOR> Ranges;
    std::uint64_t HeapBase = 0;
    std::uint64_t HeapSize = 0;
};

// One SMI as the core's entry point saw it.
struct SmiRecord {
    UINTN Bsp = 0;
    UINTN NumberOfCpus = 0;
    std::vector<std::string> Ran; // what the SMI did: "end-of-dxe", "ready-to-lock", "communicate", "root"
};

class SmmCore {
public:
    SmmCore(dxe::DxeCore& dxe, SmmPlatform& platform, SmmCoreOptions options);
    ~SmmCore();
    SmmCore(const SmmCore&) = delete;
    SmmCore& operator=(const SmmCore&) = delete;

    static SmmCore& Current();

    EFI_SMM_SYSTEM_TABLE2* Smst() { return &smst_; }

    // Loads an SMM driver (one of our shared objects) with SMRAM open, calls its entry point with a new
    // image handle and the DXE system table, then registers the core's entry point through the SMM
    // configuration protocol when the driver installed one. SMRAM is closed again afterwards.
    EFI_STATUS LoadDriver(const std::string& path, const std::string& name, const char* entry_symbol);

    // Controls that take effect inside the next SMI, run by its BSP before the handlers.
    void SignalEndOfDxe() { pending_end_of_dxe_ = true; }
    void SignalReadyToLock() { pending_ready_to_lock_ = true; }
    // A communication buffer for the handlers of HandlerType, dispatched in the next SMI; the handler's
    // status and the buffer as it left it come back through Done.
    void Communicate(const EFI_GUID& handler_type, std::vector<std::uint8_t> buffer,
                     std::function<void(EFI_STATUS, const std::vector<std::uint8_t>&)> done = nullptr);
    // A communication buffer in guest memory (an EFI_SMM_COMMUNICATE_HEADER and its message), dispatched
    // in place in the next SMI: the handlers see the message where it lies, and its MessageLength is set
    // to the size they leave. What DXE's SMM communication protocol does before it raises the SMI.
    void CommunicateInPlace(void* header);
    // Test code that runs once, at the next LocateHandle a driver calls (a handler between its checks and
    // the service it calls), so that a test can change a buffer at that moment.
    void SetLocateHandleHook(std::function<void()> hook) { locate_handle_hook_ = std::move(hook); }
    // A root handler of the test's own (an SMI source); it runs in every SMI.
    EFI_STATUS RegisterRootHandler(EFI_SMM_HANDLER_ENTRY_POINT2 handler, EFI_HANDLE* dispatch);

    const std::vector<SmiRecord>& Smis() const { return smis_; }
    bool EntryRegistered() const { return entry_ != nullptr; }
    EFI_SMM_ENTRY_POINT Entry() const { return &EntryPoint; }

    // --- Services behind the system table ---
    EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
    EFI_STATUS FreePool(void* buffer);
    // The pool blocks allocated and not freed, in address order (a harness that runs a driver's entry
    // again and again frees what each run left).
    [[nodiscard]] std::vector<void*> PoolBlocks() const;
    EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
    EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface);
    EFI_STATUS RegisterProtocolNotify(const EFI_GUID& guid, EFI_SMM_NOTIFY_FN function, void** registration);
    EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, UINTN* size,
                            EFI_HANDLE* buffer);
    EFI_STATUS LocateProtocol(const EFI_GUID& guid, void** interface);
    EFI_STATUS SmiManage(const EFI_GUID* handler_type, const void* context, void* buffer, UINTN* size);
    EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handler_type,
                                  EFI_HANDLE* dispatch);
    EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatch);
    EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);
    std::optional<EFI_MEMORY_TYPE> MemoryTypeOf(EFI_PHYSICAL_ADDRESS address) const;

private:
    struct Handle;
    struct Handler;
    struct Notify;
    struct PendingBuffer;

    static VOID EFIAPI EntryPoint(const EFI_SMM_ENTRY_CONTEXT* context);
    void RunSmi(const EFI_SMM_ENTRY_CONTEXT* context);
    void BuildTables();
    Handle* FindHandle(EFI_HANDLE handle) const;

    dxe::DxeCore& dxe_;
    SmmPlatform& platform_;
    SmmCoreOptions options_;
    EFI_SMM_SYSTEM_TABLE2 smst_{};
    EFI_SMM_BASE2_PROTOCOL base2_{};
    EFI_SMM_ACCESS2_PROTOCOL access2_{};
    EFI_HANDLE dxe_handle_ = nullptr;
    EFI_SMM_ENTRY_POINT entry_ = nullptr;
    std::vector<std::unique_ptr<LoadedModule>> modules_;

    struct Allocation {
        EFI_PHYSICAL_ADDRESS Base;
        UINTN Pages;
        EFI_MEMORY_TYPE Type;
    };
    std::vector<Allocation> pages_;
    struct PoolBlock {
        EFI_PHYSICAL_ADDRESS Pages;
        UINTN PageCount;
        EFI_MEMORY_TYPE Type;
    };
    std::map<const void*, PoolBlock> pool_;

    std::vector<std::unique_ptr<Handle>> handles_;
    std::vector<std::unique_ptr<Handler>> handlers_;
    std::vector<std::unique_ptr<Notify>> notifies_;
    std::vector<EFI_CONFIGURATION_TABLE> config_;
    std::vector<PendingBuffer> pending_buffers_;
    std::vector<void*> pending_in_place_;
    std::function<void()> locate_handle_hook_;
    // At ready-to-lock, as an SMM core does: the SMM memory attributes table among the configuration tables.
    void PublishMemoryAttributesTable();
    bool pending_end_of_dxe_ = false;
    bool pending_ready_to_lock_ = false;
    std::vector<SmiRecord> smis_;
};

} // namespace simvm::smm
