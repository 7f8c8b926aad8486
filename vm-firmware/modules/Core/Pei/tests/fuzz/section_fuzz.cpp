// The sections of one file's data, searched by type and instance as the core's section search does it,
// through compression (stored) and GUID-defined encapsulations and the decoded-section cache, in an FFS2
// and an FFS3 volume.
#include "core_harness.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const EFI_SECTION_TYPE kTypes[] = {EFI_SECTION_PE32,
                                              EFI_SECTION_TE,
                                              EFI_SECTION_RAW,
                                              EFI_SECTION_PEI_DEPEX,
                                              EFI_SECTION_USER_INTERFACE,
                                              EFI_SECTION_FIRMWARE_VOLUME_IMAGE,
                                              EFI_SECTION_COMPRESSION};
    static core_test::CoreHarness core;
    core.Start();
    core.StoredDecompressionInstall();
    // A copy of its own, so that a read past the end is one past this buffer.
    const std::vector<std::uint8_t> sections(data, data + size);
    for (const BOOLEAN Ffs3 : {FALSE, TRUE}) {
        for (const EFI_SECTION_TYPE Type : kTypes) {
            for (UINTN Instance = 1; Instance <= 3; ++Instance) {
                UINTN Counter = Instance;
                VOID* Found = nullptr;
                UINT32 Authentication = 0;
                SectionSearch(&core.instance_, Type, &Counter, sections.data(), sections.size(), &Found,
                              &Authentication, Ffs3, 0);
            }
        }
    }
    core.Stop();
    return 0;
}
