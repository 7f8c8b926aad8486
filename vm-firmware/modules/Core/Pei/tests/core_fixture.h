// The PEI core's parts under test: the harness (a fresh machine, the IDT with its slot, temporary RAM and a
// CoreInstance as the first entry sets it up) for each test, and volumes that manifests describe.
#pragma once

#include "core_harness.h"

#include "manifest.h"
#include "volume_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core_test {

// A volume that a manifest describes, built for `base`.
inline std::vector<std::uint8_t> VolumeBytes(const std::string& manifest, std::uint64_t base = kVolumeBase,
                                             const std::string& name = "") {
    const fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "test.manifest", ".", {});
    return fvbuild::BuildVolume(parsed, name, base).bytes;
}

// In a death test StopAtAssertions ends the process at the first failed assertion
// (EXPECT_EXIT(..., testing::ExitedWithCode(kAssertionExit), "text")).
class CoreFixture : public ::testing::Test, public CoreHarness {
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }

    // Places the volume a manifest describes in guest memory and makes it the boot volume.
    VOID* BootVolume(const std::string& manifest, std::uint64_t base = kVolumeBase) {
        return BootVolumeBytes(VolumeBytes(manifest, base), base);
    }
    void StoredDecompressionInstall() { ASSERT_EQ(CoreHarness::StoredDecompressionInstall(), EFI_SUCCESS); }
};

// A PPI descriptor and its GUID that stay where they are for a test.
struct TestPpi {
    explicit TestPpi(UINT32 Id,
                     UINTN Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
        : Guid{Id, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, Descriptor{Flags, &Guid, &Interface} {}
    EFI_GUID Guid;
    UINT64 Interface = 0;
    EFI_PEI_PPI_DESCRIPTOR Descriptor;
};

} // namespace core_test
