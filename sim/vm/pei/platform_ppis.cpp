/*
 * Supplies the SEC side of a PEI boot: it writes the HOB list into guest memory, lists the PPIs
 * and notifications the configuration enables, and implements their callbacks. SecHobListBuild
 * stores the list's address in gSecHobList, which SecHobsGet later hands out, so the list must be
 * built before the core asks for it. The callbacks find the current BootSession, record the call
 * there and answer from its configuration. Temporary-RAM migration is split between a C++ copy and
 * an assembly stub that moves the stack pointer, with two globals carrying the old stack's bounds
 * between them.
 */
#include "platform_ppis.h"

#include "boot_session.h"
#include "guest_memory.h"
#include "stack_switch.h"

#include "Pi/PiHob.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/LoadFile.h"
#include "Ppi/Reset.h"
#include "Ppi/SecPlatform.h"
#include "Ppi/Security2.h"
#include "Ppi/StatusCode.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIM_PEI_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#else
#define SIM_PEI_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace simvm::pei {

namespace {
// The SEV-SNP APIC ID HOB that the platform leaves on an SEV-SNP guest.
constexpr GUID kSevSnpApicIdHobGuid = {
    0xBC964338, 0xEE39, 0x4FC8, {0xA2, 0x24, 0x10, 0x10, 0x8B, 0x17, 0x80, 0x1B}};

// Null until SecHobListBuild runs; it points into guest memory, so the core receives the list
// itself and not a copy.
EFI_HOB_GENERIC_HEADER* gSecHobList = nullptr;

BootSession& Session() {
    return BootSession::Current();
}

EFI_STATUS EFIAPI SecHobsGet(IN CONST EFI_SEC_HOB_DATA_PPI*, OUT EFI_HOB_GENERIC_HEADER** HobList) {
    Session().Call("GetHobs", {reinterpret_cast<std::uintptr_t>(gSecHobList)});
    *HobList = gSecHobList;
    return EFI_SUCCESS;
}
EFI_SEC_HOB_DATA_PPI gSecHobDataPpi = {SecHobsGet};

// Reached in two ways with the same signature: directly through gProgressCodePpi, and as a
// callback that RscHandlerRegister gives to a status-code router.
EFI_STATUS EFIAPI ProgressCodeReport(IN CONST EFI_PEI_SERVICES**, IN EFI_STATUS_CODE_TYPE Type,
                                     IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                     IN CONST EFI_GUID* CallerId, IN CONST EFI_STATUS_CODE_DATA* Data) {
    Session().StatusCode(Type, Value, Instance, CallerId, Data);
    return EFI_SUCCESS;
}
EFI_PEI_PROGRESS_CODE_PPI gProgressCodePpi = {ProgressCodeReport};

// Performs no reset: it records the request and reports success to the caller.
EFI_STATUS EFIAPI ResetRecord(IN CONST EFI_PEI_SERVICES**) {
    Session().Call("ResetSystem", {});
    return EFI_SUCCESS;
}
EFI_PEI_RESET_PPI gResetPpi = {ResetRecord};

VOID EFIAPI Reset2Record(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                         IN VOID*) {
    Session().Call("ResetSystem2", {ResetType, ResetStatus, DataSize});
}
EFI_PEI_RESET2_PPI gReset2Ppi = {Reset2Record};

// The verdict comes from the configuration alone; the file, volume and authentication status are
// recorded but do not affect it.
EFI_STATUS EFIAPI SecurityDecide(IN CONST EFI_PEI_SERVICES**, IN CONST EFI_PEI_SECURITY2_PPI*,
                                 IN UINT32 AuthenticationStatus, IN EFI_PEI_FV_HANDLE FvHandle,
                                 IN EFI_PEI_FILE_HANDLE FileHandle, IN OUT BOOLEAN* DeferExecution) {
    const BootConfig& config = Session().Config();
    // The call carries the verdict too: the answer and whether execution was deferred.
    Session().Call("Security", {AuthenticationStatus, reinterpret_cast<std::uintptr_t>(FvHandle),
                                reinterpret_cast<std::uintptr_t>(FileHandle), config.security_status,
                                config.security_defers ? 1u : 0u});
    *DeferExecution = config.security_defers ? TRUE : FALSE;
    return config.security_status;
}
EFI_PEI_SECURITY2_PPI gSecurityPpi = {SecurityDecide};

// Must be called after the stack has left temporary RAM, since the fill covers the old stack as
// well. The base is the lowest address in either layout, so heap + hole + stack spans the whole
// range whichever of the two comes first.
EFI_STATUS EFIAPI TemporaryRamDone() {
    const BootConfig& config = Session().Config();
    Session().Call("TemporaryRamDone", {});
    // Temporary RAM is gone: what is left there reads as garbage from now on.
    const TemporaryRam& ram = config.temporary_ram;
    const std::uint64_t size = ram.heap_size + ram.hole_size + ram.stack_size;
    // Frames left on the old stack can still have poisoned red zones, and the sanitizer would
    // report the memset that runs over them.
    SIM_PEI_UNPOISON(GuestMemory::pointer(ram.base), size);
    std::memset(GuestMemory::pointer(ram.base), 0xAF, size);
    return EFI_SUCCESS;
}
EFI_PEI_TEMPORARY_RAM_DONE_PPI gTemporaryRamDonePpi = {TemporaryRamDone};

EFI_PEI_CORE_FV_LOCATION_PPI gCoreFvLocationPpi = {nullptr};

// Once a status-code router takes the progress-code PPI over, the platform keeps seeing every code as one of
// the router's handlers (the handler PPI's GUID and form, PI specification).
struct RscHandlerPpi {
    EFI_STATUS(EFIAPI* Register)(IN EFI_PEI_REPORT_STATUS_CODE Callback);
    EFI_STATUS(EFIAPI* Unregister)(IN EFI_PEI_REPORT_STATUS_CODE Callback);
};
constexpr GUID kRscHandlerPpiGuid = {
    0x0065D394, 0x9951, 0x4144, {0x82, 0xA3, 0x0A, 0xFC, 0x85, 0x79, 0xC2, 0x51}};

// Runs when the router's handler PPI appears. The router's own status is returned, so a refused
// registration is not hidden.
EFI_STATUS EFIAPI RscHandlerRegister(IN EFI_PEI_SERVICES**, IN EFI_PEI_NOTIFY_DESCRIPTOR*, IN VOID* Ppi) {
    auto* handler = static_cast<RscHandlerPpi*>(Ppi);
    Session().Call("RscHandlerRegister", {});
    return handler->Register(ProgressCodeReport);
}

// The mode is dereferenced without a test because PlatformPpis lists this notification only when
// boot_mode is set.
EFI_STATUS EFIAPI BootModeSet(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR*, IN VOID*) {
    const std::uint32_t mode = *Session().Config().boot_mode;
    Session().Call("BootModeSet", {mode});
    return (*PeiServices)->SetBootMode(const_cast<CONST EFI_PEI_SERVICES**>(PeiServices), mode);
}

} // namespace

// The migration PPI copies the stack to PermanentMemoryBase and the heap right above it (where the core
// puts them), then continues on the copied stack: the assembly below returns with RSP and RBP moved by the
// distance the copy returns.
namespace {
// The stack's frames carry the address sanitizer's red zones: the copy reads them as plain bytes.
__attribute__((no_sanitize("address"))) void StackCopy(std::uint64_t to, std::uint64_t from,
                                                       std::uint64_t size) {
    // Volatile keeps the compiler from turning the loop into a memcpy call, which the sanitizer
    // would check. Only whole 8-byte words are copied, so sizes must be multiples of 8, and the
    // ascending order needs a destination that does not overlap the source from above.
    auto* destination = reinterpret_cast<volatile std::uint64_t*>(to);
    const auto* source = reinterpret_cast<const volatile std::uint64_t*>(from);
    for (std::uint64_t i = 0; i < size / 8; ++i) {
        destination[i] = source[i];
    }
}
} // namespace

extern "C" {
// Bounds of the old stack, base included and end excluded. The assembly stub reads them by their
// unmangled names after the copy has returned.
__attribute__((visibility("hidden"))) std::uint64_t gSimOldStackBase = 0;
__attribute__((visibility("hidden"))) std::uint64_t gSimOldStackEnd = 0;

// Takes the same arguments in the same registers as the stub, which leaves them untouched before
// the call. The source ranges come from the configuration; TemporaryMemoryBase and CopySize are
// only recorded. Example: base 0x10000, heap 0x8000, no hole and stack 0x8000 above it put the old
// stack at 0x18000. With permanent memory at 0x100000 the heap lands at 0x108000 and the returned
// offset is 0xE8000.
__attribute__((ms_abi, visibility("hidden"))) std::int64_t
SimTemporaryRamCopy(CONST EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                    EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize) {
    const TemporaryRam& ram = Session().Config().temporary_ram;
    const std::uint64_t stack = ram.stack_below_heap ? ram.base : ram.base + ram.heap_size + ram.hole_size;
    const std::uint64_t heap = ram.stack_below_heap ? ram.base + ram.stack_size + ram.hole_size : ram.base;
    Session().Call("TemporaryRamMigration", {TemporaryMemoryBase, PermanentMemoryBase, CopySize});
    // The live stack is copied here, including the stub's return address; later writes to the old
    // stack do not reach the copy. This function may still return on the old stack, because the
    // stub switches only afterwards.
    StackCopy(PermanentMemoryBase, stack, ram.stack_size);
    StackCopy(PermanentMemoryBase + ram.stack_size, heap, ram.heap_size);
    gSimOldStackBase = stack;
    gSimOldStackEnd = stack + ram.stack_size;
    // The subtraction may wrap when permanent memory lies below the old stack; the signed result
    // is then negative and the stub's additions still move the pointers correctly.
    const std::int64_t offset = static_cast<std::int64_t>(PermanentMemoryBase - stack);
    // The stack grows downwards, so the new one is announced by its top, not its base.
    AnnounceStackSwitch(PermanentMemoryBase + ram.stack_size);
    CompleteStackSwitch();
    return offset;
}
}

// EFI_STATUS SimTemporaryRamMigration(PeiServices, TemporaryMemoryBase, PermanentMemoryBase, CopySize):
// the copy above, then the caller's stack pointer and frame pointer (when it points into the old stack)
// move onto the copy before the return.
asm(R"(
    .text
    .p2align 4
    .globl SimTemporaryRamMigration
    .hidden SimTemporaryRamMigration
    .type SimTemporaryRamMigration, @function
SimTemporaryRamMigration:
    sub $40, %rsp
    call SimTemporaryRamCopy
    add $40, %rsp
    add %rax, %rsp
    mov gSimOldStackBase(%rip), %rcx
    cmp %rcx, %rbp
    jb 1f
    mov gSimOldStackEnd(%rip), %rcx
    cmp %rcx, %rbp
    jae 1f
    add %rax, %rbp
1:
    xor %eax, %eax
    ret
    .size SimTemporaryRamMigration, .-SimTemporaryRamMigration
)");

// The stub's 40 bytes are the 32-byte shadow space of the Microsoft x64 convention plus 8 to align
// the stack to 16. Once they are released, RSP points at the return address, and adding the offset
// makes it point at the copied one. RBP may hold an ordinary value, so it moves only when it lies
// within the old stack's bounds. The cleared EAX returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI SimTemporaryRamMigration(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                      IN EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                                      IN EFI_PHYSICAL_ADDRESS PermanentMemoryBase,
                                                      IN UINTN CopySize);

namespace {
EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI gTemporaryRamSupportPpi = {SimTemporaryRamMigration};
} // namespace

// Assembles the list in a local vector and copies it to the address in one go, so the guest area
// must have room for all of it. With sec_hob_list_empty set, only the end HOB is written.
EFI_HOB_GENERIC_HEADER* SecHobListBuild(const BootConfig& config, std::uint64_t address) {
    std::vector<std::uint8_t> list;
    auto guid_hob = [&](const GUID& name, const void* data, std::size_t size) {
        EFI_HOB_GUID_TYPE hob{};
        hob.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
        // The length is kept a multiple of 8 so that the next header stays aligned: the 16-byte
        // memory range gives 24 + 16 = 40.
        hob.Header.HobLength = static_cast<UINT16>((sizeof(hob) + size + 7) & ~std::size_t{7});
        hob.Name = name;
        const std::size_t at = list.size();
        list.resize(at + hob.Header.HobLength, 0);
        std::memcpy(list.data() + at, &hob, sizeof(hob));
        std::memcpy(list.data() + at + sizeof(hob), data, size);
    };
    if (!config.sec_hob_list_empty) {
        const std::uint64_t memory[2] = {config.memory_base, config.memory_size};
        guid_hob(kTestMemoryHobGuid, memory, sizeof(memory));
        if (config.ppis.extraction) {
            guid_hob(kTestExtractionGuid, &kTestExtractionGuid, sizeof(GUID));
        }
        if (config.cpus > 1) {
            // The memory below 640 KiB, where the APs' wake-up buffer goes.
            EFI_HOB_RESOURCE_DESCRIPTOR low{};
            low.Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
            low.Header.HobLength = sizeof(low);
            low.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
            low.PhysicalStart = 0;
            low.ResourceLength = 0xA0000;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&low);
            // Appended without padding, since the descriptor is 48 bytes long and already a
            // multiple of 8.
            list.insert(list.end(), bytes, bytes + sizeof(low));
            if (config.guest == GuestKind::SevSnp && config.sev_snp_apic_id_hob) {
                // The SEV-SNP APIC ID HOB: the count, then every processor's APIC ID.
                std::vector<std::uint32_t> ids{config.cpus};
                for (unsigned i = 0; i < config.cpus; ++i) {
                    // Without configured IDs the processors are numbered from 0: three of them
                    // give 3, 0, 1, 2. A configured list needs at least cpus entries.
                    ids.push_back(config.apic_ids.empty() ? i : config.apic_ids[i]);
                }
                guid_hob(kSevSnpApicIdHobGuid, ids.data(), ids.size() * sizeof(std::uint32_t));
            }
        }
        // These bytes go in as they are, so each entry must bring its own header and a HobLength
        // that matches its size.
        for (const auto& hob : config.extra_hobs) {
            list.insert(list.end(), hob.begin(), hob.end());
        }
        const std::vector<std::uint8_t> platform = PlatformHobs(config.platform);
        list.insert(list.end(), platform.begin(), platform.end());
    }
    const std::uint64_t end = EFI_HOB_END_OF_LIST_VALUE;
    const auto* end_bytes = reinterpret_cast<const std::uint8_t*>(&end);
    list.insert(list.end(), end_bytes, end_bytes + sizeof(end));
    std::memcpy(GuestMemory::pointer(address), list.data(), list.size());
    gSecHobList = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(GuestMemory::pointer(address));
    return gSecHobList;
}

// Entries point at objects with static lifetime, so they stay valid after the vector is gone. The
// HOB list argument is not needed here because SecHobsGet reads gSecHobList.
std::vector<SecListEntry> PlatformPpis(const BootConfig& config, EFI_HOB_GENERIC_HEADER*) {
    std::vector<SecListEntry> list;
    const SecPpis& ppis = config.ppis;
    if (ppis.hob_data) {
        list.push_back({gEfiSecHobDataPpiGuid, &gSecHobDataPpi, nullptr});
    }
    if (ppis.temporary_ram_support) {
        list.push_back({gEfiTemporaryRamSupportPpiGuid, &gTemporaryRamSupportPpi, nullptr});
    }
    if (ppis.temporary_ram_done) {
        list.push_back({gEfiTemporaryRamDonePpiGuid, &gTemporaryRamDonePpi, nullptr});
    }
    if (ppis.progress_code) {
        list.push_back({gEfiPeiStatusCodePpiGuid, &gProgressCodePpi, nullptr});
    }
    if (ppis.reset) {
        list.push_back({gEfiPeiResetPpiGuid, &gResetPpi, nullptr});
    }
    if (ppis.reset2) {
        list.push_back({gEfiPeiReset2PpiGuid, &gReset2Ppi, nullptr});
    }
    if (ppis.security) {
        list.push_back({gEfiPeiSecurity2PpiGuid, &gSecurityPpi, nullptr});
    }
    if (ppis.core_fv_location) {
        // Filled in now because the volume's address is known only from the configuration.
        gCoreFvLocationPpi.PeiCoreFvLocation = reinterpret_cast<VOID*>(config.core_fv_location);
        list.push_back({gEfiPeiCoreFvLocationPpiGuid, &gCoreFvLocationPpi, nullptr});
    }
    // Tied to the same switch as the progress-code PPI, so codes still reach the session after a
    // router replaces that PPI.
    if (ppis.progress_code) {
        list.push_back({kRscHandlerPpiGuid, nullptr, RscHandlerRegister});
    }
    if (config.boot_mode) {
        // The load-file PPI is installed before the SEC list: the notification runs as soon as it is
        // registered, before any PEIM.
        list.push_back({gEfiPeiLoadFilePpiGuid, nullptr, BootModeSet});
    }
    return list;
}

} // namespace simvm::pei
