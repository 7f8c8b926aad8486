// What an S3 resume finds in guest memory and who it meets outside the firmware: the memory lock box at
// 0x806000 with the boxes the normal boot saved, the AcpiS3Context record, the FACS, the boot-script
// executor (which replays a small boot script of I/O, MMIO and PCI-configuration writes on the device
// models and comes back through the return half of the PEI S3 resume state) and the operating system's
// waking vector, whose stand-in records how it was entered and ends the boot.
//
// Guest memory of the S3 records (clear of the boot volume and permanent memory):
//   0x03400000  AcpiS3Context        0x03400100  the executor's record   0x03400200  the FACS
//   0x03400300  the SmmS3ResumeState
//   0x03401000  the boot script      0x03402000  the boxes' saved copies 0x03410000  the boot-script stack
//   0x03418000  SMM's resume stack
#pragma once

#include <cstdint>
#include <vector>

namespace simvm::pei {

struct S3ResumeConfig {
    // The FACS the test fills (ACPI specification fields).
    std::uint8_t facs_version = 2;
    std::uint32_t facs_flags = 0;
    std::uint32_t ospm_flags = 0;
    std::uint32_t firmware_waking_vector = 0x9A000;
    std::uint64_t x_firmware_waking_vector = 0;
    // What the boot-script executor reports back (its return status).
    std::uint64_t executor_status = 0;
    // SMM prepared the resume: an SmmS3ResumeState (64-bit) whose resume entry, a stand-in of SMM's, returns
    // to the return entry the module wrote, and the MTRR box. The ACPI variable HOB that names the record
    // comes from S3AcpiVariableHob (a HOB the SEC stand-in hands over).
    bool smm = false;
};

inline constexpr std::uint64_t kS3RecordsBase = 0x03400000;

// The ACPI variable HOB (raw, for BootConfig::extra_hobs) that names the SmmS3ResumeState.
std::vector<std::uint8_t> S3AcpiVariableHob();

// Fills guest memory and registers the waking-vector stand-ins; runs in the boot process before SEC.
void S3StandInsSetUp(const S3ResumeConfig& config);

} // namespace simvm::pei
