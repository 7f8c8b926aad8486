// A dependency expression as a PEIM's dependency section holds it, evaluated with two of the GUIDs it may
// push installed as PPIs.
#include "core_harness.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static core_test::CoreHarness core;
    static EFI_GUID Installed[2] = {{0xA1000000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}},
                                    {0xA1000000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}}};
    static UINT64 Interface = 0;
    static EFI_PEI_PPI_DESCRIPTOR List[2] = {
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &Installed[0], &Interface},
        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Installed[1], &Interface}};
    core.Start();
    core.Table().InstallPpi(core.Services(), List);
    const std::vector<std::uint8_t> expression(data, data + size);
    DepexEvaluate(&core.instance_, expression.data(), expression.size());
    core.Stop();
    return 0;
}
