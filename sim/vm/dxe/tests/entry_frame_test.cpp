// The module entry frame as the test module runs it when the DXE core stand-in starts it: library
// constructors in the module's order before its entry code, the PCI access choice and the ACPI timer
// constructor on each host bridge, the assertions for missing services, the unload hook, application
// destructors, and module-private globals.
#include "probe_fixture.h"

#include "guest_memory.h"

#include "Pi/PiDxeServices.h"
#include "Platform/CpuInstructions.h"
#include "Protocol/LoadedImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <set>
#include <unistd.h>

namespace probe_test {
namespace {

using simvm::AccessKind;
using simvm::dxe::operator==;

class EntryFrameTest : public ProbeFixture {};

std::size_t IndexOfCall(const std::vector<simvm::dxe::ServiceCall>& calls, const std::string& service,
                        const EFI_GUID* guid = nullptr) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].service == service &&
            (guid == nullptr || (calls[i].protocol && *calls[i].protocol == *guid))) {
            return i;
        }
    }
    return calls.size();
}

// The fw_cfg module's order: device paths, runtime services, HOB list with the PCI choice and the ACPI
// timer, DXE services, fw_cfg, then the loaded image and the module's own entry code.
TEST_F(EntryFrameTest, ConstructorsRunInLibraryOrderBeforeTheEntryCode) {
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const auto calls = CallsSinceStart();
    const std::size_t device_paths =
        IndexOfCall(calls, "LocateProtocol", &gEfiDevicePathUtilitiesProtocolGuid);
    const std::size_t pcd = IndexOfCall(calls, "Pcd");
    const std::size_t loaded_image = IndexOfCall(calls, "HandleProtocol", &gEfiLoadedImageProtocolGuid);
    const std::size_t entry_code = IndexOfCall(calls, "InstallProtocol", &kProbeGuid);
    ASSERT_LT(entry_code, calls.size());
    EXPECT_EQ(device_paths, 0u);
    EXPECT_LT(device_paths, pcd);
    EXPECT_EQ(calls[pcd].token, PCD_HOST_BRIDGE_DEVICE_ID_TOKEN);
    EXPECT_EQ(calls[pcd].slot, 2u); // Get16
    EXPECT_LT(pcd, loaded_image);
    EXPECT_LT(loaded_image, entry_code);

    // The ACPI timer's configuration read comes after the PCI choice, and fw_cfg's probe after both.
    const auto& trace = simvm::machine().trace().all();
    std::size_t timer_read = trace.size(), fw_cfg_select = trace.size();
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].Kind == AccessKind::MmioLoad && trace[i].Target == 0xE00F8040 &&
            timer_read == trace.size()) {
            timer_read = i;
        }
        if (trace[i].Kind == AccessKind::PortOut && trace[i].Target == 0x510 &&
            fw_cfg_select == trace.size()) {
            fw_cfg_select = i;
        }
    }
    ASSERT_LT(timer_read, trace.size());
    EXPECT_GE(timer_read, calls[pcd].trace_position);
    EXPECT_LT(timer_read, fw_cfg_select);
    EXPECT_LE(fw_cfg_select, calls[loaded_image].trace_position);

    // Every table and cached service is the module's own global, filled before the entry code ran.
    EXPECT_EQ(Run(TestProbeCommand::Global, static_cast<std::uint64_t>(TestProbeGlobal::ImageHandle)),
              Ptr(image_));
    EXPECT_EQ(Run(TestProbeCommand::Global, static_cast<std::uint64_t>(TestProbeGlobal::SystemTable)),
              Ptr(core_->SystemTable()));
    EXPECT_EQ(Run(TestProbeCommand::Global, static_cast<std::uint64_t>(TestProbeGlobal::RuntimeServices)),
              Ptr(core_->RuntimeServices()));
    EXPECT_EQ(Run(TestProbeCommand::Global, static_cast<std::uint64_t>(TestProbeGlobal::DevicePathUtilities)),
              Ptr(&device_path_utilities_));
    EXPECT_EQ(Run(TestProbeCommand::Global, static_cast<std::uint64_t>(TestProbeGlobal::HobList)),
              Ptr(core_->Hobs().Start()));
    const auto* dxe = reinterpret_cast<const EFI_DXE_SERVICES*>(
        Run(TestProbeCommand::Global, static_cast<std::uint64_t>(TestProbeGlobal::DxeServices)));
    ASSERT_NE(dxe, nullptr);
    EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
    EXPECT_EQ(Run(TestProbeCommand::FwCfgPresent), 1u);
    EXPECT_EQ(stops_, 0u);
}

struct BridgeCase {
    const char* name;
    simvm::HostBridge bridge;
    std::uint16_t hob_id;
    std::uint16_t setting;
    bool mmio_read; // one read at 0xE00F8040
    bool port_read; // one read through 0xCF8/0xCFC of 0:1.3 register 0x40
    bool pci_express;
};

class HostBridgeTest : public ProbeFixture, public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(HostBridgeTest, ChoosesTheAccessAndReadsThePowerManagementBase) {
    const BridgeCase& c = GetParam();
    Boot({simvm::GuestKind::Plain, c.bridge, c.hob_id, c.setting});
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Run(TestProbeCommand::PciExpressChosen), c.pci_express ? 1u : 0u);
    const auto& accesses = chipset_->Pci().Accesses();
    ASSERT_EQ(accesses.size(), (c.mmio_read || c.port_read) ? 1u : 0u);
    if (accesses.empty()) {
        return;
    }
    const auto& a = accesses[0];
    EXPECT_EQ(a.through_mmio, c.mmio_read);
    EXPECT_FALSE(a.write);
    EXPECT_EQ(a.reg, POWER_MANAGEMENT_BASE_REGISTER);
    EXPECT_EQ(a.width, 4u);
    if (c.mmio_read) {
        EXPECT_EQ(simvm::machine().trace().of(AccessKind::MmioLoad).at(0).Target, 0xE00F8040u);
    }
    // The HOB's host bridge names the chipset whose register is read.
    const auto expected = c.hob_id == 0x1237 ? std::make_tuple(0, 1, 3) : std::make_tuple(0, 0x1F, 0);
    EXPECT_EQ(std::make_tuple(int{a.bus}, int{a.device}, int{a.function}), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bridges, HostBridgeTest,
    ::testing::Values(BridgeCase{"Q35", simvm::HostBridge::Q35, 0x29C0, 0x29C0, true, false, true},
                      BridgeCase{"I440Fx", simvm::HostBridge::I440Fx, 0x1237, 0x1237, false, true, false},
                      BridgeCase{"NoPciHost", simvm::HostBridge::I440Fx, 0x0D57, 0x0D57, false, false, false},
                      // The setting, not the HOB, chooses the mechanism: a Q35 HOB with an i440FX
                      // setting reads the Q35 register through the ports.
                      BridgeCase{"Q35HobPortSetting", simvm::HostBridge::Q35, 0x29C0, 0x1237, false, true,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Through the ports the address-data pair runs with interrupts disabled, and the address port gets its
// old value back; the interrupt flag is restored as it was.
TEST_F(EntryFrameTest, PortAccessRunsWithInterruptsDisabledAndRestoresTheAddressPort) {
    for (const bool enabled_before : {true, false}) {
        Boot({simvm::GuestKind::Plain, simvm::HostBridge::I440Fx, 0x1237, 0x1237});
        EFI_HANDLE image = nullptr;
        ASSERT_EQ(Load("TestProbeDxe", &image), EFI_SUCCESS);
        CpuIoOut32(0xCF8, 0x8000F00C); // an address some earlier code left behind
        simvm::machine().set_interrupts_enabled(enabled_before);
        simvm::machine().trace().clear();
        ASSERT_EQ(core_->BootServices()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);

        std::vector<std::pair<AccessKind, std::uint64_t>> sequence;
        bool recording = false;
        for (const auto& a : simvm::machine().trace().all()) {
            if (a.Kind == AccessKind::InterruptsDisable) {
                recording = true;
            }
            const bool pci_port = (a.Kind == AccessKind::PortIn || a.Kind == AccessKind::PortOut) &&
                                  (a.Target == 0xCF8 || a.Target == 0xCFC);
            if (recording && (pci_port || a.Kind == AccessKind::InterruptsEnable ||
                              a.Kind == AccessKind::InterruptsDisable)) {
                sequence.emplace_back(a.Kind, a.Kind == AccessKind::PortOut ? a.Value : a.Target);
            }
        }
        std::vector<std::pair<AccessKind, std::uint64_t>> expected = {
            {AccessKind::InterruptsDisable, 0}, {AccessKind::PortIn, 0xCF8},
            {AccessKind::PortOut, 0x80000B40},  {AccessKind::PortIn, 0xCFC},
            {AccessKind::PortOut, 0x8000F00C},
        };
        if (enabled_before) {
            expected.emplace_back(AccessKind::InterruptsEnable, 0);
        }
        EXPECT_EQ(sequence, expected) << "interrupts enabled before: " << enabled_before;
        EXPECT_EQ(chipset_->Pci().AddressLatch(), 0x8000F00Cu);
        EXPECT_EQ(simvm::machine().interrupts_enabled(), enabled_before);
    }
}

TEST_F(EntryFrameTest, MissingPlatformInformationHobStopsTheModule) {
    Boot({simvm::GuestKind::Plain, simvm::HostBridge::Q35, std::nullopt, 0x29C0});
    Start();
    const std::string console = Console();
    const auto not_found = console.find("PlatformInfoHob is not found.\n");
    ASSERT_NE(not_found, std::string::npos) << console;
    const auto assertion = console.find("ASSERT ", not_found);
    ASSERT_NE(assertion, std::string::npos);
    EXPECT_NE(console.find("AcpiTimerConstructor.cpp", assertion), std::string::npos);
    EXPECT_NE(console.find("((BOOLEAN)(0==1))", assertion), std::string::npos);
    // The frame reports the constructor's status once more.
    EXPECT_NE(console.find("ASSERT_RETURN_ERROR (Status = Unsupported)", assertion), std::string::npos);
    EXPECT_GE(stops_, 2u);
    EXPECT_TRUE(chipset_->Pci().Accesses().empty());
}

TEST_F(EntryFrameTest, UnknownHostBridgeIsReportedAndStops) {
    Boot({simvm::GuestKind::Plain, simvm::HostBridge::Q35, 0x1234, 0x29C0});
    Start();
    EXPECT_NE(Console().find("AcpiTimerLibConstructor: Unknown Host Bridge Device ID: 0x1234\n"),
              std::string::npos)
        << Console();
    EXPECT_GE(stops_, 1u);
    EXPECT_TRUE(chipset_->Pci().Accesses().empty());
}

// A platform information HOB too short to hold the device ID is read as no device ID, never past its end.
TEST_F(EntryFrameTest, ShortPlatformInformationHobIsNotReadPastItsEnd) {
    Boot({simvm::GuestKind::Plain, simvm::HostBridge::Q35, std::nullopt, 0x29C0});
    core_->Hobs().AddGuidHob(gPlatformInfoHobGuid,
                             std::vector<std::uint8_t>(PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET));
    Start();
    EXPECT_NE(Console().find("AcpiTimerLibConstructor: Unknown Host Bridge Device ID: 0x0000\n"),
              std::string::npos)
        << Console();
    EXPECT_TRUE(chipset_->Pci().Accesses().empty());
}

// A system table without boot services stops the module at the first check, before any service call.
TEST_F(EntryFrameTest, NullBootServicesStopsBeforeAnyOtherStep) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Boot();
            EFI_HANDLE image = nullptr;
            if (EFI_ERROR(Load("TestProbeDxe", &image))) {
                std::_Exit(1);
            }
            const std::size_t calls_before = core_->ServiceCalls().size();
            simvm::machine().set_dead_loop_handler([&](const simvm::DeadLoopStop&) {
                const std::string text =
                    Console() + "calls=" + std::to_string(core_->ServiceCalls().size() - calls_before) + "\n";
                (void)!write(2, text.data(), text.size());
                std::_Exit(3);
                return false;
            });
            EFI_SYSTEM_TABLE table = *core_->SystemTable();
            table.BootServices = nullptr;
            // The image's entry point, called as the core would but with the damaged table.
            core_->EntryPointOf(image)(image, &table);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3),
        "ASSERT [^ ]*EntryFrame.cpp\\([0-9]+\\): gBS != \\(\\(void \\*\\) 0\\)\ncalls=0");
}

// Each required service that is missing stops the module at its own assertion; released, the frame reports
// the constructor's status once more where it checks it, and carries on to the module's entry code.
TEST_F(EntryFrameTest, MissingRequiredServiceStopsAtItsAssertion) {
    struct MissingCase {
        const char* name;
        std::vector<std::string> lines; // in this order on the debug console
    };
    const MissingCase cases[] = {
        {"runtime services", {"EntryFrame.cpp(", "): gRT != ((void *) 0)\n"}},
        {"device path utilities",
         {"\nASSERT_EFI_ERROR (Status = Not Found)\n", "DevicePathUtilities.cpp(",
          "): mDevicePathLibDevicePathUtilities != ((void *) 0)\n",
          "\nASSERT_EFI_ERROR (Status = Not Found)\n", "EntryFrame.cpp("}},
        {"DXE services",
         {"\nASSERT_EFI_ERROR (Status = Not Found)\n", "DxeServicesTable.cpp(", "): gDS != ((void *) 0)\n",
          "\nASSERT_EFI_ERROR (Status = Not Found)\n", "EntryFrame.cpp("}},
    };
    for (const MissingCase& c : cases) {
        const std::string name = c.name;
        options_ = {};
        options_.with_dxe_services_table = name != "DXE services";
        ProbeSetup setup;
        setup.device_path_utilities = name != "device path utilities";
        Boot(setup);
        const unsigned stops_before = stops_;
        EFI_HANDLE image = nullptr;
        ASSERT_EQ(Load("TestProbeDxe", &image), EFI_SUCCESS);
        image_ = image;
        EFI_SYSTEM_TABLE table = *core_->SystemTable();
        if (name == "runtime services") {
            table.RuntimeServices = nullptr;
        }
        // The image's entry point, called as the core would, with the table of this case.
        EXPECT_EQ(core_->EntryPointOf(image)(image, &table), EFI_SUCCESS) << name;
        const std::string console = Console();
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            at = console.find(line, at);
            ASSERT_NE(at, std::string::npos) << name << ": " << line << "\n" << console;
            at += line.size();
        }
        EXPECT_GE(stops_, stops_before + 1) << name;
        EXPECT_NE(Probe(), nullptr) << name; // released, the module went on to its entry code
    }
}

// A build with TDX support reads the guest type before its first service call: when the work area changes
// under it afterwards (here during the device path library's LocateProtocol), its I/O still goes the way
// the type it read first says.
EFI_LOCATE_PROTOCOL gCoreLocateProtocol = nullptr;

EFI_STATUS EFIAPI LocateProtocolThatClearsTheWorkArea(EFI_GUID* guid, VOID* registration, VOID** interface) {
    *simvm::GuestMemory::pointer(simvm::kWorkAreaAddress) = 0;
    return gCoreLocateProtocol(guid, registration, interface);
}

TEST_F(EntryFrameTest, TdxBuildReadsTheGuestTypeBeforeAnyServiceCall) {
    Boot({simvm::GuestKind::Tdx, simvm::HostBridge::Q35, 0x29C0, 0x29C0});
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(Load("TestProbeDxe_tdx", &image), EFI_SUCCESS);
    image_ = image;
    EFI_BOOT_SERVICES services = *core_->BootServices();
    gCoreLocateProtocol = services.LocateProtocol;
    services.LocateProtocol = LocateProtocolThatClearsTheWorkArea;
    EFI_SYSTEM_TABLE table = *core_->SystemTable();
    table.BootServices = &services;
    simvm::machine().trace().clear();
    ASSERT_EQ(core_->EntryPointOf(image)(image, &table), EFI_SUCCESS);
    EXPECT_EQ(*simvm::GuestMemory::pointer(simvm::kWorkAreaAddress), 0);

    unsigned host_call_selects = 0;
    for (const auto& a : simvm::machine().trace().all()) {
        EXPECT_FALSE(a.Kind == AccessKind::PortOut && a.Target == 0x510)
            << "plain OUT to the fw_cfg selector";
        host_call_selects += a.Kind == AccessKind::TdCall && a.SubFunction == 30 && a.Args[2] == 0x510;
    }
    EXPECT_EQ(host_call_selects, 2u); // signature and revision
    EXPECT_EQ(stops_, 0u);
}

TEST_F(EntryFrameTest, UnloadRunsTheModulesUnloadRoutine) {
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    ASSERT_EQ(core_->HandleProtocol(image_, gEfiLoadedImageProtocolGuid, reinterpret_cast<void**>(&loaded)),
              EFI_SUCCESS);
    ASSERT_NE(loaded->Unload, nullptr);
    EXPECT_EQ(core_->BootServices()->StartImage(image_, nullptr, nullptr),
              EFI_INVALID_PARAMETER); // runs once
    ASSERT_EQ(core_->BootServices()->UnloadImage(image_), EFI_SUCCESS);
    EXPECT_FALSE(core_->IsImageLoaded(image_));
    EXPECT_TRUE(core_->HandlesWith(kProbeGuid).empty()); // the unload routine took its protocol away
}

// The names a shared object defines for the dynamic linker (its exports).
std::set<std::string> ExportedSymbols(const std::vector<std::uint8_t>& image) {
    std::set<std::string> names;
    Elf64_Ehdr header{};
    if (image.size() < sizeof(header)) {
        return names;
    }
    std::memcpy(&header, image.data(), sizeof(header));
    auto section = [&](std::size_t index) {
        Elf64_Shdr s{};
        const std::size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (index < header.e_shnum && at + sizeof(s) <= image.size()) {
            std::memcpy(&s, image.data() + at, sizeof(s));
        }
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_offset + symbols.sh_size > image.size()) {
            continue;
        }
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t at = symbols.sh_offset;
             at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            std::memcpy(&sym, image.data() + at, sizeof(sym));
            const unsigned binding = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                strings.sh_offset + sym.st_name >= image.size()) {
                continue;
            }
            names.insert(reinterpret_cast<const char*>(image.data() + strings.sh_offset + sym.st_name));
        }
    }
    return names;
}

// Each module exports its entry point and nothing else: its copy of the base library stays its own.
TEST_F(EntryFrameTest, ModulesExportOnlyTheirEntryPoint) {
    for (const char* variant :
         {"TestProbeDxe", "TestProbeDxe_b", "TestProbeDxe_sev", "TestProbeDxe_tdx", "TestProbeApp"}) {
        EXPECT_EQ(ExportedSymbols(ReadModuleFile(variant)), std::set<std::string>{"TestProbeDxeEntry"})
            << variant;
    }
}

// Two modules never share a library copy: each has its own image handle and fw_cfg state.
TEST_F(EntryFrameTest, TwoModulesKeepTheirOwnGlobals) {
    Boot();
    EFI_HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(Load("TestProbeDxe", &first), EFI_SUCCESS);
    ASSERT_EQ(Load("TestProbeDxe_b", &second), EFI_SUCCESS);
    ASSERT_EQ(core_->BootServices()->StartImage(first, nullptr, nullptr), EFI_SUCCESS);
    chipset_->FwCfg().SetSignature(0); // the second module finds no fw_cfg interface
    ASSERT_EQ(core_->BootServices()->StartImage(second, nullptr, nullptr), EFI_SUCCESS);
    auto global = [&](EFI_HANDLE image, TestProbeCommand command,
                      TestProbeGlobal which = TestProbeGlobal::ImageHandle) {
        return Probe(image)->Command(static_cast<std::uint64_t>(command), static_cast<std::uint64_t>(which),
                                     0, 0);
    };
    EXPECT_EQ(global(first, TestProbeCommand::Global), Ptr(first));
    EXPECT_EQ(global(second, TestProbeCommand::Global), Ptr(second));
    EXPECT_EQ(global(first, TestProbeCommand::FwCfgPresent), 1u);
    EXPECT_EQ(global(second, TestProbeCommand::FwCfgPresent), 0u);
}

// An application runs its destructors after its entry code and returns success whatever that code said.
TEST_F(EntryFrameTest, ApplicationRunsDestructorsAfterItsEntryCode) {
    Boot();
    ASSERT_EQ(Start("TestProbeApp"), EFI_SUCCESS);
    std::vector<std::uint32_t> codes;
    for (const auto& record : core_->StatusCodes()) {
        codes.push_back(record.value);
    }
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{TEST_PROBE_APP_ENTRY_CODE, TEST_PROBE_APP_DESTRUCTOR_A_CODE,
                                                 TEST_PROBE_APP_DESTRUCTOR_B_CODE}));
    // Applications take no loaded-image step and publish nothing.
    const auto calls = CallsSinceStart();
    EXPECT_EQ(IndexOfCall(calls, "HandleProtocol", &gEfiLoadedImageProtocolGuid), calls.size());
    for (const auto& call : calls) {
        EXPECT_FALSE(call.service == "Pcd" && call.token == PCD_HOST_BRIDGE_DEVICE_ID_TOKEN); // no PCI choice
    }
}

// Exit from inside the entry code ends StartImage with Exit's status and exit data; the rest of the frame
// (the destructors) does not run.
TEST_F(EntryFrameTest, ExitReturnsToStartImageWithItsStatusAndData) {
    Boot();
    core_->Pcd().Set(TEST_PROBE_APP_EXIT_TOKEN, 1);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(Load("TestProbeApp", &image), EFI_SUCCESS);
    UINTN size = 0;
    CHAR16* data = nullptr;
    EXPECT_EQ(core_->BootServices()->StartImage(image, &size, &data), EFI_ABORTED);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(data), u"bye");
    core_->FreePool(data);
    ASSERT_EQ(core_->StatusCodes().size(), 1u);
    EXPECT_EQ(core_->StatusCodes()[0].value, TEST_PROBE_APP_ENTRY_CODE);
    // The image ended with an error, so it is gone.
    EXPECT_FALSE(core_->IsImageLoaded(image));
    EXPECT_EQ(core_->BootServices()->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Exit on an image that was loaded but never started unloads it.
TEST_F(EntryFrameTest, ExitOfAnImageNotStartedUnloadsIt) {
    Boot();
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(Load("TestProbeDxe", &image), EFI_SUCCESS);
    EXPECT_EQ(core_->BootServices()->Exit(image, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(core_->IsImageLoaded(image));
    EXPECT_EQ(core_->BootServices()->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
} // namespace probe_test
