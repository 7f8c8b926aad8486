// The trace memory controller (the named device "PMXDEVICEID_TMC"): two register blocks, the sink that
// writes trace into system memory and the on-chip trace buffer. Opening sets both up; the rest are the
// controls its users call.
#include "pmx_memregion.h"
#include "quarn_boot_state.h"
#include "xtrc_coresight.h"
#include "xtrc_devices.h"

namespace {

// Physical addresses of the two blocks (the image's region table maps them).
constexpr uint32_t TMC_BUFFER_PHYS = 0xFC322000u;
constexpr uint32_t TMC_SINK_PHYS = 0xFC323000u;

// The size, mode, AXI and buffer address offsets are applied to the sink, the formatter, capture
// and read offsets to the on-chip buffer.
constexpr uint32_t TMC_RAM_SIZE = 0x004;
constexpr uint32_t TMC_READ_DATA = 0x010;
constexpr uint32_t TMC_READ_POINTER = 0x014;
constexpr uint32_t TMC_CAPTURE = 0x020;
constexpr uint32_t TMC_MODE = 0x028;
constexpr uint32_t TMC_AXI_CONTROL = 0x110;
constexpr uint32_t TMC_BUFFER_ADDRESS = 0x118;
constexpr uint32_t TMC_FORMATTER = 0x304;

constexpr uint32_t MODE_CIRCULAR = 0;
constexpr uint32_t MODE_HARDWARE_FIFO = 2;
constexpr uint32_t AXI_BURST_MASK = 0xFu << 8;
constexpr uint32_t AXI_16_BEATS = 15u << 8;
constexpr uint32_t AXI_PROTECTION_MASK = 0xF;
constexpr uint32_t AXI_PROTECTION = 14;
constexpr uint32_t FORMATTER_SETUP = 0x433;
// Bits that Flush carries over from the formatter register. FORMATTER_SETUP lies wholly inside
// them, so flushing a register that holds 0x433 writes 0x433 | 0x40 = 0x473.
constexpr uint32_t FORMATTER_KEEP = 0x7773;
constexpr uint32_t FORMATTER_FLUSH = 1u << 6;

// The two mapped base addresses, sink and buffer, double as the open flag: a zero makes the
// controls return -1 instead of touching a register.
struct TmcState {
    uint32_t generation;
    PmxDeviceInstance instance;
    PmxMemRegion* sinkMapping;
    PmxMemRegion* bufferMapping;
    uint32_t sink;
    uint32_t buffer;
};
TmcState g_tmc;

TmcState& State() {
    return QuarnBoot_State(g_tmc);
}

// Also the undo path of Open, so it may run with one mapping made or none. It writes no register,
// so capture keeps the setting it had.
int Close(PmxDevice* /*device*/) {
    TmcState& s = State();
    (void)PMX_ObjectDestroy(s.sinkMapping);
    (void)PMX_ObjectDestroy(s.bufferMapping);
    s.sinkMapping = nullptr;
    s.bufferMapping = nullptr;
    s.sink = 0;
    s.buffer = 0;
    return 0;
}

int Open(PmxDevice* device) {
    TmcState& s = State();
    if (PMX_MemRegionMap(TMC_SINK_PHYS, &s.sinkMapping, &s.sink) != 0 ||
        PMX_MemRegionMap(TMC_BUFFER_PHYS, &s.bufferMapping, &s.buffer) != 0) {
        (void)Close(device);
        return -1;
    }
    // The sink stays in circular-buffer mode with 16-beat bursts.
    XtrcCs_Unlock(s.sink);
    hal_reg_write(s.sink + TMC_MODE, MODE_CIRCULAR);
    // Only the burst and protection fields are replaced: a register reading 0x1003 is masked to
    // 0x1000 and written back as 0x1000 | 0xF00 | 0xE = 0x1F0E.
    const uint32_t axi = hal_reg_read(s.sink + TMC_AXI_CONTROL) & ~(AXI_BURST_MASK | AXI_PROTECTION_MASK);
    hal_reg_write(s.sink + TMC_AXI_CONTROL, axi | AXI_16_BEATS | AXI_PROTECTION);
    XtrcCs_Lock(s.sink);
    XtrcCs_Unlock(s.buffer);
    hal_reg_write(s.buffer + TMC_FORMATTER, FORMATTER_SETUP);
    hal_reg_write(s.buffer + TMC_CAPTURE, 1);
    XtrcCs_Lock(s.buffer);
    return 0;
}

int SetBuffer(PmxDevice* /*device*/, uint32_t address, uint32_t words) {
    const uint32_t sink = State().sink;
    if (sink == 0) {
        return -1;
    }
    XtrcCs_Unlock(sink);
    hal_reg_write(sink + TMC_BUFFER_ADDRESS, address);
    hal_reg_write(sink + TMC_RAM_SIZE, words);
    XtrcCs_Lock(sink);
    return 0;
}

// Translates the callers' mode value into the register's encoding; a value that is neither of the
// two is refused before the hardware is touched.
int SetMode(PmxDevice* /*device*/, uint32_t mode) {
    const uint32_t sink = State().sink;
    if (sink == 0 || (mode != XTRC_TMC_CIRCULAR && mode != XTRC_TMC_HARDWARE_FIFO)) {
        return -1;
    }
    XtrcCs_Write(sink, TMC_MODE, mode == XTRC_TMC_CIRCULAR ? MODE_CIRCULAR : MODE_HARDWARE_FIFO);
    return 0;
}

int Flush(PmxDevice* /*device*/, uint32_t wait) {
    const uint32_t buffer = State().buffer;
    if (buffer == 0) {
        return -1;
    }
    XtrcCs_Unlock(buffer);
    const uint32_t formatter = hal_reg_read(buffer + TMC_FORMATTER) & FORMATTER_KEEP;
    hal_reg_write(buffer + TMC_FORMATTER, formatter | FORMATTER_FLUSH);
    XtrcCs_Lock(buffer);
    // With wait zero the flush is merely started. Otherwise this returns once the hardware has
    // cleared the flush bit; polling only reads, so the lock is already back in place.
    while (wait != 0 && (hal_reg_read(buffer + TMC_FORMATTER) & FORMATTER_FLUSH) != 0) {
        hal_relax();
    }
    return 0;
}

int ReadOut(PmxDevice* /*device*/, uint32_t position, uint32_t* words, uint32_t count) {
    const uint32_t buffer = State().buffer;
    if (buffer == 0 || (words == nullptr && count != 0)) {
        return -1;
    }
    // The position is written once; the data register then yields successive words because the
    // hardware advances the read pointer. A count of 0 just sets the pointer, which is why a null
    // destination is accepted with it.
    XtrcCs_Write(buffer, TMC_READ_POINTER, position);
    for (uint32_t i = 0; i < count; ++i) {
        words[i] = hal_reg_read(buffer + TMC_READ_DATA);
    }
    return 0;
}

// Stops capture but keeps the mapping, so ReadOut can still fetch what was recorded; Open turns
// capture on again.
int Disable(PmxDevice* /*device*/) {
    const uint32_t buffer = State().buffer;
    if (buffer == 0) {
        return -1;
    }
    XtrcCs_Write(buffer, TMC_CAPTURE, 0);
    return 0;
}

int GetInfo(PmxDevice* /*device*/, PmxDeviceInfo* info) {
    info->version = XTRC_DEVICE_VERSION;
    return 0;
}

int Detach(PmxDevice* device) {
    return PMX_DeviceFreeHandle(device);
}

// The initialisers are positional: the inner braces fill the common device table, and the five
// controls must stay in the order XtrcTmcOps declares them.
constexpr XtrcTmcOps kOps{
    {nullptr, Detach, Open, Close, nullptr, nullptr, GetInfo}, SetBuffer, SetMode, Flush, ReadOut, Disable};

int Attach(void* client, uint32_t id, PmxDevice** handle) {
    *handle = PMX_DeviceNewHandle(&kOps, &State().instance, client, id);
    return 0;
}

} // namespace

const PmxDriver g_XtrcTmcDriver = {Attach, 0, nullptr};
