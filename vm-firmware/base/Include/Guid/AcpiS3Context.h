// The ACPI variable HOB: one SMRAM descriptor whose CpuStart is where the SMM S3 resume state lives; the
// SMM S3 resume state itself, and the records the normal boot leaves for an S3 resume.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiAcpiVariableGuid = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};

// The SMM processor driver's S3 resume record: its resume entry, stack and control registers, and the
// return half the S3 resume module fills before it enters SMM's resume.
#pragma pack(push, 1)
struct SMM_S3_RESUME_STATE {
    UINT64 Signature;
    EFI_PHYSICAL_ADDRESS SmmS3ResumeEntryPoint;
    EFI_PHYSICAL_ADDRESS SmmS3StackBase;
    UINT64 SmmS3StackSize;
    UINT64 SmmS3Cr0;
    UINT64 SmmS3Cr3;
    UINT64 SmmS3Cr4;
    UINT16 ReturnCs;
    EFI_PHYSICAL_ADDRESS ReturnEntryPoint;
    EFI_PHYSICAL_ADDRESS ReturnContext1;
    EFI_PHYSICAL_ADDRESS ReturnContext2;
    EFI_PHYSICAL_ADDRESS ReturnStackPointer;
    EFI_PHYSICAL_ADDRESS Smst;
};
#pragma pack(pop)
static_assert(sizeof(SMM_S3_RESUME_STATE) == 98);
static_assert(offsetof(SMM_S3_RESUME_STATE, ReturnCs) == 56 &&
              offsetof(SMM_S3_RESUME_STATE, ReturnEntryPoint) == 58);
static_assert(offsetof(SMM_S3_RESUME_STATE, Smst) == 90);

inline constexpr UINT64 SMM_S3_RESUME_SMM_32 = SIGNATURE_64('S', 'M', 'M', 'S', '3', '_', '3', '2');
inline constexpr UINT64 SMM_S3_RESUME_SMM_64 = SIGNATURE_64('S', 'M', 'M', 'S', '3', '_', '6', '4');

// What the normal boot saved for the S3 resume (its address is kept in a lock box).
struct ACPI_S3_CONTEXT {
    EFI_PHYSICAL_ADDRESS AcpiFacsTable;
    EFI_PHYSICAL_ADDRESS IdtrProfile;
    EFI_PHYSICAL_ADDRESS S3NvsPageTableAddress;
    EFI_PHYSICAL_ADDRESS BootScriptStackBase;
    UINT64 BootScriptStackSize;
    EFI_PHYSICAL_ADDRESS S3DebugBufferAddress;
};
static_assert(sizeof(ACPI_S3_CONTEXT) == 48);

// The boot-script executor's record: its entry, called with (ACPI_S3_CONTEXT*, PEI_S3_RESUME_STATE*).
struct BOOT_SCRIPT_EXECUTOR_VARIABLE {
    EFI_PHYSICAL_ADDRESS BootScriptExecutorEntrypoint;
};

// The record the S3 resume module hands the boot-script executor (44 bytes, packed): where the executor
// returns to, what it found, and its 16-bit transfer routine.
#pragma pack(push, 1)
struct PEI_S3_RESUME_STATE {
    UINT16 ReturnCs;
    UINT64 ReturnStatus;
    EFI_PHYSICAL_ADDRESS ReturnEntryPoint;
    EFI_PHYSICAL_ADDRESS ReturnStackPointer;
    EFI_PHYSICAL_ADDRESS AsmTransferControl;
    UINT16 IdtrLimit;
    UINT64 IdtrBase;
};
#pragma pack(pop)
static_assert(sizeof(PEI_S3_RESUME_STATE) == 44);
static_assert(offsetof(PEI_S3_RESUME_STATE, AsmTransferControl) == 26 &&
              offsetof(PEI_S3_RESUME_STATE, IdtrLimit) == 34);

// The executor's 16-bit transfer routine: real mode at the waking vector.
using PEI_S3_ASM_TRANSFER_CONTROL = VOID(EFIAPI*)(IN UINT32 S3WakingVector, IN UINT32 AcpiLowMemoryBase);

// The lock boxes the S3 resume restores.
inline constexpr EFI_GUID gEfiAcpiS3ContextGuid = {
    0xEF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
inline constexpr EFI_GUID gEfiBootScriptExecutorVariableGuid = {
    0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xED, 0xDB}};
inline constexpr EFI_GUID gEfiBootScriptExecutorContextGuid = {
    0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};
inline constexpr EFI_GUID gMtrrLockBoxGuid = {
    0xD77BAA84, 0xB332, 0x4463, {0x9F, 0x1D, 0xCE, 0x81, 0x00, 0xFE, 0x7F, 0x35}};

// The PPIs of the S3 resume's last steps (no interface).
inline constexpr EFI_GUID gEdkiiS3SmmInitDoneGuid = {
    0x8F9D4825, 0x797D, 0x48FC, {0x84, 0x71, 0x84, 0x50, 0x25, 0x79, 0x2E, 0xF6}};
inline constexpr EFI_GUID gPeiPostScriptTablePpiGuid = {
    0x88C9D306, 0x0900, 0x4EB5, {0x82, 0x60, 0x3E, 0x2D, 0xBE, 0xDA, 0x1F, 0x89}};
inline constexpr EFI_GUID gEdkiiEndOfS3ResumeGuid = {
    0x96F5296D, 0x05F7, 0x4F3C, {0x84, 0x67, 0xE4, 0x56, 0x89, 0x0E, 0x0C, 0xB5}};

// The PI S3 resume PPI: its one function restores the configuration and never returns.
struct EFI_PEI_S3_RESUME2_PPI;
using EFI_PEI_S3_RESUME_PPI_RESTORE_CONFIG2 = EFI_STATUS(EFIAPI*)(IN EFI_PEI_S3_RESUME2_PPI* This);
struct EFI_PEI_S3_RESUME2_PPI {
    EFI_PEI_S3_RESUME_PPI_RESTORE_CONFIG2 S3RestoreConfig2;
};
inline constexpr EFI_GUID gEfiPeiS3Resume2PpiGuid = {
    0x6D582DBC, 0xDB85, 0x4514, {0x8F, 0xCC, 0x5A, 0xDF, 0x62, 0x27, 0xB1, 0x47}};
