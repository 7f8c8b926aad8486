// The STM configuration device (0x200014D): claims the System Trace Macrocell, sets it up when nobody has
// enabled it yet, and carries out its control commands.
#include "pmx_memregion.h"
#include "pmx_props.h"
#include "quarn_boot_state.h"
#include "xtrc_coresight.h"
#include "xtrc_devices.h"

namespace {

// STM registers (offsets in its 4 KB block).
constexpr uint32_t STM_PORT_ENABLE = 0xE00;
constexpr uint32_t STM_TRIGGER_CONTROL = 0xE70;
constexpr uint32_t STM_CONTROL = 0xE80;
constexpr uint32_t STM_TIMESTAMP_FREQUENCY = 0xE8C;
constexpr uint32_t STM_SYNC = 0xE90;
constexpr uint32_t STM_FEATURES = 0xEA0;

constexpr uint32_t CONTROL_ENABLE = 1u << 0;
constexpr uint32_t CONTROL_TIMESTAMPS = 1u << 1;
constexpr uint32_t CONTROL_SYNC = 1u << 2;
constexpr uint32_t CONTROL_COMPRESSION = 1u << 5;
constexpr uint32_t CONTROL_TRACE_ID_SHIFT = 16;
// Seven bits, 16 to 22 of the control register; SetUp clears them before it puts in the trace ID.
constexpr uint32_t CONTROL_TRACE_ID_MASK = 0x7Fu << CONTROL_TRACE_ID_SHIFT;
constexpr uint32_t TRACE_ID = 16;
constexpr uint32_t TRIGGER_KEEP = 0xF;
constexpr uint32_t TRIGGER_SET = 1u << 4;
constexpr uint32_t SYNC_MODE_SHIFT = 12;
constexpr uint32_t SYNC_VALUE_MASK = 0xFFF;
constexpr uint32_t SYNC_DEFAULT_PERIOD = 4095;
constexpr uint32_t FEATURE_SYNC = 1u << 24; // the hardware can switch synchronisation on and off
constexpr uint32_t MODE1_LOWEST = 12;
constexpr uint32_t MODE1_HIGHEST = 27;

struct StmState {
    uint32_t generation;
    PmxDeviceInstance instance;
    PmxMemRegion* block;
    // 0 while the device is closed; Control tests this before it touches a register.
    uint32_t base;
    uint32_t claimTag;
};
StmState g_stm;

StmState& State() {
    return QuarnBoot_State(g_stm);
}

// Sets the tag and then reads all claims back. Only a value equal to the tag means that nobody
// else holds one. With tag 1, reading 3 shows that tag 2 is held as well, so the own tag is
// withdrawn and the attempt repeated, without a limit. The registers must be unlocked by the
// caller.
void Claim(uint32_t base, uint32_t tag) {
    for (;;) {
        hal_reg_write(base + XTRC_CS_CLAIM_SET, tag);
        if (hal_reg_read(base + XTRC_CS_CLAIM_CLEAR) == tag) {
            return;
        }
        hal_reg_write(base + XTRC_CS_CLAIM_CLEAR, tag);
        hal_relax();
    }
}

void SetUp(uint32_t base) {
    hal_reg_write(base + STM_PORT_ENABLE, 0xFFFFFFFFu);
    // The remaining control bits keep the values they had; only the timestamp bit and the trace ID
    // field are changed before the enable.
    uint32_t control = hal_reg_read(base + STM_CONTROL) | CONTROL_TIMESTAMPS;
    control = (control & ~CONTROL_TRACE_ID_MASK) | (TRACE_ID << CONTROL_TRACE_ID_SHIFT);
    hal_reg_write(base + STM_CONTROL, control);
    hal_reg_write(base + STM_TRIGGER_CONTROL,
                  (hal_reg_read(base + STM_TRIGGER_CONTROL) & TRIGGER_KEEP) | TRIGGER_SET);
    // Mode 0 with the longest period that fits: 4095 * 4 is 0x3FFC, and the mask leaves 0xFFC.
    hal_reg_write(base + STM_SYNC, (0u << SYNC_MODE_SHIFT) | ((SYNC_DEFAULT_PERIOD * 4) & SYNC_VALUE_MASK));
    // The enable bit is written last, so tracing starts with the ports, trace ID, trigger and sync
    // period already in place.
    hal_reg_write(base + STM_CONTROL, control | CONTROL_ENABLE);
}

int Open(PmxDevice* /*device*/) {
    StmState& s = State();
    PmxPropHandle props{};
    uint32_t phys = 0;
    // The mapping comes last in this chain of tests, so a missing property fails before anything
    // is mapped.
    if (PMX_PropDirForId(XTRC_DEVICE_STM, &props) != 0 ||
        !PMX_GetUint32Property(props, "stm_claim_tag", &s.claimTag) ||
        !PMX_GetUint32Property(props, "stm_phys_addr", &phys) ||
        PMX_MemRegionMap(phys, &s.block, &s.base) != 0) {
        return -1;
    }
    XtrcCs_Unlock(s.base);
    Claim(s.base, s.claimTag);
    // An STM that is already enabled keeps its configuration. The test is made while holding the
    // claim, so that others who honour the claim tags can't set it up at the same time.
    if ((hal_reg_read(s.base + STM_CONTROL) & CONTROL_ENABLE) == 0) {
        SetUp(s.base);
    }
    // The claim is held only for the setup. It has to be given up before the lock, because the
    // claim register takes writes only while unlocked.
    hal_reg_write(s.base + XTRC_CS_CLAIM_CLEAR, s.claimTag);
    XtrcCs_Lock(s.base);
    return 0;
}

// Drops only the mapping; no STM register is written, so the hardware goes on as configured.
int Close(PmxDevice* /*device*/) {
    StmState& s = State();
    (void)PMX_ObjectDestroy(s.block);
    s.block = nullptr;
    s.base = 0;
    return 0;
}

int GetInfo(PmxDevice* /*device*/, PmxDeviceInfo* info) {
    info->version = XTRC_DEVICE_VERSION;
    return 0;
}

void SetControlBit(uint32_t base, uint32_t bit, uint32_t on) {
    XtrcCs_Update(base, STM_CONTROL, bit, on != 0 ? bit : 0);
}

int Control(PmxDevice* /*device*/, uint32_t command, uint32_t value, uint32_t* result) {
    const uint32_t base = State().base;
    if (base == 0) {
        return -1;
    }
    switch (command) {
    case XTRC_STM_ENABLE_PORTS:
        XtrcCs_Write(base, STM_PORT_ENABLE, value != 0 ? 0xFFFFFFFFu : 0);
        return 0;
    case XTRC_STM_COMPRESSION:
        SetControlBit(base, CONTROL_COMPRESSION, value);
        return 0;
    case XTRC_STM_TIMESTAMPS:
        SetControlBit(base, CONTROL_TIMESTAMPS, value);
        return 0;
    case XTRC_STM_SET_FREQUENCY:
        XtrcCs_Write(base, STM_TIMESTAMP_FREQUENCY, value);
        return 0;
    case XTRC_STM_GET_FREQUENCY:
        if (result != nullptr) {
            *result = XtrcCs_Read(base, STM_TIMESTAMP_FREQUENCY);
        }
        return 0;
    case XTRC_STM_SYNC:
        // Without this feature bit the command is refused and the control register stays
        // untouched.
        if ((XtrcCs_Read(base, STM_FEATURES) & FEATURE_SYNC) == 0) {
            return -1;
        }
        SetControlBit(base, CONTROL_SYNC, value);
        return 0;
    case XTRC_STM_SYNC_PERIOD_MODE0:
    case XTRC_STM_SYNC_PERIOD_MODE1: {
        const uint32_t mode = command == XTRC_STM_SYNC_PERIOD_MODE1 ? 1 : 0;
        if (mode == 1) {
            // Mode 1 periods are clamped to 12-27 rather than refused: 30 becomes 27, and the
            // register gets 0x1000 | 108 = 0x106C. Mode 0 values are not clamped, only cut by the
            // mask.
            value = value < MODE1_LOWEST ? MODE1_LOWEST : value > MODE1_HIGHEST ? MODE1_HIGHEST : value;
        }
        XtrcCs_Write(base, STM_SYNC, (mode << SYNC_MODE_SHIFT) | ((value * 4) & SYNC_VALUE_MASK));
        return 0;
    }
    default:
        return -1;
    }
}

// Declared ahead because kOps takes its address before the definition below.
int Detach(PmxDevice* device);

constexpr XtrcStmOps kOps{{nullptr, Detach, Open, Close, nullptr, nullptr, GetInfo}, Control};

int Detach(PmxDevice* device) {
    return PMX_DeviceFreeHandle(device);
}

int Attach(void* client, uint32_t id, PmxDevice** handle) {
    *handle = PMX_DeviceNewHandle(&kOps, &State().instance, client, id);
    return 0;
}

constexpr uint32_t kIds[] = {XTRC_DEVICE_STM};

} // namespace

const PmxDriver g_XtrcStmDriver = {Attach, 1, kIds};
