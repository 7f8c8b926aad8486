// DisplayModeForm on the DXE core and HII stand-ins: the saved resolution applied to each build's settings
// at start (8, 4 and 12 bytes of "PlatformConfig"), the mode list built once from the first graphics output
// that can be listed (outputs installed after start: one with MaxMode 0, one whose QueryMode fails, one with
// modes), the state the configuration access hands out, commits inside and outside the list, and unload.
#include "devices/graphics_output.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Protocol/HiiConfigAccess.h"
#include "Protocol/HiiConfigRouting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace dev = simvm::devices;

// Runs the built driver images against a simulated DXE core and checks them from outside, through
// their protocols, settings and variable. A test saves a configuration if it needs one, calls
// Start, installs graphics outputs, and then talks to the configuration access found on image_.
// State and ChoiceConfig both begin with a full ExtractConfig answer, which is decoded to bytes or
// cut down to a new configuration string. The saved variable must be in place before Start,
// because the driver applies it while starting.
constexpr EFI_GUID kPlatformConfigGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
constexpr EFI_GUID kVendorGuid = {
    0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};

// The same three settings have different token numbers in each build, so a check must use the row
// of the image it started.
struct BuildTokens {
    const char* build;
    UINTN horizontal, vertical, flag;
};
constexpr BuildTokens kBuilds[] = {
    {"tdx", 20, 21, 42}, {"plain_tdx", 46, 47, 61}, {"plain", 41, 42, 62}, {"sev", 46, 47, 57}};

// Copies each word in memory order. On a little-endian machine {1024, 768} becomes 00 04 00 00 00
// 03 00 00, the layout of PLATFORM_CONFIG.
std::vector<std::uint8_t> Config(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t word : words) {
        std::memcpy(bytes.data() + at, &word, 4);
        at += 4;
    }
    return bytes;
}

// Owns one simulated firmware and the driver image loaded into it. Tests that loop over cases call
// TearDown and SetUp themselves to give each case a new core.
class DisplayModeFormTest : public ::testing::Test {
protected:
    // The machine is reset before anything is built on it. Dead loops are counted instead of
    // failing at once, and the tests compare the count with 0 at the end.
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++assertions_;
            return true;
        });
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        EFI_HANDLE handle = nullptr;
        core_->InstallProtocol(&handle, gEfiDevicePathUtilitiesProtocolGuid,
                               simvm::devpath::DevicePathUtilities());
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(*core_);
    }
    // The outputs and the HII services were built on *core_, so they are destroyed before it. The
    // debug output is printed first, and only when the test has failed.
    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::printf("%s", simvm::machine().debug_console().output().c_str());
        }
        outputs_.clear();
        hii_.reset();
        core_.reset();
    }

    void SaveConfig(const std::vector<std::uint8_t>& bytes) {
        core_->Variables().SetUnlogged(u"PlatformConfig", &kPlatformConfigGuid, 7, bytes.size(),
                                       bytes.data());
    }
    // Reads the image of the named build and starts it. A load error is returned as it is, and
    // StartImage is then not called.
    EFI_STATUS Start(const std::string& build = "tdx") {
        std::ifstream in(std::string(DISPLAY_MODE_FORM_DIR) + "/DisplayModeForm_" + build + ".so",
                         std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        // LoadImage needs a parent handle. Installing a protocol on a null handle creates one, and
        // the marker's address merely serves as the interface pointer.
        EFI_HANDLE parent = nullptr;
        core_->InstallProtocol(&parent, kVendorGuid, &parent_marker_);
        EFI_STATUS status = core_->BootServices()->LoadImage(
            FALSE, parent, nullptr, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &image_);
        return status == EFI_SUCCESS ? core_->BootServices()->StartImage(image_, nullptr, nullptr) : status;
    }
    // The output is created but not installed, so a test can still arrange a failing query.
    // Because the vector holds pointers, a returned reference stays valid when more outputs are
    // added.
    dev::GraphicsOutputStandIn& Output(std::vector<std::pair<UINT32, UINT32>> modes) {
        outputs_.push_back(std::make_unique<dev::GraphicsOutputStandIn>(*core_, std::move(modes)));
        return *outputs_.back();
    }
    // Looks the protocol up on the image handle at each call. The result is null if the driver has
    // not installed it, and callers use it without a check, so they need a successful Start first.
    EFI_HII_CONFIG_ACCESS_PROTOCOL* Access() {
        void* access = nullptr;
        return core_->HandleProtocol(image_, gEfiHiiConfigAccessProtocolGuid, &access) == EFI_SUCCESS
                   ? static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access)
                   : nullptr;
    }
    // The 36-byte state ExtractConfig answers for a request without an offset, through ConfigToBlock.
    std::vector<std::uint8_t> State() {
        EFI_STRING progress = nullptr;
        EFI_STRING results = nullptr;
        EXPECT_EQ(Access()->ExtractConfig(Access(), nullptr, &progress, &results), EFI_SUCCESS);
        EXPECT_EQ(progress, nullptr);
        // The 0xEE filling makes bytes that ConfigToBlock did not write stand out from real zeros.
        std::vector<std::uint8_t> state(36, 0xEE);
        if (results != nullptr) {
            UINTN size = state.size();
            EFI_STRING at = nullptr;
            EXPECT_EQ(Routing()->ConfigToBlock(Routing(), results, state.data(), &size, &at), EFI_SUCCESS);
            // The answer string belongs to the caller, so it is freed after conversion.
            core_->FreePool(results);
        }
        return state;
    }
    // Joins byte pairs, low byte first, into UTF-16 units: 31 00 becomes "1". It stops at a zero
    // unit or after 32 bytes, the full length of CurrentPreferredResolution.
    std::u16string ResolutionText() {
        const auto state = State();
        std::u16string text;
        for (std::size_t at = 0; at + 1 < 32 && (state[at] | state[at + 1]) != 0; at += 2) {
            text.push_back(static_cast<char16_t>(state[at] | state[at + 1] << 8));
        }
        return text;
    }
    // The choice follows the 16 two-byte characters of the text, so it starts at byte 32.
    std::uint32_t Choice() {
        const auto state = State();
        std::uint32_t choice = 0;
        std::memcpy(&choice, state.data() + 32, 4);
        return choice;
    }
    EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() {
        void* routing = nullptr;
        core_->LocateProtocol(gEfiHiiConfigRoutingProtocolGuid, nullptr, &routing);
        return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(routing);
    }
    // The configuration the browser would route for a choice: the header of the store and the choice's bytes.
    std::u16string ChoiceConfig(std::uint32_t choice) {
        EFI_STRING progress = nullptr;
        EFI_STRING results = nullptr;
        EXPECT_EQ(Access()->ExtractConfig(Access(), nullptr, &progress, &results), EFI_SUCCESS);
        std::u16string config(results != nullptr ? results : u"");
        if (results != nullptr) {
            core_->FreePool(results);
        }
        // Only the part before the first offset is kept, so the header is exactly the one the
        // driver produced for its own store.
        const std::size_t at = config.find(u"&OFFSET=");
        char text[64];
        // Offset 0020 is hexadecimal for 32, the place of NextPreferredResolution, and the width
        // is its 4 bytes. Choice 1 is written as VALUE=00000001.
        std::snprintf(text, sizeof text, "&OFFSET=0020&WIDTH=0004&VALUE=%08x", choice);
        return config.substr(0, at) + std::u16string(text, text + std::strlen(text));
    }
    // Get receives the buffer size and gives back the real length, to which the vector is cut. A
    // missing variable yields an empty vector.
    std::vector<std::uint8_t> SavedConfig() {
        UINT32 attributes = 0;
        UINTN size = 64;
        std::vector<std::uint8_t> bytes(size);
        if (core_->Variables().Get(u"PlatformConfig", &kPlatformConfigGuid, &attributes, &size,
                                   bytes.data()) != EFI_SUCCESS) {
            return {};
        }
        bytes.resize(size);
        return bytes;
    }

    // Members are destroyed in reverse order, so the core declared first outlives the HII services
    // and the outputs that refer to it.
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    std::vector<std::unique_ptr<dev::GraphicsOutputStandIn>> outputs_;
    EFI_HANDLE image_ = nullptr;
    unsigned assertions_ = 0;
    int parent_marker_ = 0;
};

TEST_F(DisplayModeFormTest, TheSavedResolutionSetsEachBuildsSettingsAtStart) {
    for (const BuildTokens& build : kBuilds) {
        SCOPED_TRACE(build.build);
        // The fixture has already run SetUp once. Rebuilding here keeps the settings and variables
        // of one build out of the next.
        TearDown();
        SetUp();
        SaveConfig(Config({1024, 768}));
        ASSERT_EQ(Start(build.build), EFI_SUCCESS);
        EXPECT_EQ(core_->Pcd().Get(build.horizontal), 1024u);
        EXPECT_EQ(core_->Pcd().Get(build.vertical), 768u);
        // The flag is read through the build's own token too, for example 57 for "sev" and 42 for
        // "tdx".
        EXPECT_EQ(core_->Pcd().Get(build.flag), 1u);
        EXPECT_EQ(assertions_, 0u);
    }
}

TEST_F(DisplayModeFormTest, ShortAndLongVariablesAndTheTextTheFormShows) {
    struct Case {
        std::vector<std::uint8_t> config;
        bool applied;
        const char16_t* text;
    };
    const Case kCases[] = {
        {Config({1024, 768}), true, u"1024x768"},
        {Config({1024}), false, u"Unset"},              // 4 bytes: no resolution
        {Config({1280, 1024, 99}), true, u"1280x1024"}, // 12 bytes: the first 8
        {{}, false, u"Unset"},                          // no variable
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        TearDown();
        SetUp();
        // An empty vector stands for a missing variable, so nothing is written at all.
        if (!c.config.empty()) {
            SaveConfig(c.config);
        }
        ASSERT_EQ(Start(), EFI_SUCCESS);
        // Token 20 is the horizontal setting of "tdx", the build Start uses by default. It stays 0
        // when no resolution was applied.
        EXPECT_EQ(core_->Pcd().Get(20) != 0, c.applied);
        EXPECT_EQ(ResolutionText(), c.text);
        EXPECT_EQ(assertions_, 0u);
    }
}

// Installs four outputs in turn, of which the third is the first that can be listed.
TEST_F(DisplayModeFormTest, TheListComesFromTheFirstOutputThatCanBeListedAndPreselectsTheSavedMode) {
    SaveConfig(Config({1024, 768}));
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Choice(), 0u); // no list yet
    Output({}).Install();    // MaxMode 0
    auto& failing = Output({{640, 480}, {800, 600}});
    // Mode 0 can be queried and mode 1 fails, so the recorded calls are 0 and 1 and the partly
    // filled list is dropped.
    failing.FailQueryMode(1);
    failing.Install();
    EXPECT_EQ(failing.QueryModeCalls(), (std::vector<UINT32>{0, 1}));
    auto& listed = Output({{640, 480}, {800, 600}, {1024, 768}});
    listed.Install();
    auto& later = Output({{1024, 768}});
    later.Install();
    EXPECT_EQ(listed.QueryModeCalls(), (std::vector<UINT32>{0, 1, 2}));
    EXPECT_TRUE(later.QueryModeCalls().empty()); // the list is built once
    // 1024x768 is mode 2 of the listed output but mode 0 of the later one, so the value also shows
    // which list is in use.
    EXPECT_EQ(Choice(), 2u);

    // The one-of question at the label lists the three modes.
    UINTN size = 0;
    EFI_HII_HANDLE handles[8] = {};
    size = sizeof(handles);
    // The size goes in as the bytes available and comes back as the bytes used, which is why the
    // loop divides it by the handle size.
    ASSERT_EQ(hii_->Database().ListPackageLists(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, handles),
              EFI_SUCCESS);
    bool found = false;
    for (UINTN index = 0; index < size / sizeof(EFI_HII_HANDLE); ++index) {
        UINTN list_size = 0;
        // The first export, with size 0, only learns the length; the second fills a buffer of that
        // length.
        hii_->Database().ExportPackageLists(handles[index], &list_size, nullptr);
        std::vector<std::uint8_t> list(list_size);
        hii_->Database().ExportPackageLists(handles[index], &list_size,
                                            reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()));
        // A package list begins with its 16-byte GUID, which picks the driver's list out of the
        // others.
        if (std::memcmp(list.data(), &kVendorGuid, 16) != 0) {
            continue;
        }
        found = true;
        std::size_t options = 0;
        for (std::size_t at = 0; at + 26 <= list.size(); ++at) {
            // Searches byte by byte for a one-of opcode of 26 bytes whose question number, at
            // bytes 6 and 7, is 2. The mask 0x7F removes the scope bit that shares the length
            // byte.
            if (list[at] == EFI_IFR_ONE_OF_OP && (list[at + 1] & 0x7F) == 26 && list[at + 6] == 2 &&
                list[at + 7] == 0) {
                // The options follow the question directly, so counting steps by each option's own
                // length and ends at the first other opcode.
                for (std::size_t op = at + 26; op + 2 <= list.size() && list[op] == EFI_IFR_ONE_OF_OPTION_OP;
                     op += list[op + 1] & 0x7F) {
                    ++options;
                }
            }
        }
        EXPECT_EQ(options, 3u);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(assertions_, 0u);
}

// Follows one image through a valid commit, a refused one, requests for its own and a foreign
// store, the two actions and its unload.
TEST_F(DisplayModeFormTest, CommitsSaveTheChosenModeAndAChoiceOutsideTheListIsRefused) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Output({{640, 480}, {800, 600}}).Install();
    EFI_STRING progress = nullptr;
    std::u16string config = ChoiceConfig(1);
    ASSERT_EQ(Access()->RouteConfig(Access(), config.data(), &progress), EFI_SUCCESS);
    EXPECT_EQ(SavedConfig(), Config({800, 600}));
    // With two modes the valid choices are 0 and 1, so 2 is the smallest one outside the list. The
    // refusal points progress at the start of the string and leaves the saved 800x600 alone.
    config = ChoiceConfig(2); // the mode count
    EXPECT_EQ(Access()->RouteConfig(Access(), config.data(), &progress), EFI_INVALID_PARAMETER);
    EXPECT_EQ(progress, config.data());
    EXPECT_EQ(SavedConfig(), Config({800, 600}));

    // A request naming an offset goes to BlockToConfig unchanged; another store's request is not this one's.
    std::u16string request = config.substr(0, config.find(u"&OFFSET=")) + u"&OFFSET=0020&WIDTH=0004";
    EFI_STRING results = nullptr;
    ASSERT_EQ(Access()->ExtractConfig(Access(), request.data(), &progress, &results), EFI_SUCCESS);
    ASSERT_NE(results, nullptr);
    // The saved 800x600 is mode 1.
    EXPECT_NE(std::u16string(results).find(u"&OFFSET=0020&WIDTH=0004&VALUE=00000001"), std::u16string::npos)
        << simvm::ToUtf8(results);
    core_->FreePool(results);
    std::u16string other = u"GUID=00&NAME=0041&PATH=00&OFFSET=0&WIDTH=1";
    EXPECT_EQ(Access()->ExtractConfig(Access(), other.data(), &progress, &results), EFI_NOT_FOUND);

    // The actions: commit submits and exits, discard exits.
    EFI_BROWSER_ACTION_REQUEST action = 0;
    EFI_IFR_TYPE_VALUE value{};
    // Question 3 is commit and 4 is discard, as numbered in the form. Only the CHANGED action is
    // answered; CHANGING for the same question is unsupported.
    EXPECT_EQ(Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGED, 3, 0, &value, &action), EFI_SUCCESS);
    EXPECT_EQ(action, 4u);
    EXPECT_EQ(Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGED, 4, 0, &value, &action), EFI_SUCCESS);
    EXPECT_EQ(action, 5u);
    EXPECT_EQ(Access()->Callback(Access(), EFI_BROWSER_ACTION_CHANGING, 3, 0, &value, &action),
              EFI_UNSUPPORTED);

    // Unloading comes before the last check, so assertions raised during unload are counted as
    // well.
    ASSERT_EQ(core_->UnloadImage(image_), EFI_SUCCESS);
    EXPECT_EQ(assertions_, 0u);
}

} // namespace
