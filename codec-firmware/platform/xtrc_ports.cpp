// The stimulus-port device (0x200014E): hands out the STM's stimulus ports of this processor. Ports go
// out in groups of 16, one 4 KB page of stimulus space each, mapped on first use and unmapped when the
// last port of the group comes back.
#include "pmx_memregion.h"
#include "pmx_props.h"
#include "quarn_boot_state.h"
#include "quarn_mem.h"
#include "xtrc_devices.h"

namespace {

constexpr uint32_t PORT_BYTES = 256;
constexpr uint32_t GROUP_PORTS = 16;
// 256 * 16 = 4096 bytes, the page size that MapGroup steps by and Release uses to find an
// address's group.
constexpr uint32_t GROUP_BYTES = PORT_BYTES * GROUP_PORTS;

struct Group {
    PmxMemRegion* mapping;
    uint32_t address;
    // Ports of this group now handed out, matching its cleared bits in freeBits; the mapping is
    // kept while this is above 0.
    uint32_t used;
};

struct PortState {
    uint32_t generation;
    PmxDeviceInstance instance;
    uint32_t spaceBase; // physical address of the first port's page
    uint32_t basePort;
    uint32_t ports; // rounded up to whole groups
    uint32_t dmaBasePort;
    uint32_t dmaPorts;
    uint32_t* freeBits; // bit set: the port is free
    Group* groups;
};
PortState g_ports;

PortState& State() {
    return QuarnBoot_State(g_ports);
}

int Open(PmxDevice* /*device*/) {
    PortState& s = State();
    PmxPropHandle props{};
    if (PMX_PropDirForId(XTRC_DEVICE_PORTS, &props) != 0 ||
        !PMX_GetUint32Property(props, "stm_sp_base_addr", &s.spaceBase) ||
        !PMX_GetUint32Property(props, "stm_base_port", &s.basePort) ||
        !PMX_GetUint32Property(props, "stm_num_ports", &s.ports) || s.ports == 0 || s.ports > 0x10000) {
        return -1;
    }
    (void)PMX_GetUint32Property(props, "stm_base_port_dma", &s.dmaBasePort);
    (void)PMX_GetUint32Property(props, "stm_num_ports_dma", &s.dmaPorts);
    // Rounding up keeps every group complete, so the port count divides evenly by 16 here, in
    // Close and in Release. For example, 40 ports become 48, which need two bitmap words and three
    // groups.
    s.ports = (s.ports + GROUP_PORTS - 1) / GROUP_PORTS * GROUP_PORTS;
    const uint32_t words = (s.ports + 31) / 32;
    s.freeBits = static_cast<uint32_t*>(QuarnMem_Alloc(words * 4));
    // Bits beyond the last port are set too, but Allocate stops at s.ports and never reaches them.
    for (uint32_t i = 0; i < words; ++i) {
        s.freeBits[i] = 0xFFFFFFFFu;
    }
    const uint32_t groups = s.ports / GROUP_PORTS;
    s.groups = static_cast<Group*>(QuarnMem_Alloc(groups * sizeof(Group)));
    for (uint32_t g = 0; g < groups; ++g) {
        s.groups[g] = Group{};
    }
    return 0;
}

int Close(PmxDevice* /*device*/) {
    PortState& s = State();
    for (uint32_t g = 0; s.groups != nullptr && g < s.ports / GROUP_PORTS; ++g) {
        (void)PMX_ObjectDestroy(s.groups[g].mapping);
    }
    QuarnMem_Free(s.groups);
    QuarnMem_Free(s.freeBits);
    // The null pointers mark the device as closed: Allocate and Release test freeBits and return
    // -1, and a second Close skips the loop over the groups.
    s.groups = nullptr;
    s.freeBits = nullptr;
    return 0;
}

int GetInfo(PmxDevice* /*device*/, PmxDeviceInfo* info) {
    info->version = XTRC_DEVICE_VERSION;
    return 0;
}

// The group's pages lie in the stimulus space region, one after the other.
bool MapGroup(const PortState& s, uint32_t g, Group& group) {
    uint32_t window = 0;
    // Each group has a mapping of its own, so it can be destroyed without touching the others. All
    // of them start at the base of the stimulus space, and the group's page is found by offset:
    // group 3 begins at window + 0x3000.
    if (PMX_MemRegionMap(s.spaceBase, &group.mapping, &window) != 0) {
        return false;
    }
    group.address = window + g * GROUP_BYTES;
    return true;
}

int Allocate(PmxDevice* /*device*/, uint32_t* address, uint32_t* port) {
    PortState& s = State();
    if (s.freeBits == nullptr || address == nullptr || port == nullptr) {
        return -1;
    }
    // The lowest free port wins. Index 37 is bit 5 of word 1 and port 5 of group 2, so its address
    // is the group's address + 0x500 and its STM number basePort + 37.
    for (uint32_t index = 0; index < s.ports; ++index) {
        const uint32_t bit = 1u << (index % 32);
        if ((s.freeBits[index / 32] & bit) == 0) {
            continue;
        }
        Group& group = s.groups[index / GROUP_PORTS];
        if (group.mapping == nullptr && !MapGroup(s, index / GROUP_PORTS, group)) {
            return -1;
        }
        // The port is marked as taken only after its group is mapped, so a failed mapping leaves
        // both the bitmap and the group's count unchanged.
        s.freeBits[index / 32] &= ~bit;
        group.used++;
        *address = group.address + (index % GROUP_PORTS) * PORT_BYTES;
        *port = s.basePort + index;
        return 0;
    }
    return -1;
}

int Release(PmxDevice* /*device*/, uint32_t address) {
    PortState& s = State();
    if (s.freeBits == nullptr) {
        return -1;
    }
    for (uint32_t g = 0; g < s.ports / GROUP_PORTS; ++g) {
        Group& group = s.groups[g];
        if (group.mapping == nullptr || address < group.address || address >= group.address + GROUP_BYTES) {
            continue;
        }
        // Reverses Allocate's arithmetic: offset 0x500 in group 2 gives 2 * 16 + 5 = 37. The
        // division lets any address within a port's 256 bytes name that port.
        const uint32_t index = g * GROUP_PORTS + (address - group.address) / PORT_BYTES;
        const uint32_t bit = 1u << (index % 32);
        // Testing the bit before the count is lowered makes a second release of the same port
        // fail, so used can't drop below zero.
        if ((s.freeBits[index / 32] & bit) != 0) {
            return -1; // not handed out
        }
        s.freeBits[index / 32] |= bit;
        if (--group.used == 0) {
            (void)PMX_ObjectDestroy(group.mapping);
            // Clearing the entry makes the next Allocate in this group map it again. Addresses
            // handed out from the old mapping must no longer be used.
            group = Group{};
        }
        return 0;
    }
    return -1;
}

int Detach(PmxDevice* device) {
    return PMX_DeviceFreeHandle(device);
}

constexpr XtrcPortOps kOps{{nullptr, Detach, Open, Close, nullptr, nullptr, GetInfo}, Allocate, Release};

int Attach(void* client, uint32_t id, PmxDevice** handle) {
    *handle = PMX_DeviceNewHandle(&kOps, &State().instance, client, id);
    return 0;
}

constexpr uint32_t kIds[] = {XTRC_DEVICE_PORTS};

} // namespace

const PmxDriver g_XtrcPortDriver = {Attach, 1, kIds};
