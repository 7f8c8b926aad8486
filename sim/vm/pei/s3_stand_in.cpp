#include "s3_stand_in.h"

#include "boot_session.h"
#include "guest_code.h"
#include "guest_memory.h"

#include "Guid/AcpiS3Context.h"
#include "Pi/PiHob.h"
#include "Platform/CpuInstructions.h"

#include <cstring>

namespace simvm::pei {

namespace {

constexpr std::uint64_t kAcpiS3Context = kS3RecordsBase;
constexpr std::uint64_t kExecutorVariable = kS3RecordsBase + 0x100;
constexpr std::uint64_t kFacs = kS3RecordsBase + 0x200;
constexpr std::uint64_t kSmmS3ResumeState = kS3RecordsBase + 0x300;
constexpr std::uint64_t kSmmStack = kS3RecordsBase + 0x18000;
constexpr std::uint64_t kSmmStackSize = 0x8000;
constexpr std::uint64_t kBootScript = kS3RecordsBase + 0x1000;
constexpr std::uint64_t kSavedCopies = kS3RecordsBase + 0x2000;
constexpr std::uint64_t kBootScriptStack = kS3RecordsBase + 0x10000;
constexpr std::uint64_t kBootScriptStackSize = 0x8000;
constexpr std::uint64_t kLockBoxArea = 0x806000;
constexpr std::uint32_t kLockBoxSignature = 0x5347424C; // "LBGS"
constexpr std::uint64_t kWakingCodeSize = 0x10;

// One write of the boot script: the executor's own simple record (kind, width in bytes, address, value).
enum class ScriptOp : std::uint32_t { End = 0, IoWrite = 1, MmioWrite = 2, PciConfigWrite = 3 };
struct ScriptEntry {
    ScriptOp Op;
    std::uint32_t Width;
    std::uint64_t
        Address; // port, physical address, or PCI (bus << 16 | device << 11 | function << 8 | register)
    std::uint64_t Value;
};

// The boot script: a POST code, the ACPI PM base of the LPC bridge (00:1F.0, register 0x40) and the local
// APIC's task priority.
constexpr ScriptEntry kScript[] = {
    {ScriptOp::IoWrite, 1, 0x80, 0x33},
    {ScriptOp::PciConfigWrite, 4, (0x1Fu << 11) | 0x40, 0x601},
    {ScriptOp::MmioWrite, 4, 0xFEE00080, 0x0},
    {ScriptOp::End, 0, 0, 0},
};

template <typename T> void Put(std::uint64_t address, const T& value) {
    std::memcpy(GuestMemory::pointer(address), &value, sizeof(value));
}

std::uint64_t gExecutorStatus = 0;

void ScriptWrite(const ScriptEntry& entry) {
    switch (entry.Op) {
    case ScriptOp::IoWrite:
        CpuIoOut8(static_cast<UINT16>(entry.Address), static_cast<UINT8>(entry.Value));
        break;
    case ScriptOp::MmioWrite:
        CpuMmioStore32(entry.Address, static_cast<UINT32>(entry.Value));
        break;
    case ScriptOp::PciConfigWrite:
        CpuIoOut32(0xCF8, static_cast<UINT32>(0x80000000u | (entry.Address & 0xFFFFFC)));
        CpuIoOut32(0xCFC, static_cast<UINT32>(entry.Value));
        break;
    case ScriptOp::End:
        break;
    }
}

// The executor's 16-bit transfer: real mode at the vector, the firmware's stack left behind.
VOID EFIAPI TransferTo16Bit(UINT32 Vector, UINT32 AcpiLowMemoryBase) {
    (void)AcpiLowMemoryBase;
    BootSession& session = BootSession::Current();
    session.Call("WakingVector", {16, Vector, 0, Vector >> 4 & 0xF000, 0});
    session.End(BootResult::WakingVector, "16-bit waking vector", "");
}

// The boot-script executor: replays the script on the devices, fills the return half and goes back.
VOID EFIAPI BootScriptExecutor(VOID* Context, VOID* ResumeState) {
    auto* state = static_cast<PEI_S3_RESUME_STATE*>(ResumeState);
    BootSession& session = BootSession::Current();
    session.Call("BootScriptExecutor",
                 {reinterpret_cast<std::uintptr_t>(Context), reinterpret_cast<std::uintptr_t>(ResumeState)});
    const auto* entry = reinterpret_cast<const ScriptEntry*>(GuestMemory::pointer(kBootScript));
    for (; entry->Op != ScriptOp::End; ++entry) {
        ScriptWrite(*entry);
        session.Call("BootScript",
                     {static_cast<std::uint32_t>(entry->Op), entry->Width, entry->Address, entry->Value});
    }
    state->ReturnStatus = gExecutorStatus;
    state->AsmTransferControl = reinterpret_cast<std::uintptr_t>(TransferTo16Bit);
    CpuStackSwitch(
        reinterpret_cast<CPU_STACK_SWITCH_ENTRY>(static_cast<std::uintptr_t>(state->ReturnEntryPoint)),
        Context, ResumeState,
        reinterpret_cast<VOID*>(static_cast<std::uintptr_t>(state->ReturnStackPointer)));
}

// SMM's resume entry: it would restore the processors' SMM state; it returns to the module on the return
// stack with the two return contexts.
VOID EFIAPI SmmS3ResumeEntry(VOID* Context1, VOID* Context2) {
    const auto* state = reinterpret_cast<const SMM_S3_RESUME_STATE*>(GuestMemory::pointer(kSmmS3ResumeState));
    BootSession::Current().Call("SmmS3Resume", {reinterpret_cast<std::uintptr_t>(Context1),
                                                reinterpret_cast<std::uintptr_t>(Context2), state->ReturnCs,
                                                state->ReturnEntryPoint, state->ReturnStackPointer});
    CpuStackSwitch(
        reinterpret_cast<CPU_STACK_SWITCH_ENTRY>(static_cast<std::uintptr_t>(state->ReturnEntryPoint)),
        reinterpret_cast<VOID*>(static_cast<std::uintptr_t>(state->ReturnContext1)),
        reinterpret_cast<VOID*>(static_cast<std::uintptr_t>(state->ReturnContext2)),
        reinterpret_cast<VOID*>(static_cast<std::uintptr_t>(state->ReturnStackPointer)));
}

void WakingVectorReached(const CodeTransfer& transfer) {
    BootSession& session = BootSession::Current();
    session.Call("WakingVector", {transfer.Bits, transfer.Entry, transfer.Stack, transfer.CodeSegment,
                                  transfer.Paging ? 1u : 0u});
    session.End(BootResult::WakingVector, std::to_string(transfer.Bits) + "-bit waking vector", "");
}

// A lock box of the memory lock box: its GUID, where it was saved from, its copy and attributes.
void BoxAdd(unsigned index, const EFI_GUID& guid, std::uint64_t source, const void* data,
            std::uint32_t length, std::uint64_t attributes) {
    const std::uint64_t entry = kLockBoxArea + 12 + 44 * static_cast<std::uint64_t>(index);
    const std::uint64_t copy = kSavedCopies + 0x400 * static_cast<std::uint64_t>(index);
    std::memcpy(GuestMemory::pointer(copy), data, length);
    Put(entry, guid);
    Put(entry + 16, source);
    Put(entry + 24, copy);
    Put(entry + 32, length);
    Put(entry + 36, attributes);
}

} // namespace

std::vector<std::uint8_t> S3AcpiVariableHob() {
    std::vector<std::uint8_t> hob(24 + 32, 0);
    const std::uint16_t type = EFI_HOB_TYPE_GUID_EXTENSION, length = static_cast<std::uint16_t>(hob.size());
    std::memcpy(hob.data(), &type, 2);
    std::memcpy(hob.data() + 2, &length, 2);
    std::memcpy(hob.data() + 8, &gEfiAcpiVariableGuid, 16);
    const std::uint64_t descriptor[4] = {kSmmS3ResumeState, kSmmS3ResumeState, 0x1000, 0};
    std::memcpy(hob.data() + 24, descriptor, sizeof(descriptor));
    return hob;
}

void S3StandInsSetUp(const S3ResumeConfig& config) {
    gExecutorStatus = config.executor_status;
    ACPI_S3_CONTEXT context{};
    context.AcpiFacsTable = kFacs;
    context.BootScriptStackBase = kBootScriptStack;
    context.BootScriptStackSize = kBootScriptStackSize;
    const BOOT_SCRIPT_EXECUTOR_VARIABLE executor{reinterpret_cast<std::uintptr_t>(BootScriptExecutor)};

    std::uint8_t facs[64] = {};
    std::memcpy(facs, "FACS", 4);
    const std::uint32_t length = sizeof(facs);
    std::memcpy(facs + 4, &length, 4);
    std::memcpy(facs + 12, &config.firmware_waking_vector, 4);
    std::memcpy(facs + 20, &config.facs_flags, 4);
    std::memcpy(facs + 24, &config.x_firmware_waking_vector, 8);
    facs[32] = config.facs_version;
    std::memcpy(facs + 36, &config.ospm_flags, 4);
    std::memcpy(GuestMemory::pointer(kFacs), facs, sizeof(facs));
    std::memcpy(GuestMemory::pointer(kBootScript), kScript, sizeof(kScript));

    // The boxes as the normal boot saved them: the two record addresses (into buffers) and the two records
    // (in place, over whatever the sleep left there).
    std::memset(GuestMemory::pointer(kLockBoxArea), 0, 0x1000);
    Put(kLockBoxArea, kLockBoxSignature);
    const std::uint64_t context_address = kAcpiS3Context, executor_address = kExecutorVariable;
    BoxAdd(0, gEfiAcpiVariableGuid, 0, &context_address, 8, 0);
    BoxAdd(1, gEfiAcpiS3ContextGuid, kAcpiS3Context, &context, sizeof(context), 1);
    BoxAdd(2, gEfiBootScriptExecutorVariableGuid, 0, &executor_address, 8, 0);
    BoxAdd(3, gEfiBootScriptExecutorContextGuid, kExecutorVariable, &executor, sizeof(executor), 1);
    std::memset(GuestMemory::pointer(kAcpiS3Context), 0, 0x200);
    if (config.smm) {
        SMM_S3_RESUME_STATE state{};
        state.Signature = SMM_S3_RESUME_SMM_64;
        state.SmmS3ResumeEntryPoint = reinterpret_cast<std::uintptr_t>(SmmS3ResumeEntry);
        state.SmmS3StackBase = kSmmStack;
        state.SmmS3StackSize = kSmmStackSize;
        Put(kSmmS3ResumeState, state);
        // The MTRR table the normal boot saved: write-back default type, one variable range.
        std::uint64_t mtrrs[76] = {};
        mtrrs[11] = 0x80000006;
        mtrrs[12] = 0x80000800;
        mtrrs[75] = 0xC06;
        BoxAdd(4, gMtrrLockBoxGuid, 0, mtrrs, sizeof(mtrrs), 0);
    }

    for (const std::uint64_t vector :
         {static_cast<std::uint64_t>(config.firmware_waking_vector), config.x_firmware_waking_vector,
          config.x_firmware_waking_vector & 0xFFFFFFFFu}) {
        if (vector != 0) {
            GuestCodeAdd(vector, kWakingCodeSize, WakingVectorReached);
        }
    }
}

} // namespace simvm::pei
