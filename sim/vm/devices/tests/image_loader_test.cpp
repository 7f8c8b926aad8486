// LoadImage of the DXE core stand-in on real PE32+ images built by clang and lld-link: from a buffer or by
// path from a volume or a firmware volume, relocated and entered with the EFIAPI convention, with load
// options, exit status and exit data, a second image loaded by path; a firmware-volume stub that names one of
// our modules; images for other machines, broken images and images refused for security.
#include "devices/firmware_volume.h"
#include "devices/folder_volume.h"
#include "devices/tests/tool_images.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "dxe/pe_image.h"
#include "machine.h"

#include "Protocol/LoadedImage.h"
#include "TestProbeProtocol.h"
#include "loader_abi.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace dev = simvm::devices;
using dev::testing::ReadFile;

// The vendor GUID under which LoaderVariable looks for what the loader image stores about its run;
// the image has to store under the same one.
const EFI_GUID kLoaderGuid = {0x7A3F2C61, 0x94D8, 0x4B1E, {0x8E, 0x07, 0x3C, 0x5D, 0x1A, 0x9B, 0x6F, 0x24}};
const EFI_GUID kVolumeGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kProbeFileGuid = {
    0x99999999, 0x8888, 0x7777, {0x66, 0x66, 0x55, 0x55, 0x44, 0x44, 0x33, 0x33}};

// Gives each test a reset machine, a core of its own and the bytes of the loader image. The tests
// load an image through the boot services, start it, then check its status and what it left on the
// screen, in variables or as status codes. The volumes start out null and are made by the tests
// that need them.
class ImageLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine is reached through a global function and is not owned by the fixture, so it
        // is reset before a new core is built.
        simvm::machine().reset();
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        // parent_ is null here, so installing a protocol on it makes a new handle, which then
        // serves as the parent image in the LoadImage calls.
        core_->InstallProtocol(&parent_, kMarkerGuid, &marker_);
        loader_ = ReadFile(VM_LOADER_IMAGE);
        // A fatal failure in SetUp keeps the test body from running, so no test indexes into an
        // empty loader_.
        ASSERT_FALSE(loader_.empty());
    }
    // The volumes were built on the core, so they go first and the core last.
    void TearDown() override {
        fv_.reset();
        volume_.reset();
        core_.reset();
    }
    EFI_BOOT_SERVICES* bs() { return core_->BootServices(); }
    // Returns a copy of the data, and nullopt for a variable that is not set, so that a missing
    // variable and an empty one stay distinct.
    std::optional<std::vector<std::uint8_t>> LoaderVariable(const std::u16string& name) {
        const auto* variable = core_->Variables().Find(name, kLoaderGuid);
        return variable ? std::optional(variable->data) : std::nullopt;
    }
    // Joins the rows with newlines for a substring search; a message broken across two rows would
    // not be found.
    std::string ScreenText() {
        std::string text;
        for (unsigned row = 0; row < core_->Screen().Rows(); ++row) {
            text += core_->Screen().RowUtf8(row) + "\n";
        }
        return text;
    }
    // Returns the protocol instance itself, not a copy: tests set LoadOptions through it before
    // StartImage.
    EFI_LOADED_IMAGE_PROTOCOL* Loaded(EFI_HANDLE image) {
        void* interface = nullptr;
        core_->HandleProtocol(image, gEfiLoadedImageProtocolGuid, &interface);
        return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    }

    static constexpr EFI_GUID kMarkerGuid = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}};
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<dev::FolderVolume> volume_;
    std::unique_ptr<dev::FirmwareVolume> fv_;
    std::vector<std::uint8_t> loader_;
    int marker_ = 0;
    EFI_HANDLE parent_ = nullptr;
};

TEST_F(ImageLoaderTest, APeApplicationFromABufferRunsAndReturnsItsStatusAndExitData) {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, loader_.data(), loader_.size(), &image), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL* loaded = Loaded(image);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ImageCodeType, EfiLoaderCode);
    // The options tell the loader how to end: status= is a hexadecimal EFI status, here the error
    // bit 63 plus 3, which is EFI_UNSUPPORTED, and exit= is the text of the exit data.
    std::u16string options = u"status=8000000000000003 exit=Bye";
    loaded->LoadOptions = options.data();
    // The size counts bytes: 32 characters make 64, with no terminating null included. LoadOptions
    // points into the string, so options has to outlive the run.
    loaded->LoadOptionsSize = static_cast<UINT32>(options.size() * 2);
    UINTN exit_size = 0;
    CHAR16* exit_data = nullptr;
    EXPECT_EQ(bs()->StartImage(image, &exit_size, &exit_data), EFI_UNSUPPORTED);
    ASSERT_NE(exit_data, nullptr);
    EXPECT_EQ(std::u16string(exit_data), u"Bye");
    // Three characters and the terminating null, two bytes each, make 8.
    EXPECT_EQ(exit_size, 8u);
    // Exit data is pool memory that passes to the caller of StartImage.
    bs()->FreePool(exit_data);
    EXPECT_NE(ScreenText().find("Loader: started"), std::string::npos);
    EXPECT_NE(ScreenText().find("Loader: returning 0x8000000000000003"), std::string::npos);
    const auto stored = LoaderVariable(LOADER_OPTIONS_VARIABLE);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(stored->data()), stored->size() / 2), options);
    EXPECT_FALSE(core_->IsImageLoaded(image)); // an image that ends with an error is unloaded
}

TEST_F(ImageLoaderTest, ImagesAreReadByPathFromAVolumeAndLoadASecondOne) {
    // Both files hold the same loader image; the load options decide what a run does.
    volume_ =
        std::make_unique<dev::FolderVolume>(*core_,
                                            std::map<std::string, std::vector<std::uint8_t>>{
                                                {"EFI/BOOT/BOOTX64.EFI", loader_}, {"second.efi", loader_}},
                                            0);
    // With no source buffer, LoadImage has to find the file through this path: the volume's own
    // path followed by a file node.
    auto path = dev::Append(volume_->DevicePath(), {dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(bs()->LoadImage(TRUE, parent_, dev::AsPath(path), nullptr, 0, &image), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL* loaded = Loaded(image);
    // The full path is split on loading: the volume's part becomes DeviceHandle, and FilePath
    // keeps only the file node.
    EXPECT_EQ(loaded->DeviceHandle, volume_->Handle());
    EXPECT_EQ(std::memcmp(loaded->FilePath,
                          dev::Path({dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}).data(),
                          dev::Path({dev::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}).size()),
              0);
    std::u16string options = u"load=\\second.efi";
    loaded->LoadOptions = options.data();
    loaded->LoadOptionsSize = static_cast<UINT32>(options.size() * 2);
    EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    // The option named only a file, so the loader completed it with the path of the volume it came
    // from.
    EXPECT_EQ(LoaderVariable(LOADER_PATH_VARIABLE),
              dev::Append(volume_->DevicePath(), {dev::FilePathNode(u"\\second.efi")}));
    const auto child = LoaderVariable(LOADER_CHILD_VARIABLE);
    ASSERT_TRUE(child);
    // Eight zero bytes are EFI_SUCCESS as a 64-bit status.
    EXPECT_EQ(*child, std::vector<std::uint8_t>(8, 0));

    auto missing = dev::Append(volume_->DevicePath(), {dev::FilePathNode(u"\\none.efi")});
    EXPECT_EQ(bs()->LoadImage(TRUE, parent_, dev::AsPath(missing), nullptr, 0, &image), EFI_NOT_FOUND);
}

TEST_F(ImageLoaderTest, AFirmwareVolumeStubLoadsTheModuleItNames) {
    const std::string module = std::string(TEST_PROBE_MODULE_DIR) + "/TestProbeApp.so";
    EFI_HANDLE utilities = nullptr;
    core_->InstallProtocol(&utilities, gEfiDevicePathUtilitiesProtocolGuid,
                           simvm::devpath::DevicePathUtilities());
    // The file in this volume is a stub that carries the module's path on the host; loading and
    // starting the stub runs that module.
    fv_ = std::make_unique<dev::FirmwareVolume>(
        *core_, kVolumeGuid,
        std::vector<dev::FirmwareVolumeFile>{
            {kProbeFileGuid, EFI_FV_FILETYPE_APPLICATION, simvm::dxe::ModuleStubImage(module)}});
    auto path = fv_->FilePath(kProbeFileGuid);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(bs()->LoadImage(FALSE, parent_, dev::AsPath(path), nullptr, 0, &image), EFI_SUCCESS);
    EXPECT_EQ(Loaded(image)->DeviceHandle, fv_->Handle());
    ASSERT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    // The module ran: it reports its entry as a status code, named by the module's file.
    ASSERT_FALSE(core_->StatusCodes().empty());
    EXPECT_EQ(core_->StatusCodes().front().value, TEST_PROBE_APP_ENTRY_CODE);
    // The whole load may fetch the file from the volume just once.
    EXPECT_EQ(fv_->SectionReads(), 1u);
}

TEST_F(ImageLoaderTest, OtherMachinesBrokenImagesAndRefusedImages) {
    // Offset 60 of the DOS header holds the little-endian offset of the PE signature; its low two
    // bytes are enough for an offset below 64 KiB. From there the machine type is at +4 and the
    // magic of the optional header at +24.
    auto pe = static_cast<std::uint32_t>(loader_[60] | loader_[61] << 8);
    auto pe32 = loader_;
    pe32[pe + 24] = 0x0B; // PE32 magic: an image for 32-bit firmware
    pe32[pe + 25] = 0x01;
    auto past_end = loader_;
    // The signature offset becomes at least 0xFFFFF0, almost 16 MiB and beyond the end of the
    // file.
    past_end[60] = 0xF0;
    past_end[61] = 0xFF;
    past_end[62] = 0xFF;
    auto arm = loader_;
    // Machine type 0xAA64, ARM64, stored low byte first.
    arm[pe + 4] = 0x64;
    arm[pe + 5] = 0xAA;
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, pe32.data(), pe32.size(), &image), EFI_UNSUPPORTED);
    EXPECT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, past_end.data(), past_end.size(), &image),
              EFI_LOAD_ERROR);
    EXPECT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, arm.data(), arm.size(), &image), EFI_UNSUPPORTED);
    // None of the three refused loads gave out a handle.
    EXPECT_EQ(image, nullptr);

    // A boot-service driver loads and runs (the boot manager is the one that refuses to boot it).
    auto driver = ReadFile(VM_LOADER_DRIVER_IMAGE);
    ASSERT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, driver.data(), driver.size(), &image), EFI_SUCCESS);
    EXPECT_EQ(Loaded(image)->ImageCodeType, EfiBootServicesCode);
    EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_NE(ScreenText().find("Driver: started"), std::string::npos);

    // Refused for security: the image exists until the caller unloads it.
    core_->SetSecurityViolation([](const std::vector<std::uint8_t>&) { return true; });
    EXPECT_EQ(bs()->LoadImage(FALSE, parent_, nullptr, loader_.data(), loader_.size(), &image),
              EFI_SECURITY_VIOLATION);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(core_->IsImageLoaded(image));
    EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
    EXPECT_FALSE(core_->IsImageLoaded(image));
}

} // namespace
