// Device attach: code reaches a device of the driver layer by its 32-bit id or by its name. A driver's
// attach function makes a handle for the client; the first client opens the device, every client asks
// for its information (the version), and the last one closes it.
#pragma once

#include <cstdint>

#include "pmx_driver_table.h"

inline constexpr int PMX_DEVICE_NOT_FOUND = static_cast<int>(0x80000006u);
inline constexpr int PMX_DEVICE_BAD_VERSION = static_cast<int>(0x80000007u);
inline constexpr uint32_t PMX_VERSION_MAJOR_SHIFT = 16;

struct PmxDevice;

struct PmxDeviceInfo {
    uint32_t version; // major in bits 16-31
};

// The operation table a handle's first word refers to. Drivers extend it with their own operations
// behind these slots.
struct PmxDeviceOps {
    const void* reserved0;
    int (*detach)(PmxDevice* device); // slot 1: gives the handle back
    int (*open)(PmxDevice* device);   // slot 2: the first client's
    int (*close)(PmxDevice* device);  // slot 3: the last client's
    const void* reserved4;
    const void* reserved5;
    int (*getInfo)(PmxDevice* device, PmxDeviceInfo* info); // slot 6
};

// The record a driver keeps per device; the clients count comes first.
struct PmxDeviceInstance {
    uint32_t clients;
};

// One client's handle of a device.
struct PmxDevice {
    const PmxDeviceOps* ops;
    PmxDeviceInstance* instance;
    void* client;
    uint32_t id; // the device id, 0 for a device reached by name
};

// A driver: its attach function and the device ids it serves (none for a driver reached by name).
using PmxAttachFn = int (*)(void* client, uint32_t id, PmxDevice** handle);
struct PmxDriver {
    PmxAttachFn attach;
    uint32_t idCount;
    const uint32_t* ids;
};

// Finds the driver whose id list holds the id and returns its attach result; 0x80000006 when none has it.
int PMX_DeviceLookup(void* client, uint32_t id, PmxDevice** handle);
// Looks the device up, opens it for its first client (an open failure detaches it and is returned), then
// checks its information: the same major version as required and at least the required version, or it is
// detached and 0x80000007 returned; an information failure detaches it and returns -1.
int PMX_DeviceAttachEx(void* client, uint32_t id, uint32_t requiredVersion, PmxDevice** handle);
// The same for a device of the attach directory, found by name (0x80000006 when the name is unknown).
int PMX_DeviceAttachByNameEx(void* client, const char* name, uint32_t requiredVersion, PmxDevice** handle);
// Closes the device for its last client, then detaches the handle: 0.
int PMX_DeviceDetach(PmxDevice* handle);

// Helpers for drivers: a handle of the instance for the client (clients counted), and its release.
[[nodiscard]] PmxDevice* PMX_DeviceNewHandle(const PmxDeviceOps* ops, PmxDeviceInstance* instance,
                                             void* client, uint32_t id);
int PMX_DeviceFreeHandle(PmxDevice* handle);
