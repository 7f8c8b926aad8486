// The image's device configuration: the driver table, the property blob with its structure table, the
// two named-device directories and the memory-region table. The users are the trace port's drivers.
#include "pmx_blob_builder.h"
#include "pmx_device.h"
#include "pmx_driver_table.h"
#include "pmx_memregion.h"
#include "pmx_props.h"
#include "xtrc_devices.h"

namespace {

constexpr uint32_t kPlatformVersion = 1;

// Port chains of the funnels: {funnel, port} pairs. The STM enters funnel 0 at port 7; funnels 0 and 1
// merge into funnel 2 (ports 0 and 1), which feeds the trace memory controller.
constexpr uint8_t kPortStm[4] = {0, 7, 2, 0};
constexpr uint8_t kPortPeripheralNoc[4] = {1, 0, 2, 1};
constexpr uint8_t kPortBimc[4] = {1, 1, 2, 1};
constexpr uint8_t kPortSystemNoc[4] = {0, 0, 2, 0};

const PmxStructPointer kStructures[] = {
    {4, kPortStm},
    {4, kPortPeripheralNoc},
    {4, kPortBimc},
    {4, kPortSystemNoc},
};

constexpr uint32_t kDevices = 3;

struct ImageBlob {
    PmxBlobBuilder<512> builder;
    uint32_t tmcProperties;
};

constexpr ImageBlob BuildImageBlob() {
    ImageBlob image{};
    PmxBlobBuilder<512>& b = image.builder;
    b.BeginHeader(kDevices);
    b.BeginNames();
    const uint32_t spBase = b.PutName("stm_sp_base_addr");
    const uint32_t basePort = b.PutName("stm_base_port");
    const uint32_t numPorts = b.PutName("stm_num_ports");
    const uint32_t claimTag = b.PutName("stm_claim_tag");
    const uint32_t physAddr = b.PutName("stm_phys_addr");
    const uint32_t numFunnels = b.PutName("num_tfunnels");
    const uint32_t funnelAddrs = b.PutName("tfunnel_phys_addrs");
    const uint32_t chainNames[4] = {b.PutName(XTRC_CHAIN_STM), b.PutName(XTRC_CHAIN_PERIPHERAL_NOC),
                                    b.PutName(XTRC_CHAIN_BIMC), b.PutName(XTRC_CHAIN_SYSTEM_NOC)};
    b.BeginArrays();
    const uint32_t funnelArray = b.PutArray(std::array<uint32_t, 3>{0xFC319000u, 0xFC31A000u, 0xFC31B000u});

    b.SetDevice(0, XTRC_DEVICE_PORTS, b.size);
    b.PutRecord(PMX_PROP_UINT32, spBase, 0x8000000u);
    b.PutRecord(PMX_PROP_UINT32, basePort, 6144);
    b.PutRecord(PMX_PROP_UINT32, numPorts, 1024);
    b.EndList();

    b.SetDevice(1, XTRC_DEVICE_STM, b.size);
    b.PutRecord(PMX_PROP_UINT32, claimTag, 1);
    b.PutRecord(PMX_PROP_UINT32, physAddr, 0x3002000u);
    b.EndList();

    b.SetDevice(2, XTRC_DEVICE_FUNNELS, b.size);
    b.PutRecord(PMX_PROP_UINT32, numFunnels, 3);
    b.PutRecord(PMX_PROP_UINT32_ARRAY, funnelAddrs, funnelArray);
    for (uint32_t entry = 0; entry < 4; ++entry) {
        b.PutRecord(PMX_PROP_STRUCT, chainNames[entry], entry);
    }
    b.EndList();

    image.tmcProperties = b.EndList(); // the trace memory controller's list is empty
    b.Finish();
    return image;
}

constexpr ImageBlob kImageBlob = BuildImageBlob();
static_assert(kImageBlob.builder.size <= 512);

constexpr const char* kTmcName = XTRC_DEVICE_TMC;

const PmxNamedDevice kAttachDevices[] = {
    {kTmcName, PMX_Djb2(kTmcName), 0, &g_XtrcTmcDriver, 0, nullptr},
};
const PmxNamedDevice kPropertyDevices[] = {
    {kTmcName, PMX_Djb2(kTmcName), kImageBlob.tmcProperties, nullptr, 0, nullptr},
};

const PmxDeviceDirectory kAttachDirectory = {nullptr, nullptr, 1, kAttachDevices};
const PmxDeviceDirectory kPropertyDirectory = {kImageBlob.builder.bytes.data(), kStructures, 1,
                                               kPropertyDevices};

const PmxDriver* const kDrivers[] = {&g_XtrcPortDriver, &g_XtrcStmDriver, &g_XtrcFunnelDriver,
                                     &g_XtrcTmcDriver};

// Where the processor reaches each region: the trace components' register blocks and the stimulus
// space of this processor's ports.
const PmxMemRegionDescriptor kRegions[] = {
    {0xE0200000u, 0x3002000u, 0x1000, 0},  // STM
    {0xE0201000u, 0xFC319000u, 0x1000, 0}, // funnel 0
    {0xE0202000u, 0xFC31A000u, 0x1000, 0}, // funnel 1
    {0xE0203000u, 0xFC31B000u, 0x1000, 0}, // funnel 2
    {0xE0204000u, 0xFC322000u, 0x1000, 0}, // trace memory controller: on-chip buffer
    {0xE0205000u, 0xFC323000u, 0x1000, 0}, // trace memory controller: system-memory sink
    {0xF0000000u, 0x8000000u, 0x40000, 0}, // stimulus space: 1024 ports of 256 bytes
};

} // namespace

const PmxDriverTable g_PmxDriverTable = {4, kDrivers};
const PmxMemRegionTable g_PmxMemRegionTable = {sizeof(kRegions) / sizeof(kRegions[0]), kRegions};

const PmxDeviceDirectory& PMX_AttachDirectory() {
    return kAttachDirectory;
}
const PmxDeviceDirectory& PMX_PropertyDirectory() {
    return kPropertyDirectory;
}
uint32_t PMX_PlatformVersion() {
    return kPlatformVersion;
}
