// The trace funnels (device 0x200014F): the funnels merge trace sources on their way to the trace memory
// controller. Opening enables the STM's chain of funnel ports; the other chains are controls.
#include <cstring>

#include "pmx_memregion.h"
#include "pmx_props.h"
#include "quarn_boot_state.h"
#include "xtrc_coresight.h"
#include "xtrc_devices.h"

namespace {

constexpr uint32_t FUNNEL_CONTROL = 0x000;  // bits 0-7: port enables
constexpr uint32_t FUNNEL_PRIORITY = 0x004; // 3 bits per port
constexpr uint32_t FUNNEL_PORTS = 8;
constexpr uint32_t MAX_FUNNELS = 8;
constexpr uint32_t ALL_CLAIMS = 15;
// The tag bit that SetPort waits for, drops and takes back. When Open sets the funnels up itself,
// it leaves only this tag set.
constexpr uint32_t CLAIM_OWNED = 1;
constexpr uint32_t PRIORITY_BITS = 3;

struct FunnelState {
    uint32_t generation;
    PmxDeviceInstance instance;
    // Entries below count are mapped and have a usable base. Open raises it one funnel at a time
    // and Close puts it back to 0, which makes Valid refuse every link.
    uint32_t count;
    PmxMemRegion* mappings[MAX_FUNNELS];
    uint32_t bases[MAX_FUNNELS];
};
FunnelState g_funnels;

FunnelState& State() {
    return QuarnBoot_State(g_funnels);
}

struct Link {
    uint32_t funnel;
    uint32_t port;
};

// The chain named by a structure property: its links, or -1 when the property is missing.
int Chain(const char* name, Link* links, uint32_t capacity) {
    PmxPropHandle props{};
    PmxPropValue value{};
    if (PMX_PropDirForId(XTRC_DEVICE_FUNNELS, &props) != 0 || PMX_GetProperty(&props, name, 0, &value) != 0 ||
        value.type != PMX_PROP_STRUCT || value.pointer == nullptr) {
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(value.pointer);
    int count = 0;
    // A pair is read only when both its bytes are there, so an odd last byte is ignored, and pairs
    // beyond capacity are dropped. The bytes 0, 3, 1, 7, 0xFF, 0 give two links: funnel 0 port 3
    // and funnel 1 port 7.
    for (uint32_t i = 0; i + 1 < value.length && static_cast<uint32_t>(count) < capacity; i += 2) {
        if (bytes[i] == XTRC_CHAIN_END) {
            break;
        }
        links[count++] = Link{bytes[i], bytes[i + 1]};
    }
    return count;
}

// Has to hold before bases is indexed or a port bit is shifted: a chain's bytes can hold larger
// numbers than there are mapped funnels or ports.
bool Valid(const FunnelState& s, const Link& link) {
    return link.funnel < s.count && link.port < FUNNEL_PORTS;
}

bool PortEnabled(const FunnelState& s, const Link& link) {
    return (hal_reg_read(s.bases[link.funnel] + FUNNEL_CONTROL) & (1u << link.port)) != 0;
}

// Changes one port under the funnel's claim: wait until the funnel is claimed, give the claim up while the
// port changes, and take it again.
void SetPort(const FunnelState& s, const Link& link, bool on) {
    const uint32_t base = s.bases[link.funnel];
    // This wait has no time limit, so the claim must already be set on the funnel; Open does that
    // before it enables the STM chain.
    while ((hal_reg_read(base + XTRC_CS_CLAIM_CLEAR) & CLAIM_OWNED) == 0) {
        hal_relax();
    }
    XtrcCs_Unlock(base);
    // The claim registers also take writes only while unlocked, so the claim is taken back before
    // the lock below. While the tag is clear, another SetPort call on this funnel stays in the
    // loop above.
    hal_reg_write(base + XTRC_CS_CLAIM_CLEAR, CLAIM_OWNED);
    const uint32_t control = hal_reg_read(base + FUNNEL_CONTROL);
    const uint32_t bit = 1u << link.port;
    hal_reg_write(base + FUNNEL_CONTROL, on ? control | bit : control & ~bit);
    hal_reg_write(base + XTRC_CS_CLAIM_SET, CLAIM_OWNED);
    XtrcCs_Lock(base);
}

// The chain's links when every one names a port of a mapped funnel, else -1.
int ValidChain(const FunnelState& s, const char* name, Link* links) {
    // All links are checked before the caller touches a register, so a chain with one bad link is
    // refused whole rather than switched half way. A missing property gives -1, which skips the
    // loop and is passed on.
    const int count = Chain(name, links, FUNNEL_PORTS);
    for (int i = 0; i < count; ++i) {
        if (!Valid(s, links[i])) {
            return -1;
        }
    }
    return count;
}

int EnableChain(PmxDevice* /*device*/, const char* name, uint32_t on) {
    const FunnelState& s = State();
    Link links[FUNNEL_PORTS];
    const int count = ValidChain(s, name, links);
    for (int i = 0; i < count; ++i) {
        SetPort(s, links[i], on != 0);
    }
    return count < 0 ? -1 : 0;
}

int ChainEnabled(PmxDevice* /*device*/, const char* name) {
    const FunnelState& s = State();
    Link links[FUNNEL_PORTS];
    // Unlike EnableChain, this reports a link to an unmapped funnel as not enabled (0) and keeps
    // -1 for a missing property. A chain with no links gives 1.
    const int count = Chain(name, links, FUNNEL_PORTS);
    if (count < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (!Valid(s, links[i]) || !PortEnabled(s, links[i])) {
            return 0;
        }
    }
    return 1;
}

int SetPriority(PmxDevice* /*device*/, uint32_t funnel, uint32_t port, uint32_t priority) {
    const FunnelState& s = State();
    if (!Valid(s, Link{funnel, port})) {
        return -1;
    }
    // Port 2 has its field in bits 6-8: the shift is 6, the mask 0x1C0, and priority 5 is written
    // as 0x140. XtrcCs_Update masks the value, so priority bits above the low three can't reach
    // the next port's field.
    const uint32_t shift = port * PRIORITY_BITS;
    XtrcCs_Update(s.bases[funnel], FUNNEL_PRIORITY, 7u << shift, priority << shift);
    return 0;
}

int Close(PmxDevice* /*device*/) {
    FunnelState& s = State();
    for (uint32_t f = 0; f < s.count; ++f) {
        (void)PMX_ObjectDestroy(s.mappings[f]);
        s.mappings[f] = nullptr;
        s.bases[f] = 0;
    }
    s.count = 0;
    return 0;
}

int Open(PmxDevice* device) {
    FunnelState& s = State();
    PmxPropHandle props{};
    PmxPropValue addresses{};
    uint32_t count = 0;
    if (PMX_PropDirForId(XTRC_DEVICE_FUNNELS, &props) != 0 ||
        !PMX_GetUint32Property(props, "num_tfunnels", &count) || count == 0 || count > MAX_FUNNELS ||
        PMX_GetProperty(&props, "tfunnel_phys_addrs", 0, &addresses) != 0 ||
        addresses.type != PMX_PROP_STRUCT || addresses.length < count + 1) {
        return -1;
    }
    // The array's words: its length, then the addresses.
    const auto* words = static_cast<const uint8_t*>(addresses.pointer);
    for (uint32_t f = 0; f < count; ++f) {
        uint32_t phys = 0;
        std::memcpy(&phys, words + 4 * (f + 1), sizeof(phys));
        if (PMX_MemRegionMap(phys, &s.mappings[f], &s.bases[f]) != 0) {
            (void)Close(device);
            return -1;
        }
        // Raised only once the mapping has succeeded, so that Close, called on a later failure,
        // destroys just the funnels mapped so far.
        s.count = f + 1;
    }
    // If the STM chain is already on, the claims and ports stay as they were found.
    if (ChainEnabled(device, XTRC_CHAIN_STM) == 1) {
        return 0;
    }
    for (uint32_t f = 0; f < s.count; ++f) {
        XtrcCs_Unlock(s.bases[f]);
        // Clears all four tags, then sets the one SetPort looks for. This must come before
        // EnableChain, which would otherwise wait forever on a funnel without that tag.
        hal_reg_write(s.bases[f] + XTRC_CS_CLAIM_CLEAR, ALL_CLAIMS);
        hal_reg_write(s.bases[f] + XTRC_CS_CLAIM_SET, CLAIM_OWNED);
        XtrcCs_Lock(s.bases[f]);
    }
    return EnableChain(device, XTRC_CHAIN_STM, 1);
}

int GetInfo(PmxDevice* /*device*/, PmxDeviceInfo* info) {
    info->version = XTRC_DEVICE_VERSION;
    return 0;
}

int Detach(PmxDevice* device) {
    return PMX_DeviceFreeHandle(device);
}

constexpr XtrcFunnelOps kOps{
    {nullptr, Detach, Open, Close, nullptr, nullptr, GetInfo}, EnableChain, SetPriority, ChainEnabled};

int Attach(void* client, uint32_t id, PmxDevice** handle) {
    *handle = PMX_DeviceNewHandle(&kOps, &State().instance, client, id);
    return 0;
}

constexpr uint32_t kIds[] = {XTRC_DEVICE_FUNNELS};

} // namespace

const PmxDriver g_XtrcFunnelDriver = {Attach, 1, kIds};
