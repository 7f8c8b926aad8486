// The trace port's devices as the driver layer offers them: the STM configuration, the stimulus ports,
// the trace funnels and the trace memory controller, each with the operations its driver adds behind the
// common slots of PmxDeviceOps.
#pragma once

#include <cstdint>

#include "pmx_device.h"

inline constexpr uint32_t XTRC_DEVICE_STM = 0x200014Du;
inline constexpr uint32_t XTRC_DEVICE_PORTS = 0x200014Eu;
inline constexpr uint32_t XTRC_DEVICE_FUNNELS = 0x200014Fu;
inline constexpr const char* XTRC_DEVICE_TMC = "PMXDEVICEID_TMC";
inline constexpr uint32_t XTRC_DEVICE_VERSION = 0x10001;

// STM control commands (value: on/off, a frequency or a period).
inline constexpr uint32_t XTRC_STM_ENABLE_PORTS = 0;
inline constexpr uint32_t XTRC_STM_COMPRESSION = 3;
inline constexpr uint32_t XTRC_STM_TIMESTAMPS = 4;
inline constexpr uint32_t XTRC_STM_SET_FREQUENCY = 5;
inline constexpr uint32_t XTRC_STM_GET_FREQUENCY = 6;
inline constexpr uint32_t XTRC_STM_SYNC = 7;
inline constexpr uint32_t XTRC_STM_SYNC_PERIOD_MODE0 = 8;
inline constexpr uint32_t XTRC_STM_SYNC_PERIOD_MODE1 = 9;

// Port chains of the funnels (structure properties of the funnel device).
inline constexpr const char* XTRC_CHAIN_STM = "port_stm";
inline constexpr const char* XTRC_CHAIN_PERIPHERAL_NOC = "port_peripheral_noc";
inline constexpr const char* XTRC_CHAIN_BIMC = "port_bimc";
inline constexpr const char* XTRC_CHAIN_SYSTEM_NOC = "port_system_noc";
// A chain's data: {funnel index, port number} pairs; a funnel index of 0xFF ends it early.
inline constexpr uint32_t XTRC_CHAIN_END = 0xFF;

// Trace memory controller modes.
inline constexpr uint32_t XTRC_TMC_CIRCULAR = 0;
inline constexpr uint32_t XTRC_TMC_HARDWARE_FIFO = 1;

struct XtrcStmOps : PmxDeviceOps {
    // 0, or -1 for an unknown command (or a feature the hardware lacks); result may be null.
    int (*control)(PmxDevice* device, uint32_t command, uint32_t value, uint32_t* result);
};

struct XtrcPortOps : PmxDeviceOps {
    // A free stimulus port: the address its packets are written at and its STM port number. 0 or -1.
    int (*allocate)(PmxDevice* device, uint32_t* address, uint32_t* port);
    int (*release)(PmxDevice* device, uint32_t address);
};

struct XtrcFunnelOps : PmxDeviceOps {
    int (*enableChain)(PmxDevice* device, const char* chain, uint32_t on);
    int (*setPriority)(PmxDevice* device, uint32_t funnel, uint32_t port, uint32_t priority);
    // 1 when every port of the chain is enabled, 0 when not, -1 for an unknown chain.
    int (*chainEnabled)(PmxDevice* device, const char* chain);
};

struct XtrcTmcOps : PmxDeviceOps {
    int (*setBuffer)(PmxDevice* device, uint32_t address, uint32_t words);
    int (*setMode)(PmxDevice* device, uint32_t mode);
    int (*flush)(PmxDevice* device, uint32_t wait);
    // Reads count words of the trace buffer from the given byte position.
    int (*readOut)(PmxDevice* device, uint32_t position, uint32_t* words, uint32_t count);
    int (*disable)(PmxDevice* device);
};

template <typename Ops> const Ops& XtrcOps(const PmxDevice* device) {
    return *static_cast<const Ops*>(device->ops);
}

// The drivers of the image's driver table.
extern const PmxDriver g_XtrcStmDriver;
extern const PmxDriver g_XtrcPortDriver;
extern const PmxDriver g_XtrcFunnelDriver;
extern const PmxDriver g_XtrcTmcDriver;
