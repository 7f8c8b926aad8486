// The PEI runner: boots firmware volumes through the PEI core on the simulated machine and reports what
// happened. A boot never returns to its caller (the DXE IPL ends it, an assertion stops it), so each boot
// runs in a child process; the stand-ins there stream what they see to the runner.
//
// Guest memory used by a boot (clear of the machine's fixed addresses 0x30000-0x38FFF and
// 0x806000-0x810FFF):
//   0x00880000  SEC data: the IDT with the PEI services pointer slot below it
//   0x00900000  temporary RAM: heap, optional hole, stack (filled with 0x5AA55AA5)
//   0x00E00000  the processors' GHCB pages on an SEV-ES or SEV-SNP guest
//   0x01000000  the boot firmware volume (further volumes where their FvImage says)
//   0x04000000  permanent memory that the test PEIMs install (64 MiB)
#pragma once

#include "boot_report.h"
#include "guest_config.h"
#include "platform_devices.h"
#include "s3_stand_in.h"

#include "Uefi/UefiBaseType.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simvm::pei {

inline constexpr std::uint64_t kSecDataBase = 0x00880000;
inline constexpr std::uint64_t kTemporaryRamBase = 0x00900000;
inline constexpr std::uint64_t kBootVolumeBase = 0x01000000;
inline constexpr std::uint64_t kPermanentMemoryBase = 0x04000000;
// The GHCB pages of the processors of an SEV-ES or SEV-SNP guest (two 4 KiB pages each, 64 processors), as
// the firmware's GHCB base names them.
inline constexpr std::uint64_t kApGhcbBase = 0x00E00000;
inline constexpr std::uint64_t kApGhcbSize = 64 * 0x2000;
inline constexpr std::uint64_t kPermanentMemorySize = 0x04000000;

// The GUID HOBs the test PEIMs read and write: the memory range to install, and their records.
inline constexpr GUID kTestMemoryHobGuid = {
    0x6E2C1A47, 0x9B3D, 0x4A58, {0xA1, 0xF0, 0x3D, 0x8E, 0x5C, 0x7B, 0x92, 0x64}};
inline constexpr GUID kTestRecordHobGuid = {
    0x5B7D3E19, 0x2A4C, 0x4F86, {0x8E, 0x1B, 0x9C, 0x0D, 0x7A, 0x6F, 0x4B, 0x23}};
// The GUID-defined sections the extraction stand-in decodes.
inline constexpr GUID kTestExtractionGuid = {
    0x8A4E2F61, 0x0C3B, 0x4D59, {0xB7, 0xE2, 0x1F, 0x6A, 0x9C, 0x3D, 0x5E, 0x72}};

struct VolumeImage {
    std::vector<std::uint8_t> bytes;
    std::uint64_t address = 0;
};

struct TemporaryRam {
    std::uint64_t base = kTemporaryRamBase;
    std::uint64_t heap_size = 0x10000;
    std::uint64_t stack_size = 0x10000;
    std::uint64_t hole_size = 0; // between heap and stack
    bool stack_below_heap = false;
};

// The PPIs the SEC stand-in hands to the core (each can be left out), in this order.
struct SecPpis {
    bool hob_data = true;              // EFI_SEC_HOB_DATA_PPI with the test memory HOB and extra_hobs
    bool temporary_ram_support = true; // copies temporary RAM and continues on the copy
    bool temporary_ram_done = true;
    bool progress_code = true; // records every status code
    bool reset = true;         // records and returns
    bool reset2 = true;
    bool security = false;        // the security PPI: answers security_status, defers when asked
    bool module_load_file = true; // loads our shared-object modules (instance 1 of the load-file PPI)
    bool dxe_ipl = true;
    bool decompress = true;        // compression type 0
    bool extraction = false;       // GUID-defined sections of kTestExtractionGuid
    bool core_fv_location = false; // names core_fv_location as the volume of the core
};

struct BootConfig {
    std::vector<VolumeImage> volumes; // the first is the boot volume
    GuestKind guest = GuestKind::Plain;
    std::optional<std::uint32_t> boot_mode; // set by a SEC notification before any PEIM runs
    std::uint64_t memory_base = kPermanentMemoryBase;
    std::uint64_t memory_size = kPermanentMemorySize;
    TemporaryRam temporary_ram;
    SecPpis ppis;
    std::uint32_t extraction_status = 0; // the authentication status the extraction stand-in reports
    EFI_STATUS security_status = 0;      // what the security stand-in answers
    bool security_defers = false;
    std::uint64_t core_fv_location = 0;
    bool sec_list_first_ends = false; // the first SEC descriptor carries the end-of-list flag
    std::vector<std::vector<std::uint8_t>> extra_hobs; // appended to the SEC HOB data (raw HOBs)
    bool sec_hob_list_empty = false;                   // the SEC HOB data is only an end HOB
    std::uint64_t timer_step_ns = 1000000;             // each ACPI timer read moves the clock on this far
    // The processors: their count and, when given, their APIC IDs (else 0, 1, ...). With more than one,
    // the SEC stand-in reports the memory below 640 KiB, and time passes only in rounds in which every
    // running processor took a turn.
    unsigned cpus = 1;
    bool amd = false; // the processors' vendor is AMD (CPUID 0)
    // An SEV-SNP guest of several processors gets the SEV-SNP APIC ID HOB naming them all.
    bool sev_snp_apic_id_hob = true;
    std::vector<std::uint32_t> apic_ids;
    unsigned console_probe_value = 0xE9;
    bool release_assertions = false; // a failed assertion is recorded and the firmware goes on
    // Faults of the stand-ins: the module load-file PPI refuses every file; decompression fails.
    bool load_file_fails = false;
    bool decompress_fails = false;
    unsigned assertion_limit = 64;
    std::chrono::seconds time_limit{120};
    // The platform's flash, SMRAM controls, TPM and the HOBs it leaves (platform_devices.h).
    PlatformConfig platform;
    // An S3 resume: the records, the FACS, the executor and the waking vector (set boot_mode to 17 too).
    std::optional<S3ResumeConfig> s3;
    // Runs in the boot process right before SEC enters the core (a test's own set-up of guest memory).
    std::function<void()> before_entry;
};

// Boots in a child process and returns what it saw.
BootReport Boot(const BootConfig& config);

// Where a volume image goes when no address is given: the boot volume at kBootVolumeBase, each further one
// after the one before, 64 KiB aligned.
void VolumeAddressesAssign(std::vector<VolumeImage>& volumes);

} // namespace simvm::pei
