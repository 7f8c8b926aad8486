// A whole machine for the SMM processor driver: 1 to 8 processors, the chipset (PM timer), the SMM
// platform (SMRAM, APM port, COM1), a DXE core with the HOBs and build settings the driver reads (the
// SMRAM description, MP information 2, SMBASE, CPU and ACPI variable HOBs, written here as the PEI
// modules outside the system would), the SMM core stand-in, and SecureModeCores loaded into it. What
// vm-sim smm does, and what the SMM suites drive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chipset_devices.h"
#include "dxe/dxe_core.h"
#include "guest_config.h"
#include "sev_hypervisor.h"
#include "smm/smm_core.h"
#include "smm_platform.h"

namespace simvm::smm {

enum class SmmGuest { Plain, SevEs, SevSnp, Tdx };

struct SmmMachineOptions {
    unsigned Cpus = 2;
    bool RelaxedSync = false;
    SmmGuest Guest = SmmGuest::Plain;
    // AP sync time-outs in microseconds (build settings 55 and 56).
    std::uint64_t SyncTimeoutUs = 1000;
    std::uint64_t SyncTimeout2Us = 500;
    bool S3 = true;
    // The memory-space width the CPU HOB reports.
    unsigned PhysicalAddressBits = 36;
    // Processor slots beyond the processors present (maximum count = Cpus + ExtraSlots).
    unsigned ExtraSlots = 0;
    // The processors report machine-check architecture with local machine checks (LMCE) enabled by the
    // firmware and the OS (CPUID 1 EDX bit 14, IA32_MCG_CAP bit 27, IA32_FEATURE_CONTROL bits 0 and 20,
    // IA32_MCG_EXT_CTL bit 0); a test signals one by setting IA32_MCG_STATUS bit 3 of a processor.
    bool LocalMachineCheck = false;
    std::string ModulePath; // empty: the one this build made
    // The SMRAM description HOB's descriptors in the order written (empty: the machine's one SMRAM range,
    // closed and cacheable). SMRAM itself stays where kSmramBase says.
    std::vector<EFI_SMRAM_DESCRIPTOR> SmramDescriptors;
    // HOBs written before the machine's own (an earlier MP information 2 or SMBASE HOB, say).
    std::function<void(dxe::HobList&)> HobsFirst;

    static SmmMachineOptions WithCpus(unsigned cpus) {
        SmmMachineOptions options;
        options.Cpus = cpus;
        return options;
    }
};

// The machine-check MSRs the arrival wait reads.
inline constexpr std::uint32_t kMsrFeatureControl = 0x3A;
inline constexpr std::uint32_t kMsrMcgCap = 0x179;
inline constexpr std::uint32_t kMsrMcgStatus = 0x17A;
inline constexpr std::uint32_t kMsrMcgExtCtl = 0x4D0;
inline constexpr std::uint64_t kMcgStatusLmceSignalled = 1ull << 3;

// Fixed places of the machine.
inline constexpr std::uint64_t kSmramBase = 0x7F000000;
inline constexpr std::uint64_t kSmramSize = 0x800000;
inline constexpr std::uint64_t kTileBase =
    kSmramBase + 0x10000; // SMBASE[i] = kTileBase + i * 0x2000 - 0x8000
inline constexpr std::uint64_t kS3StateAddress = kSmramBase + 0x30000;
inline constexpr std::uint64_t kSmmHeapBase = kSmramBase + 0x40000;

class SmmMachine {
public:
    explicit SmmMachine(const SmmMachineOptions& options = {});
    ~SmmMachine();
    SmmMachine(const SmmMachine&) = delete;
    SmmMachine& operator=(const SmmMachine&) = delete;

    // Loads SecureModeCores; its status.
    EFI_STATUS Boot();

    // A software SMI: the boot processor writes Value to the APM control port; returns when every
    // processor has left SMM again.
    void Smi(std::uint8_t value = 0);
    void WaitAllOutOfSmm();

    // Plays the S3 resume module: fills the return half of the SMM S3 resume state (return entry point,
    // contexts, a stack of its own), opens SMRAM, switches to the resume stack the record names and calls
    // the resume entry point, which gives every processor its first SMI again and switches to the return
    // stack. Returns what the return entry point received.
    struct S3Return {
        bool Reached = false;
        std::uint64_t Context1 = 0, Context2 = 0;
        std::uint64_t StackPointer = 0;
    };
    S3Return ResumeFromS3(std::uint64_t context1 = 0x5131, std::uint64_t context2 = 0x5132);

    SmmCore& Smm() { return *Core; }
    dxe::DxeCore& Dxe() { return *DxeStandIn; }
    SmmPlatform& Platform() { return *Smm_; }
    ChipsetDevices& Chipset() { return *Chipset_; }
    const SmmMachineOptions& Options() const { return Opts; }
    std::uint64_t SmBase(unsigned cpu) const { return kTileBase + cpu * 0x2000ull - 0x8000; }
    std::string DebugOutput() const;
    std::string Com1() const;
    // SEV guests: the DXE page tables the boot processor runs on outside SMM (its CR3 without the C-bit),
    // and the hypervisor behind the GHCB (nullptr on the other guests).
    std::uint64_t DxePageTables() const { return DxeTables; }
    SevHypervisor* Sev() { return Hypervisor.get(); }

private:
    void WriteHobs();
    void SetBuildSettings();
    void MapDxePagesEncrypted();

    SmmMachineOptions Opts;
    std::unique_ptr<SevHypervisor> Hypervisor; // SEV-ES and SEV-SNP guests
    std::unique_ptr<ChipsetDevices> Chipset_;
    std::unique_ptr<SmmPlatform> Smm_;
    std::unique_ptr<dxe::DxeCore> DxeStandIn;
    std::unique_ptr<SmmCore> Core;
    std::uint64_t DxeTables = 0;
};

GuestConfig SmmGuestConfig(const SmmMachineOptions& options);

} // namespace simvm::smm
