/*
 * Serialises the platform configuration into raw GUID HOB bytes and brings up the matching devices
 * for one boot. PlatformHobs appends each record through GuidHob to one byte vector and leaves the
 * end marker to its caller. The PlatformDevices constructor points CR3 at fresh identity page
 * tables, then creates the flash and the TPM only where the configuration names them. The
 * encryption mask used for the page tables is also handed to the TPM device.
 */
#include "platform_devices.h"

#include "identity_page_tables.h"
#include "machine.h"
#include "swtpm.h"

#include "Pi/PiHob.h"

#include <cstring>

namespace simvm::pei {

namespace {

constexpr GUID kFlashInfoGuid = {
    0x5D11C653, 0x8154, 0x4AC3, {0xA8, 0xC2, 0xFB, 0xA2, 0x89, 0x20, 0xFC, 0x90}};
constexpr GUID kSmramHobGuid = {0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};
constexpr std::uint64_t kSmramClosed = 0x2, kCacheable = 0x8;

void GuidHob(std::vector<std::uint8_t>& list, const GUID& name, const void* data, std::size_t size) {
    // A walker steps by HobLength, so it is rounded up to 8: one data byte gives 24 + 1 + 7 = 32,
    // and the resize leaves the padding zero.
    const std::size_t length = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~std::size_t{7};
    EFI_HOB_GUID_TYPE hob{};
    hob.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    hob.Header.HobLength = static_cast<UINT16>(length);
    hob.Name = name;
    const std::size_t at = list.size();
    list.resize(at + length, 0);
    std::memcpy(list.data() + at, &hob, sizeof(hob));
    if (size != 0) {
        std::memcpy(list.data() + at + sizeof(hob), data, size);
    }
}

bool GigabytePages() {
    return (machine().cpuid(0x80000001, 0).Edx & (1u << 26)) != 0;
}

} // namespace

std::vector<std::uint8_t> PlatformHobs(const PlatformConfig& config) {
    std::vector<std::uint8_t> list;
    if (config.flash && config.flash_info_hob) {
        const std::uint64_t base = config.flash_base;
        const std::uint64_t info[7] = {0, base, 0x40000, base + 0x42000, 0x42000, base + 0x41000, 0x1000};
        GuidHob(list, kFlashInfoGuid, info, sizeof(info));
    }
    // One TSEG region at the top of low RAM.
    std::uint8_t smram[8 + 32] = {};
    const std::uint32_t count = 1;
    const std::uint64_t size = std::uint64_t{config.tseg_mb} << 20;
    // With the defaults, 8 << 20 is 0x800000, so the region starts at 0x08000000 - 0x800000 =
    // 0x07800000, given as both physical and CPU address.
    const std::uint64_t region[4] = {config.low_memory_top - size, config.low_memory_top - size, size,
                                     kSmramClosed | kCacheable};
    std::memcpy(smram, &count, 4);
    std::memcpy(smram + 8, region, sizeof(region));
    GuidHob(list, kSmramHobGuid, smram, sizeof(smram));
    for (const GUID& trigger : config.trigger_hobs) {
        const std::uint8_t zero = 0;
        GuidHob(list, trigger, &zero, 1);
    }
    for (const auto& store : config.variable_hob_stores) {
        GUID signature{};
        // A store shorter than a GUID yields a name whose remaining bytes are zero.
        std::memcpy(&signature, store.data(), std::min(store.size(), sizeof(signature)));
        GuidHob(list, signature, store.data(), store.size());
    }
    return list;
}

PlatformDevices::PlatformDevices(const PlatformConfig& config, PciConfigSpace& pci)
    : cmos_(machine().ports()), smram_(pci) {
    cmos_.SetLowMemoryTop(config.low_memory_top);
    const std::uint64_t mask = machine().config().WorkAreaEncryptionMask;
    machine().registers().Cr3 = IdentityPageTablesBuild(kPageTablesBase, mask, GigabytePages());
    if (config.flash) {
        flash_ = std::make_unique<FlashDevice>(config.flash_base, *config.flash);
        // A failed flash does not stop construction, so the caller has to look at Error()
        // afterwards.
        if (!flash_->ok()) {
            error_ = flash_->error();
        }
    }
    if (config.tpm) {
        TpmBackend backend;
        if (config.swtpm_port != 0) {
            // The closure owns its client and moves into the device with it; with port 0 the
            // backend stays empty.
            backend = [client = SwtpmClient(config.swtpm_host, config.swtpm_port)](
                          const std::vector<std::uint8_t>& command) { return client.Execute(command); };
        }
        tpm_ =
            std::make_unique<TpmDevice>(machine().mmio(), *config.tpm, std::move(backend), config.tpm_faults);
        tpm_->SetEncryptionMask(mask);
    }
}

} // namespace simvm::pei
