// The file explorer opening a host-folder directory of 1000 files and building its page (the changing
// answer to the directory's entry: both read passes, the entries and the page's opcodes), against
// std::filesystem::directory_iterator walking the same folder. Compare the two as a ratio of their times.
#include "devices/folder_volume.h"
#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Library/FileExplorerLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

// The module file GUID of the explorer's carrier (FrontMenu's).
extern "C" const EFI_GUID gEfiCallerIdGuid = {
    0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

namespace {

constexpr unsigned kFiles = 1000;
// The volume's entry on the explorer's first page: question id 0x8000 + the first page's base (200) + 0.
constexpr EFI_QUESTION_ID kFirstVolumeQuestion = 0x8000 + 200;

std::function<void()> gModuleBody;

EFI_STATUS EFIAPI ModuleMain(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    gModuleBody();
    return EFI_SUCCESS;
}

// A folder of 1000 empty ".efi" files, made once per run.
std::filesystem::path ThousandFiles() {
    const auto folder =
        std::filesystem::temp_directory_path() / ("explorer_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (unsigned i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "app%04u.efi", i);
        std::ofstream(folder / name).put('\0');
    }
    return folder;
}

// The explorer's page holds one action question per file of the directory it shows.
std::size_t FileQuestionsOnPage(simvm::hii::HiiStandIns& hii) {
    std::size_t actions = 0;
    for (EFI_HII_HANDLE handle : hii.Database().Handles()) {
        if (std::memcmp(&hii.Database().Find(handle)->guid, &gFileExplorerFormSetGuid, 16) != 0) {
            continue;
        }
        for (const auto& package : hii.Database().FormsPackages(handle)) {
            for (std::size_t at = 4; at + 2 <= package.size();) {
                const std::size_t length = package[at + 1] & 0x7F;
                if (length < 2 || at + length > package.size()) {
                    break;
                }
                if (package[at] == EFI_IFR_ACTION_OP && length >= 8 && (package[at + 7] & 0x80) != 0) {
                    actions++; // a file entry: bit 15 of its question id
                }
                at += length;
            }
        }
    }
    return actions;
}

void BM_ExplorerOpensAThousandFileDirectory(benchmark::State& state) {
    const auto folder = ThousandFiles();
    simvm::machine().reset();
    auto core = std::make_unique<simvm::dxe::DxeCore>();
    EFI_HANDLE image = nullptr;
    core->InstallProtocol(&image, gEfiDevicePathUtilitiesProtocolGuid, simvm::devpath::DevicePathUtilities());
    core->InstallProtocol(&image, gEfiDevicePathToTextProtocolGuid, simvm::devpath::DevicePathToText());
    auto hii = std::make_unique<simvm::hii::HiiStandIns>(*core);
    auto volume = std::make_unique<simvm::devices::FolderVolume>(*core, folder, 1);

    EFI_STATUS opened = EFI_NOT_STARTED;
    std::size_t listed = 0;
    bool asked = false;
    // While the explorer shows its volume, open the volume's root as choosing it does, then leave.
    core->SetIdleHook([&] {
        if (asked) {
            return;
        }
        asked = true;
        EFI_IFR_TYPE_VALUE value{};
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        state.ResumeTiming();
        opened = FileExplorerCallback(nullptr, EFI_BROWSER_ACTION_CHANGING, kFirstVolumeQuestion,
                                      EFI_IFR_TYPE_REF, &value, &request);
        state.PauseTiming();
        listed = FileQuestionsOnPage(*hii);
        core->Console().TypeKey(simvm::ScreenKey{SCAN_ESC, 0});
    });
    gModuleBody = [&] {
        for (auto _ : state) {
            state.PauseTiming();
            asked = false;
            EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
            if (FileChoose(nullptr, nullptr, &file) == EFI_SUCCESS && file != nullptr) {
                PoolFree(file);
            }
            state.ResumeTiming();
        }
    };
    static constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
        ENTRY_FRAME_RUNTIME_SERVICES, ENTRY_FRAME_DEVICE_PATHS,
        ENTRY_FRAME_HOB_LIST,         {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
        ENTRY_FRAME_DXE_SERVICES,     {FileExplorerLibConstructor, ENTRY_FRAME_CHECK::EfiError}};
    static constexpr LIBRARY_DESTRUCTOR kDestructors[] = {FileExplorerLibDestructor};
    static constexpr ENTRY_FRAME kFrame = {
        ENTRY_FRAME_KIND::Application, FALSE, kLibraries, ModuleMain, NULL, kDestructors};
    EntryFrameRun(&kFrame, image, core->SystemTable());

    // A run in which the directory was never opened measured nothing.
    if (opened != EFI_SUCCESS || listed != kFiles) {
        state.SkipWithError("the explorer did not open the directory and list its 1000 files");
    }
    state.counters["files"] = static_cast<double>(listed);
    volume.reset();
    hii.reset();
    core.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ExplorerOpensAThousandFileDirectory)->Unit(benchmark::kMillisecond);

void BM_DirectoryIteratorOverAThousandFiles(benchmark::State& state) {
    const auto folder = ThousandFiles();
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_directory() && entry.path().extension() == ".efi") {
                listed++;
            }
        }
        benchmark::DoNotOptimize(listed);
    }
    if (listed != kFiles) {
        state.SkipWithError("the folder did not hold its 1000 files");
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DirectoryIteratorOverAThousandFiles)->Unit(benchmark::kMillisecond);

} // namespace
