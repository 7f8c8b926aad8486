// The file explorer linked into the test, run inside a module frame over the DXE core, the HII stand-ins
// (the form browser shows its forms) and folder volumes; each step runs when the browser waits for a key.
#include "devices/folder_volume.h"
#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Library/FileExplorerLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The module file GUID of the explorer's carrier (FrontMenu's).
extern "C" const EFI_GUID gEfiCallerIdGuid = {
    0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

namespace {

namespace dev = simvm::devices;

std::function<void()> gModuleBody;

EFI_STATUS EFIAPI ModuleMain(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    gModuleBody();
    return EFI_SUCCESS;
}

std::string Utf8(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

class FileExplorer : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) -> bool {
            ADD_FAILURE() << simvm::machine().debug_console().output();
            return true;
        });
        simvm::dxe::DxeCoreOptions options;
        options.reject_duplicate_device_paths = true;
        core_ = std::make_unique<simvm::dxe::DxeCore>(options);
        core_->InstallProtocol(&image_, gEfiDevicePathUtilitiesProtocolGuid,
                               simvm::devpath::DevicePathUtilities());
        core_->InstallProtocol(&image_, gEfiDevicePathToTextProtocolGuid, simvm::devpath::DevicePathToText());
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(*core_);
        core_->SetIdleHook([this] {
            if (!steps_.empty()) {
                auto step = std::move(steps_.front());
                steps_.pop_front();
                step();
            }
        });
    }
    void TearDown() override {
        volumes_.clear();
        hii_.reset();
        core_.reset();
    }

    // Runs body inside a module that carries the explorer.
    void InModule(std::function<void()> body) {
        gModuleBody = std::move(body);
        static constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
            ENTRY_FRAME_RUNTIME_SERVICES, ENTRY_FRAME_DEVICE_PATHS,
            ENTRY_FRAME_HOB_LIST,         {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
            ENTRY_FRAME_DXE_SERVICES,     {FileExplorerLibConstructor, ENTRY_FRAME_CHECK::EfiError}};
        static constexpr LIBRARY_DESTRUCTOR kDestructors[] = {FileExplorerLibDestructor};
        static constexpr ENTRY_FRAME kFrame = {
            ENTRY_FRAME_KIND::Application, FALSE, kLibraries, ModuleMain, NULL, kDestructors};
        EntryFrameRun(&kFrame, image_, core_->SystemTable());
    }

    dev::FolderVolume& Volume(std::map<std::string, std::vector<std::uint8_t>> files, std::uint32_t index) {
        volumes_.push_back(std::make_unique<dev::FolderVolume>(*core_, std::move(files), index));
        return *volumes_.back();
    }
    dev::FolderVolume& HostVolume(const std::filesystem::path& folder, std::uint32_t index) {
        volumes_.push_back(std::make_unique<dev::FolderVolume>(*core_, folder, index));
        return *volumes_.back();
    }

    // The prompts of the selectable items shown now.
    std::vector<std::string> Shown() const {
        std::vector<std::string> out;
        const auto view = hii_->Forms().View();
        if (view) {
            for (const auto& item : view->items) {
                if (item.selectable && !item.hidden) {
                    out.push_back(Utf8(item.prompt));
                }
            }
        }
        return out;
    }
    void Key(std::uint16_t scan, char16_t unicode) {
        core_->Console().TypeKey(simvm::ScreenKey{scan, unicode});
    }
    // Moves to the item whose prompt is text and presses Enter.
    void Select(const std::string& text) {
        const auto view = hii_->Forms().View();
        ASSERT_TRUE(view);
        std::size_t position = 0, highlighted = 0;
        std::optional<std::size_t> target;
        for (const auto& item : view->items) {
            if (!item.selectable || item.hidden) {
                continue;
            }
            if (item.highlighted) {
                highlighted = position;
            }
            if (!target && Utf8(item.prompt) == text) {
                target = position;
            }
            ++position;
        }
        ASSERT_TRUE(target) << text;
        for (; highlighted < *target; ++highlighted) {
            Key(SCAN_DOWN, 0);
        }
        for (; highlighted > *target; --highlighted) {
            Key(SCAN_UP, 0);
        }
        Key(0, u'\r');
    }
    void Then(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void Type(const std::u16string& text) {
        for (char16_t ch : text) {
            Key(0, ch);
        }
        Key(0, u'\r');
    }

    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    std::vector<std::unique_ptr<dev::FolderVolume>> volumes_;
    std::deque<std::function<void()>> steps_;
    EFI_HANDLE image_ = nullptr;
};

TEST_F(FileExplorer, JoinedPathsAreTidiedInOneScan) {
    struct Case {
        const char16_t* first;
        const char16_t* second;
        const char* joined;
    };
    const Case kCases[] = {
        {u"\\a\\b", u"..\\..\\c", "\\a\\..\\c"}, // the second step directly follows the removed one
        {u"\\a", u".\\b", "\\a\\b"},
        {u"\\", u"EFI", "\\EFI"},
        {u"\\EFI\\BOOT", u"..", "\\EFI\\BOOT\\.."}, // a step at the end stays for the file system
        {u"\\a", u".profile", "\\a\\.profile"},
    };
    InModule([&] {
        for (const Case& c : kCases) {
            CHAR16* joined = FilePathJoin(c.first, c.second);
            ASSERT_NE(joined, nullptr);
            EXPECT_EQ(Utf8(joined), c.joined) << Utf8(c.first) << " + " << Utf8(c.second);
            PoolFree(joined);
        }
    });
}

TEST_F(FileExplorer, EfiFilesAreListedWithDirectoriesFirstAndThePickedPathReturned) {
    Volume({{"EFI/BOOT/BOOTX64.EFI", {1}},
            {"EFI/BOOT/README", {2}},
            {"EFI/BOOT/.profile", {3}},
            {"EFI/BOOT/x.e", {4}},
            {"EFI/BOOT/a.txt", {5}},
            {"EFI/BOOT/Sub/z.efi", {6}}},
           4);
    std::vector<std::string> volumes, boot, parent;
    Then([&] {
        volumes = Shown();
        Select(volumes.at(0));
    });
    Then([&] { Select("<EFI>"); });
    Then([&] { Select("<BOOT>"); });
    Then([&] {
        boot = Shown();
        Select("<..>");
    });
    Then([&] {
        parent = Shown(); // \EFI\BOOT\.. is \EFI
        Select("<BOOT>");
    });
    Then([&] { Select("BOOTX64.EFI"); });
    EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
    InModule([&] {
        ASSERT_EQ(FileChoose(u".EFI", nullptr, &file), EFI_SUCCESS);
        ASSERT_NE(file, nullptr);
        CHAR16* text = simvm::devpath::DevicePathToText()->ConvertDevicePathToText(file, FALSE, TRUE);
        EXPECT_NE(Utf8(text).find("/File(\\EFI\\BOOT\\BOOTX64.EFI)"), std::string::npos) << Utf8(text);
        PoolFree(text);
        PoolFree(file);
    });
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].rfind("NO VOLUME LABEL, [", 0), 0u) << volumes[0];
    EXPECT_EQ(boot, (std::vector<std::string>{"***NEW FILE***", "***NEW FOLDER***", "<.>", "<..>", "<Sub>",
                                              ".profile", "BOOTX64.EFI", "README", "x.e"}));
    EXPECT_EQ(parent,
              (std::vector<std::string>{"***NEW FILE***", "***NEW FOLDER***", "<.>", "<..>", "<BOOT>"}));
}

TEST_F(FileExplorer, VolumeLabelsShowTheirTextOrWhatIsMissing) {
    Volume({{"a.efi", {1}}}, 1).FileSystem().SetVolumeLabel(u"DATA");
    Volume({{"b.efi", {1}}}, 2).FileSystem().SetVolumeLabel(std::nullopt);
    std::vector<std::string> shown;
    Then([&] {
        shown = Shown();
        Key(SCAN_ESC, 0);
    });
    InModule([&] {
        EFI_DEVICE_PATH_PROTOCOL* file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(1);
        EXPECT_EQ(FileChoose(nullptr, nullptr, &file), EFI_SUCCESS);
        EXPECT_EQ(file, nullptr); // left without a choice
    });
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("DATA, [", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1].rfind("NO FILE SYSTEM INFO, [", 0), 0u) << shown[1];
}

TEST_F(FileExplorer, ANewFolderIsMadeInTheHostFolderAndAnEmptyNameMakesNothing) {
    const auto folder =
        std::filesystem::path(::testing::TempDir()) / ("file_explorer_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "EFI");
    HostVolume(folder, 9);
    // Without a name nothing is made and the explorer closes.
    Then([&] { Select(Shown().at(0)); });
    Then([&] { Select("<EFI>"); });
    Then([&] { Select("***NEW FILE***"); });
    Then([&] { Select("Create File and Exit"); });
    InModule([&] {
        EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
        EXPECT_EQ(FileChoose(nullptr, nullptr, &file), EFI_SUCCESS);
        if (file != nullptr) {
            PoolFree(file);
        }
    });
    EXPECT_TRUE(steps_.empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "EFI"), {}), 0);

    Then([&] { Select(Shown().at(0)); });
    Then([&] { Select("<EFI>"); });
    Then([&] { Select("***NEW FOLDER***"); });
    Then([&] { Select("Folder Name"); });
    Then([&] { Type(u"Tools"); });
    Then([&] { Select("Create Folder and Exit"); });
    EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
    InModule([&] {
        EXPECT_EQ(FileChoose(nullptr, nullptr, &file), EFI_SUCCESS);
        if (file != nullptr) {
            PoolFree(file);
        }
    });
    EXPECT_TRUE(std::filesystem::is_directory(folder / "EFI" / "Tools"));
    std::filesystem::remove_all(folder);
}

TEST_F(FileExplorer, ANameOverTheBufferLeavesTheNameTypedBefore) {
    const auto folder =
        std::filesystem::path(::testing::TempDir()) / ("file_explorer_long_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "EFI");
    HostVolume(folder, 9);
    Then([&] { Select(Shown().at(0)); });
    Then([&] { Select("<EFI>"); });
    Then([&] { Select("***NEW FILE***"); });
    // The names arrive as the browser answers the name question: 19 characters fit the buffer with their
    // terminator, 20 and 21 do not.
    Then([&] {
        EFI_HII_HANDLE explorer = nullptr;
        for (EFI_HII_HANDLE handle : hii_->Database().Handles()) {
            if (std::memcmp(&hii_->Database().Find(handle)->guid, &gFileExplorerFormSetGuid, 16) == 0) {
                explorer = handle;
            }
        }
        ASSERT_NE(explorer, nullptr);
        for (const char16_t* name :
             {u"nineteen-chars-name", u"twenty-characters-nm", u"twenty-one-characters"}) {
            EFI_IFR_TYPE_VALUE value{};
            value.string =
                HiiStringStore(explorer, 0, const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name)));
            EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
            EXPECT_EQ(FileExplorerCallback(nullptr, EFI_BROWSER_ACTION_CHANGED, 0x2001, EFI_IFR_TYPE_STRING,
                                           &value, &request),
                      EFI_SUCCESS);
        }
        Select("Create File and Exit");
    });
    InModule([&] {
        EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
        EXPECT_EQ(FileChoose(nullptr, nullptr, &file), EFI_SUCCESS);
        if (file != nullptr) {
            PoolFree(file);
        }
    });
    EXPECT_TRUE(steps_.empty());
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "EFI")) {
        made.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(made, (std::vector<std::string>{"nineteen-chars-name"}));
    std::filesystem::remove_all(folder);
}

TEST_F(FileExplorer, QuestionIdsMoveBy200APageAndAnOlderPagesIdChoosesNothing) {
    Volume({{"a.efi", {1}}, {"b.efi", {2}}}, 1);
    EFI_BROWSER_ACTION_REQUEST old_page = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_BROWSER_ACTION_REQUEST new_page = EFI_BROWSER_ACTION_REQUEST_NONE;
    std::vector<EFI_QUESTION_ID> ids;
    Then([&] { Select(Shown().at(0)); }); // the volume page had ids from 0x8000 + 200
    Then([&] {
        const auto view = hii_->Forms().View();
        for (const auto& item : view->items) {
            if (item.kind == "action") {
                ids.push_back(item.question);
            }
        }
        EFI_IFR_TYPE_VALUE value{};
        EXPECT_EQ(
            FileExplorerCallback(nullptr, EFI_BROWSER_ACTION_CHANGED, 0x8000 + 200 + 1, 0, &value, &old_page),
            EFI_SUCCESS);
        EXPECT_EQ(
            FileExplorerCallback(nullptr, EFI_BROWSER_ACTION_CHANGED, 0x8000 + 400 + 1, 0, &value, &new_page),
            EFI_SUCCESS);
        Key(SCAN_ESC, 0);
    });
    Then([&] { Key(SCAN_ESC, 0); });
    EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
    std::string chosen;
    InModule([&] {
        EXPECT_EQ(FileChoose(nullptr, nullptr, &file), EFI_SUCCESS);
        ASSERT_NE(file, nullptr);
        CHAR16* text = simvm::devpath::DevicePathToText()->ConvertDevicePathToText(file, FALSE, TRUE);
        chosen = Utf8(text);
        PoolFree(text);
        PoolFree(file);
    });
    EXPECT_EQ(ids, (std::vector<EFI_QUESTION_ID>{0x8000 + 400, 0x8000 + 401}));
    EXPECT_EQ(old_page, EFI_BROWSER_ACTION_REQUEST_NONE);
    EXPECT_EQ(new_page, EFI_BROWSER_ACTION_REQUEST_EXIT);
    EXPECT_NE(chosen.find("File(\\b.efi)"), std::string::npos) << chosen;
}

TEST_F(FileExplorer, ADirectoryReadErrorEndsThePass) {
    dev::FolderVolume& volume = Volume({{"d1/x", {1}}, {"d2/y", {2}}, {"f.efi", {3}}}, 1);
    volume.FileSystem().FailDirectoryReadsAfter(1);
    std::vector<std::string> shown;
    Then([&] { Select(Shown().at(0)); });
    Then([&] {
        shown = Shown();
        Key(SCAN_ESC, 0);
    });
    Then([&] { Key(SCAN_ESC, 0); });
    InModule([&] {
        EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
        EXPECT_EQ(FileChoose(nullptr, nullptr, &file), EFI_SUCCESS);
        if (file != nullptr) {
            PoolFree(file);
        }
    });
    EXPECT_EQ(shown, (std::vector<std::string>{"***NEW FILE***", "***NEW FOLDER***", "<d1>"}));
}

TEST_F(FileExplorer, AnInstanceWhosePathIsTakenShowsNothingAndLeavesTheFileAlone) {
    // Another running instance of the same module already published the explorer's vendor path.
    const std::vector<std::uint8_t> path = [] {
        std::vector<std::uint8_t> bytes = {1, 4, 20, 0};
        const auto* guid = reinterpret_cast<const std::uint8_t*>(&gEfiCallerIdGuid);
        bytes.insert(bytes.end(), guid, guid + 16);
        bytes.insert(bytes.end(), {0x7F, 0xFF, 4, 0});
        return bytes;
    }();
    EFI_HANDLE other = nullptr;
    ASSERT_EQ(core_->SystemTable()->BootServices->InstallMultipleProtocolInterfaces(
                  &other, &gEfiDevicePathProtocolGuid, const_cast<std::uint8_t*>(path.data()), nullptr),
              EFI_SUCCESS);
    Volume({{"a.efi", {1}}}, 1);
    auto* untouched = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(0x1234);
    EFI_DEVICE_PATH_PROTOCOL* file = untouched;
    InModule([&] { EXPECT_TRUE(EFI_ERROR(FileChoose(u".efi", nullptr, &file))); });
    EXPECT_EQ(file, untouched);
    EXPECT_TRUE(hii_->Forms().Calls().empty());
}

} // namespace
