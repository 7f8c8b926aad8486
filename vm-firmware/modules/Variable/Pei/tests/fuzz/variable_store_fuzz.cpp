// The variable store walk on flash contents: the input is the NV region (volume header, store, variables)
// with, in front, where an interrupted write's target lies in it and how long the spare copy is (the spare
// holds the same bytes). GetVariable looks up a few names and NextVariableName lists the store to its end.
//
// Input: UINT32 target offset, UINT32 spare length, then the NV region (at most 64 KiB).
#include "pei_core_harness.h"

#include "Guid/FtwLastWrite.h"
#include "Guid/NvFlashInfo.h"
#include "Ppi/ReadOnlyVariable2.h"

#include <cstring>

extern "C" EFI_STATUS EFIAPI EarlyVariableReaderEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                      IN CONST EFI_PEI_SERVICES** PeiServices);

namespace {

constexpr std::uint64_t kFlash = 0x20000000;
constexpr std::uint64_t kSpare = 0x20100000;
constexpr std::size_t kMaxRegion = 0x10000;
constexpr EFI_GUID kVendor = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static pei_harness::PeiCoreHarness harness;
    if (size < 8) {
        return 0;
    }
    std::uint32_t target = 0, spare_length = 0;
    std::memcpy(&target, data, 4);
    std::memcpy(&spare_length, data + 4, 4);
    const std::size_t region = std::min(size - 8, kMaxRegion);
    std::memset(simvm::GuestMemory::pointer(kFlash), 0xFF, kMaxRegion);
    std::memcpy(simvm::GuestMemory::pointer(kFlash), data + 8, region);
    std::memcpy(simvm::GuestMemory::pointer(kSpare), simvm::GuestMemory::pointer(kFlash), kMaxRegion);

    CONST EFI_PEI_SERVICES** services = harness.Start();
    const NvFlashInfo info{0, kFlash, region, kSpare, 0x10000, kSpare + 0x10000, 0x1000};
    harness.GuidHobAdd(gNvFlashInfoHobGuid, &info, sizeof(info));
    if (region != 0 && (target % (region + 1)) != 0) {
        const FtwLastWriteHob last{kFlash + target % (region + 1), kSpare, spare_length % (kMaxRegion + 1)};
        harness.GuidHobAdd(gFtwLastWriteGuid, &last, sizeof(last));
    }
    if (EarlyVariableReaderEntry(nullptr, services) != EFI_SUCCESS) {
        return 0;
    }
    EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi = nullptr;
    if ((*services)->LocatePpi(services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr,
                               reinterpret_cast<VOID**>(&ppi)) != EFI_SUCCESS) {
        return 0;
    }
    std::uint8_t buffer[64];
    for (const CHAR16* name : {u"Timeout", u"Lang", u"Boot0000", u"A"}) {
        UINTN data_size = sizeof(buffer);
        (void)ppi->GetVariable(ppi, name, &kVendor, nullptr, &data_size, buffer);
    }
    CHAR16 name[128] = {0};
    EFI_GUID guid{};
    for (int listed = 0; listed < 300; ++listed) {
        UINTN name_size = sizeof(name) - sizeof(CHAR16);
        if (ppi->NextVariableName(ppi, &name_size, name, &guid) != EFI_SUCCESS) {
            break;
        }
        UINTN data_size = sizeof(buffer);
        (void)ppi->GetVariable(ppi, name, &guid, nullptr, &data_size, buffer);
    }
    return 0;
}
