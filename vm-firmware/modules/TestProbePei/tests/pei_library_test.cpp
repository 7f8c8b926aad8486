// The PEI form of the base library, run inside the PEI test module's own copy of it, with the PEI core's
// services behind the services pointer: the pointer slot below the IDT, debug output through the console
// probe, the ACPI timer constructor for each host bridge, HOBs, pool, aligned pages and status codes.
#include "core_fixture.h"

#include "TestProbePeiCommands.h"

#include "Ppi/StatusCode.h"
#include "module_loader.h"

#include <vector>

namespace {

using core_test::CoreFixture;
using simvm::AccessKind;

using CommandEntry = UINT64 __attribute__((ms_abi)) (UINT64 Command, UINT64 A, UINT64 B);

std::vector<EFI_STATUS_CODE_VALUE> gCodes;
EFI_STATUS EFIAPI CodeRecord(IN CONST EFI_PEI_SERVICES**, IN EFI_STATUS_CODE_TYPE,
                             IN EFI_STATUS_CODE_VALUE Value, IN UINT32, IN CONST EFI_GUID*,
                             IN CONST EFI_STATUS_CODE_DATA*) {
    gCodes.push_back(Value);
    return EFI_SUCCESS;
}
EFI_PEI_PROGRESS_CODE_PPI gProgressCode = {CodeRecord};

class PeiLibraryTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        gCodes.clear();
        module_ = std::make_unique<simvm::LoadedModule>(TEST_PROBE_PEI_MODULE, "TestProbePei");
        entry_ = module_->entry<CommandEntry>("TestProbePeiCommand");
    }
    UINT64 Run(TestProbePeiCommandCode Command, UINT64 A = 0, UINT64 B = 0) {
        return entry_(static_cast<UINT64>(Command), A, B);
    }
    std::string ModuleConsole() {
        std::string text = simvm::machine().debug_console().output("TestProbePei");
        std::erase(text, '\r');
        return text;
    }
    // Pages from permanent memory, as after the migration.
    void MemoryInstalled() {
        instance_.PeiMemoryInstalled = TRUE;
        instance_.HobList->EfiMemoryTop = instance_.HobList->EfiFreeMemoryTop = 0x08000000;
        instance_.HobList->EfiFreeMemoryBottom = 0x07000000;
    }
    // Host bridge device ID as PCI 0:0.0 offset 2 shows it.
    void HostBridge(UINT16 DeviceId) {
        chipset_->Pci().Write32(0, 0, 0, 0, 0x8086u | (static_cast<UINT32>(DeviceId) << 16));
    }

    std::unique_ptr<simvm::LoadedModule> module_;
    CommandEntry* entry_ = nullptr;
};

TEST_F(PeiLibraryTest, TheServicesPointerComesFromTheSlotBelowTheIdt) {
    EXPECT_EQ(Run(TestProbePeiCommandCode::ServicesPointerGet), reinterpret_cast<UINT64>(Services()));
    *static_cast<UINT64*>(Pointer(core_test::kIdtBase - 8)) = 0;
    EXPECT_EQ(Run(TestProbePeiCommandCode::ServicesPointerGet), 0u);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_NE(ModuleConsole().find("PeiServices != ((void *) 0)\n"), std::string::npos);
}

TEST_F(PeiLibraryTest, EachMessageProbesTheConsoleOnceAndPrintsEveryLevel) {
    simvm::machine().trace().clear();
    Run(TestProbePeiCommandCode::Print, DEBUG_DISPATCH, reinterpret_cast<UINT64>("dispatch level\n"));
    Run(TestProbePeiCommandCode::Print, DEBUG_INFO, reinterpret_cast<UINT64>("info level\n"));
    EXPECT_EQ(ModuleConsole(), "dispatch level\ninfo level\n") << "a PEIM prints level 0x80 too";
    std::size_t probes = 0;
    for (const simvm::Access& access : simvm::machine().trace().of(AccessKind::PortIn)) {
        probes += access.Target == 0x402 ? 1 : 0;
    }
    EXPECT_EQ(probes, 2u);

    simvm::machine().debug_console().set_probe_value(0xFF);
    Run(TestProbePeiCommandCode::Print, DEBUG_ERROR, reinterpret_cast<UINT64>("not shown\n"));
    Run(TestProbePeiCommandCode::ServicesPointerGet);
    *static_cast<UINT64*>(Pointer(core_test::kIdtBase - 8)) = 0;
    Run(TestProbePeiCommandCode::ServicesPointerGet);
    EXPECT_EQ(ModuleConsole(), "dispatch level\ninfo level\n") << "without the console nothing is written";
    EXPECT_EQ(assertions_, 1u) << "and an assertion still stops the module";
}

TEST_F(PeiLibraryTest, TheAcpiTimerConstructorFindsThePortForEachHostBridge) {
    // Q35 with the enable bit set: the base register is taken as it stands.
    simvm::PciConfigSpace& Pci = chipset_->Pci();
    Pci.Write32(0, 0x1F, 0, 0x40, 0x0701);
    Pci.Write32(0, 0x1F, 0, 0x44, 0x80);
    EXPECT_EQ(Run(TestProbePeiCommandCode::AcpiTimerConstruct), 0x708u);
    EXPECT_EQ(Pci.Read32(0, 0x1F, 0, 0x40), 0x0701u);
    // Enable bit clear: base 0x600 programmed, the kept bits of the old value stay.
    Pci.Write32(0, 0x1F, 0, 0x40, 0x00000041);
    Pci.Write32(0, 0x1F, 0, 0x44, 0x00);
    EXPECT_EQ(Run(TestProbePeiCommandCode::AcpiTimerConstruct), 0x648u);
    EXPECT_EQ(Pci.Read32(0, 0x1F, 0, 0x40), 0x0641u);
    EXPECT_EQ(Pci.Read32(0, 0x1F, 0, 0x44) & 0x80, 0x80u);
    // i440FX: PIIX power management at 0:1.3.
    HostBridge(0x1237);
    Pci.Write32(0, 1, 3, 0x40, 0x00000001);
    Pci.Write32(0, 1, 3, 0x80, 0x00);
    EXPECT_EQ(Run(TestProbePeiCommandCode::AcpiTimerConstruct), 0xB008u);
    EXPECT_EQ(Pci.Read32(0, 1, 3, 0x80) & 1, 1u);
    // No PCI host: the fixed port, nothing programmed.
    HostBridge(0x0D57);
    EXPECT_EQ(Run(TestProbePeiCommandCode::AcpiTimerConstruct), 0x608u);
    EXPECT_EQ(assertions_, 0u);
    HostBridge(0x1234);
    EXPECT_EQ(Run(TestProbePeiCommandCode::AcpiTimerConstruct), ~0ull);
    EXPECT_NE(ModuleConsole().find("AcpiTimerLibConstructor: Unknown Host Bridge Device ID: 0x1234\n"),
              std::string::npos);
    EXPECT_NE(ModuleConsole().find("\nASSERT_RETURN_ERROR (Status = Unsupported)\n"), std::string::npos);
    EXPECT_EQ(assertions_, 2u);
}

TEST_F(PeiLibraryTest, TimerTicksBecomeNanosecondsWithoutOverflow) {
    const struct {
        UINT64 Ticks;
        UINT64 Nanoseconds;
    } Cases[] = {
        {0, 0}, {3579545, 1000000000}, {1, 279}, {3579545ull * 5000000000ull, 5000000000ull * 1000000000ull}};
    for (const auto& Case : Cases) {
        EXPECT_EQ(Run(TestProbePeiCommandCode::PmTicksToNanoseconds, Case.Ticks), Case.Nanoseconds)
            << Case.Ticks;
    }
}

TEST_F(PeiLibraryTest, HobsPoolPagesAndStatusCodesGoThroughTheServices) {
    const EFI_GUID Guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    const UINT64 Data = Run(TestProbePeiCommandCode::GuidHobBuild, reinterpret_cast<UINT64>(&Guid), 20);
    ASSERT_NE(Data, 0u);
    const UINT64 Hob = Run(TestProbePeiCommandCode::FirstGuidHob, reinterpret_cast<UINT64>(&Guid));
    EXPECT_EQ(Hob + 24, Data);
    EXPECT_EQ(static_cast<const EFI_HOB_GENERIC_HEADER*>(Pointer(Hob))->HobLength, 48u);
    // A data length that the 16-bit HOB length cannot hold is refused, not cut short.
    EXPECT_EQ(Run(TestProbePeiCommandCode::GuidHobBuild, reinterpret_cast<UINT64>(&Guid), 0xFFF0), 0u);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_NE(ModuleConsole().find("Hob != ((void *) 0)"), std::string::npos);

    EXPECT_NE(Run(TestProbePeiCommandCode::PoolAllocate, 0x100), 0u);
    EXPECT_EQ(Run(TestProbePeiCommandCode::PoolAllocate, 0xFFF1), 0u);

    MemoryInstalled();
    const UINT64 Aligned = Run(TestProbePeiCommandCode::AlignedPagesAllocate, 2, 0x10000);
    ASSERT_NE(Aligned, 0u);
    EXPECT_EQ(Aligned % 0x10000, 0u);
    UINT64 Freed = 0;
    for (auto* Each = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(instance_.HobList);
         Each->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
         Each = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Each) + Each->HobLength)) {
        if (Each->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
            reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(Each)->AllocDescriptor.MemoryType ==
                EfiConventionalMemory) {
            Freed += reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(Each)->AllocDescriptor.MemoryLength;
        }
    }
    // Of the 18 pages taken, the head below the aligned pages joins the free range again and the tail up to
    // the old top is a freed range.
    EXPECT_EQ(instance_.HobList->EfiFreeMemoryTop, Aligned);
    EXPECT_EQ(Freed, 0x08000000u - Aligned - 0x2000);

    EXPECT_EQ(Run(TestProbePeiCommandCode::StatusCodeReport, EFI_PROGRESS_CODE, 0x1111), EFI_SUCCESS)
        << "no status-code PPI yet counts as done";
    core_test::TestPpi Progress(0);
    Progress.Guid = gEfiPeiStatusCodePpiGuid;
    Progress.Descriptor.Ppi = &gProgressCode;
    ASSERT_EQ(Table().InstallPpi(Services(), &Progress.Descriptor), EFI_SUCCESS);
    EXPECT_EQ(Run(TestProbePeiCommandCode::StatusCodeReport, EFI_PROGRESS_CODE, 0x2222), EFI_SUCCESS);
    EXPECT_EQ(Run(TestProbePeiCommandCode::StatusCodeReport, 4, 0x3333), EFI_UNSUPPORTED);
    EXPECT_EQ(gCodes, std::vector<EFI_STATUS_CODE_VALUE>{0x2222});
}

} // namespace
