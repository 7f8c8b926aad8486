#include "smm/smm_machine.h"

#include <chrono>
#include <csetjmp>
#include <cstring>
#include <thread>

#include "Guid/AcpiS3Context.h"
#include "Guid/MpInformation2.h"
#include "Guid/SmBaseHob.h"
#include "Guid/SmramMemoryReserve.h"
#include "Library/AcpiTimerLib.h"
#include "Platform/CpuInstructions.h"
#include "call_on_stack.h"
#include "devpath/device_path_utilities.h"
#include "machine.h"

namespace simvm::smm {

namespace {

constexpr std::uint32_t kSevStatus = 0xC0010131;
constexpr std::uint64_t kLowMemory = 0x10000; // the first guest page the host maps
// The confidential-computing guest attribute setting's values for the two SEV kinds.
constexpr std::uint64_t kCcAttrSevEs = 0x101, kCcAttrSevSnp = 0x102;
// The page of the default SMBASE's save-state map (SMBASE 0x30000 + 0xFC00).
constexpr std::uint64_t kDefaultSaveStatePage = 0x3F000;

template <typename T> void Append(std::vector<std::uint8_t>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

} // namespace

GuestConfig SmmGuestConfig(const SmmMachineOptions& options) {
    const SmmGuest guest = options.Guest;
    const unsigned cpus = options.Cpus;
    GuestConfig config = GuestConfig::of(guest == SmmGuest::Tdx     ? GuestKind::Tdx
                                         : guest == SmmGuest::Plain ? GuestKind::Plain
                                                                    : GuestKind::SevEs);
    // "GenuineIntel", leaves up to 0xB; CLFLUSH line 8 (64 bytes), logical processors per package.
    config.Cpuid[{0, 0}] = CpuidResult{0xB, 0x756E6547, 0x6C65746E, 0x49656E69};
    const std::uint32_t machine_check = options.LocalMachineCheck ? 1u << 14 : 0u;
    config.Cpuid[{1, 0}] =
        CpuidResult{0x000A0F11, 0x00000800 | (cpus << 16), kCpuidHypervisorBit, (1u << 28) | machine_check};
    if (options.LocalMachineCheck) {
        config.Msrs[kMsrMcgCap] = 1ull << 27;                         // LMCE_P
        config.Msrs[kMsrFeatureControl] = (1ull << 0) | (1ull << 20); // locked, LMCE on
        config.Msrs[kMsrMcgExtCtl] = 1;                               // LMCE_EN
    }
    // Topology: one thread per core, the cores in one package.
    config.Cpuid[{0xB, 0}] = CpuidResult{0, 1, 0x100, 0};
    config.Cpuid[{0xB, 1}] = CpuidResult{4, cpus, 0x201, 0};
    const bool sev = guest == SmmGuest::SevEs || guest == SmmGuest::SevSnp;
    config.Cpuid[{0x80000000, 0}] = CpuidResult{sev ? 0x8000001Fu : 0x80000008u, 0, 0, 0};
    config.Cpuid[{0x80000001, 0}] = CpuidResult{0, 0, 0, (1u << 20) | (1u << 26)}; // NX, 1-GiB pages
    config.Cpuid[{0x80000008, 0}] = CpuidResult{0x3024, 0, 0, 0};                  // 36 physical bits
    if (guest == SmmGuest::SevSnp) {
        config.Msrs[kSevStatus] = 0x7; // SEV, SEV-ES, SEV-SNP
    }
    return config;
}

SmmMachine::SmmMachine(const SmmMachineOptions& options) : Opts(options) {
    const GuestConfig config = SmmGuestConfig(options);
    machine().reset(config);
    if (options.Guest == SmmGuest::SevEs || options.Guest == SmmGuest::SevSnp) {
        Hypervisor = std::make_unique<SevHypervisor>();
    }
    machine().processors().start(options.Cpus, config);
    // Time passes as processors poll: 1 µs per poll, so a 1 ms time-out ends after about a thousand.
    machine().clock().set_step_ns(1000);
    Chipset_ = std::make_unique<ChipsetDevices>(HostBridge::Q35, machine().ports(), machine().mmio());
    const auto pm_timer = static_cast<std::int32_t>(Chipset_->Pci().PmBase() + 8u);
    machine().set_idle_port(pm_timer);
    machine().trace().leave_out_port(static_cast<std::uint64_t>(pm_timer));
    Smm_ = std::make_unique<SmmPlatform>(SmmPlatformOptions{kSmramBase, kSmramSize, 0x30064, false});
    for (unsigned i = 0; i < options.Cpus; ++i) {
        machine().processors().at(i).SmBase = SmBase(i);
    }
    // DXE memory is guest memory: what the UEFI memory map says about a page is true of it.
    dxe::DxeCoreOptions dxe_options;
    constexpr std::uint64_t kTested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
    dxe_options.guest_memory = dxe::GuestMemoryLayout{{
        {kLowMemory, 0xA0000 - kLowMemory, EfiConventionalMemory, EfiGcdMemoryTypeSystemMemory, kTested},
        {0x100000, kSmramBase - 0x100000, EfiConventionalMemory, EfiGcdMemoryTypeSystemMemory, kTested},
        {kSmramBase, kSmramSize, EfiReservedMemoryType, EfiGcdMemoryTypeReserved, kTested},
    }};
    DxeStandIn = std::make_unique<dxe::DxeCore>(dxe_options);
    EFI_HANDLE handle = nullptr;
    DxeStandIn->InstallProtocol(&handle, gEfiDevicePathUtilitiesProtocolGuid, devpath::DevicePathUtilities());
    WriteHobs();
    SetBuildSettings();
    if (options.Guest == SmmGuest::SevEs || options.Guest == SmmGuest::SevSnp) {
        MapDxePagesEncrypted();
    }
    EFI_SMRAM_DESCRIPTOR range{kSmramBase, kSmramBase, kSmramSize, EFI_SMRAM_CLOSED | EFI_CACHEABLE};
    Core = std::make_unique<SmmCore>(
        *DxeStandIn, *Smm_, SmmCoreOptions{{range}, kSmmHeapBase, kSmramBase + kSmramSize - kSmmHeapBase});
}

SmmMachine::~SmmMachine() {
    // The processors stop before the stand-ins they may still be using go.
    machine().processors().reset(machine().config());
    Core.reset();
    DxeStandIn.reset();
    Smm_.reset();
    Chipset_.reset();
    Hypervisor.reset();
    machine().reset();
}

void SmmMachine::MapDxePagesEncrypted() {
    // An identity map of the first 4 GiB, every page encrypted but the default SMBASE's save-state page,
    // which the relocation of the SMBASEs (outside the system) left shared: 1-GiB pages above the first
    // gigabyte, 2-MiB pages in it, 4-KiB pages in its first 2 MiB.
    const std::uint64_t c_bit = 1ull << (machine().cpuid(0x8000001F, 0).Ebx & 0x3F);
    EFI_PHYSICAL_ADDRESS tables = 0;
    DxeStandIn->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &tables);
    std::memset(GuestMemory::pointer(tables), 0, 4 * 0x1000);
    auto table = [&](unsigned n) {
        return reinterpret_cast<std::uint64_t*>(GuestMemory::pointer(tables + n * 0x1000ull));
    };
    constexpr std::uint64_t kPresentWritable = 0x3, kLarge = 0x80;
    table(0)[0] = (tables + 0x1000) | c_bit | kPresentWritable;
    table(1)[0] = (tables + 0x2000) | c_bit | kPresentWritable;
    for (std::uint64_t gib = 1; gib < 4; ++gib) {
        table(1)[gib] = (gib << 30) | c_bit | kPresentWritable | kLarge;
    }
    table(2)[0] = (tables + 0x3000) | c_bit | kPresentWritable;
    for (std::uint64_t mib2 = 1; mib2 < 512; ++mib2) {
        table(2)[mib2] = (mib2 << 21) | c_bit | kPresentWritable | kLarge;
    }
    for (std::uint64_t page = 0; page < 512; ++page) {
        table(3)[page] = (page << 12) | (page == kDefaultSaveStatePage >> 12 ? 0 : c_bit) | kPresentWritable;
    }
    // Every processor's GHCB (shared), the per-processor data page after it and the backup page of a
    // nested #VC, where the earlier phases left them.
    constexpr std::uint32_t kGhcbMsr = 0xC0010130;
    constexpr std::uint64_t kBackupPagesField = 0x1018; // in the data page
    for (unsigned i = 0; i < Opts.Cpus; ++i) {
        EFI_PHYSICAL_ADDRESS ghcb = 0;
        DxeStandIn->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &ghcb);
        std::memset(GuestMemory::pointer(ghcb), 0, 3 * 0x1000);
        const std::uint64_t backup = ghcb + 0x2000;
        std::memcpy(GuestMemory::pointer(ghcb + kBackupPagesField), &backup, sizeof(backup));
        machine().processors().at(i).write_msr(kGhcbMsr, ghcb);
        table(3)[ghcb >> 12 & 0x1FF] &= ghcb < 0x200000 ? ~c_bit : ~0ull;
    }
    ProcessorRegisters& bsp = machine().processors().at(0).registers();
    bsp.Cr3 = tables | c_bit;
    bsp.Cr4 |= 1ull << 5;                       // PAE
    bsp.Cr0 |= (1ull << 31) | (1ull << 16) | 1; // PG, WP, PE
    DxeTables = tables;
}

void SmmMachine::WriteHobs() {
    dxe::HobList& hobs = DxeStandIn->Hobs();
    if (Opts.HobsFirst) {
        Opts.HobsFirst(hobs);
    }
    const unsigned slots = Opts.Cpus + Opts.ExtraSlots;
    // Platform information: the host bridge, for the ACPI timer.
    std::vector<std::uint8_t> platform(32, 0);
    const std::uint16_t q35 = 0x29C0;
    std::memcpy(platform.data() + PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET, &q35, 2);
    hobs.AddGuidHob(gPlatformInfoHobGuid, platform);
    // SMRAM description: one range, closed and cacheable.
    std::vector<EFI_SMRAM_DESCRIPTOR> descriptors = Opts.SmramDescriptors;
    if (descriptors.empty()) {
        descriptors.push_back(
            EFI_SMRAM_DESCRIPTOR{kSmramBase, kSmramBase, kSmramSize, EFI_SMRAM_CLOSED | EFI_CACHEABLE});
    }
    std::vector<std::uint8_t> smram;
    Append(smram, static_cast<std::uint32_t>(descriptors.size()));
    Append(smram, std::uint32_t{0});
    for (const EFI_SMRAM_DESCRIPTOR& d : descriptors) {
        Append(smram, d);
    }
    hobs.AddGuidHob(gEfiSmmSmramMemoryGuid, smram);
    // MP information 2: the processors present.
    std::vector<std::uint8_t> mp;
    Append(mp, MP_INFORMATION2_HOB_DATA{
                   static_cast<std::uint16_t>(Opts.Cpus), sizeof(EFI_PROCESSOR_INFORMATION), 0, {}, 0});
    for (unsigned i = 0; i < Opts.Cpus; ++i) {
        EFI_PROCESSOR_INFORMATION info{};
        info.ProcessorId = i;
        info.StatusFlag =
            PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT | (i == 0 ? PROCESSOR_AS_BSP_BIT : 0);
        info.Location = {0, i, 0};
        info.ExtendedInformation = {0, 0, 0, 0, i, 0};
        Append(mp, info);
    }
    hobs.AddGuidHob(gMpInformation2HobGuid, mp);
    // SMBASE of every slot.
    std::vector<std::uint8_t> smbase;
    Append(smbase, std::uint32_t{0});
    Append(smbase, static_cast<std::uint32_t>(slots));
    for (unsigned i = 0; i < slots; ++i) {
        Append(smbase, SmBase(i));
    }
    hobs.AddGuidHob(gSmmBaseHobGuid, smbase);
    // CPU HOB: the memory space (36 bits unless the options say otherwise).
    std::vector<std::uint8_t> cpu(16, 0);
    const std::uint16_t type = 6, length = 16;
    std::memcpy(cpu.data(), &type, 2);
    std::memcpy(cpu.data() + 2, &length, 2);
    cpu[8] = static_cast<std::uint8_t>(Opts.PhysicalAddressBits);
    cpu[9] = 16;
    hobs.AddRawHob(cpu);
    // ACPI variable HOB: where the SMM S3 resume state goes.
    std::vector<std::uint8_t> acpi;
    Append(acpi, EFI_SMRAM_DESCRIPTOR{kS3StateAddress, kS3StateAddress, 0x1000, EFI_ALLOCATED});
    hobs.AddGuidHob(gEfiAcpiVariableGuid, acpi);
}

void SmmMachine::SetBuildSettings() {
    dxe::PcdStandIn& pcd = DxeStandIn->Pcd();
    pcd.Set(1, Opts.S3 ? 1 : 0);
    // SEV guests: the page-table encryption mask is the C-bit the processor reports (leaf 0x8000001F EBX
    // bits 5:0), and the guest attribute names the SEV type.
    const bool sev = Opts.Guest == SmmGuest::SevEs || Opts.Guest == SmmGuest::SevSnp;
    const std::uint64_t c_bit = machine().cpuid(0x8000001F, 0).Ebx & 0x3F;
    pcd.Set(5, sev ? 1ull << c_bit : 0);
    pcd.Set(9, !sev ? 0 : Opts.Guest == SmmGuest::SevSnp ? kCcAttrSevSnp : kCcAttrSevEs);
    pcd.Set(17, Opts.Cpus + Opts.ExtraSlots);
    pcd.Set(27, 0);
    pcd.Set(53, 0);
    pcd.Set(55, Opts.SyncTimeoutUs);
    pcd.Set(56, Opts.SyncTimeout2Us);
    pcd.Set(57, Opts.RelaxedSync ? 1 : 0);
    pcd.Set(58, 0);
}

EFI_STATUS SmmMachine::Boot() {
    const std::string path =
        Opts.ModulePath.empty() ? std::string(SECURE_MODE_CORES_MODULE) : Opts.ModulePath;
    return Core->LoadDriver(path, "SecureModeCores", "SecureModeCoresEntry");
}

void SmmMachine::WaitAllOutOfSmm() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool busy = false;
        for (unsigned i = 0; i < machine().processors().count(); ++i) {
            Processor& p = machine().processors().at(i);
            busy = busy || p.InSmm.load() || p.Delivering.load() ||
                   (i != 0 && p.SmiPending.load() && !p.NeverDeliver.load() && !p.Held.load());
        }
        if (!busy || std::chrono::steady_clock::now() > deadline) {
            return;
        }
        // The boot processor idles as in HLT: an SMI latched for it meanwhile is taken here.
        machine().processors().deliver_pending();
        std::this_thread::yield();
    }
}

void SmmMachine::Smi(std::uint8_t value) {
    CpuIoOut8(0xB2, value);
    WaitAllOutOfSmm();
}

namespace {

// The S3 module's side of a resume.
std::jmp_buf g_s3_jump;
SmmMachine::S3Return g_s3_return;

struct S3Call {
    std::uint64_t Entry;
};

VOID EFIAPI S3ReturnEntry(VOID* context1, VOID* context2) {
    std::uint64_t here = 0;
    g_s3_return = SmmMachine::S3Return{true, reinterpret_cast<std::uint64_t>(context1),
                                       reinterpret_cast<std::uint64_t>(context2),
                                       reinterpret_cast<std::uint64_t>(&here)};
    std::longjmp(g_s3_jump, 1);
}

void CallResumeEntry(void* argument) {
    const auto* call = static_cast<S3Call*>(argument);
    reinterpret_cast<VOID(EFIAPI*)(VOID*, VOID*)>(call->Entry)(nullptr, nullptr);
}

#pragma pack(push, 1)
struct S3State {
    std::uint64_t Signature, Entry, StackBase, StackSize, Cr0, Cr3, Cr4;
    std::uint16_t ReturnCs;
    std::uint64_t ReturnEntry, ReturnContext1, ReturnContext2, ReturnStack, Smst;
};
#pragma pack(pop)
static_assert(sizeof(S3State) == 98);

} // namespace

SmmMachine::S3Return SmmMachine::ResumeFromS3(std::uint64_t context1, std::uint64_t context2) {
    static std::vector<std::uint8_t> return_stack(0x10000);
    S3State state{};
    Smm_->smram().set_open(true);
    auto* record = reinterpret_cast<S3State*>(kS3StateAddress);
    std::memcpy(&state, record, sizeof(state));
    record->ReturnCs = 0x38;
    record->ReturnEntry = reinterpret_cast<std::uint64_t>(&S3ReturnEntry);
    record->ReturnContext1 = context1;
    record->ReturnContext2 = context2;
    record->ReturnStack =
        (reinterpret_cast<std::uint64_t>(return_stack.data()) + return_stack.size()) & ~15ull;
    g_s3_return = S3Return{};
    S3Call call{state.Entry};
    if (setjmp(g_s3_jump) == 0) {
        CallOnStack(CallResumeEntry, &call, state.StackBase + state.StackSize, state.StackSize);
    }
    Smm_->smram().set_open(false);
    WaitAllOutOfSmm();
    return g_s3_return;
}

std::string SmmMachine::DebugOutput() const {
    return machine().debug_console().output();
}

std::string SmmMachine::Com1() const {
    return Smm_->uart().output();
}

} // namespace simvm::smm
