// Device attach by id and by name through the image's driver table and attach directory.
#include "pmx_device.h"

#include "pmx_props.h"
#include "quarn_mem.h"

namespace {

// Scans the drivers in table order, so an id listed by two drivers goes to the earlier one. A
// missing table gives null, as an unknown id does.
const PmxDriver* DriverFor(uint32_t id) {
    const PmxDriverTable* table = PMX_GetDriverTable();
    if (table == nullptr) {
        return nullptr;
    }
    for (uint32_t d = 0; d < table->count; ++d) {
        const PmxDriver* driver = table->drivers[d];
        for (uint32_t i = 0; i < driver->idCount; ++i) {
            if (driver->ids[i] == id) {
                return driver;
            }
        }
    }
    return nullptr;
}

// Opens the device for its first client and checks its version; every failure detaches the handle.
int OpenAndCheck(PmxDevice* handle, uint32_t requiredVersion) {
    // A count of 1 means this handle is the only client, so a device already in use is not opened
    // again.
    if (handle->instance->clients == 1 && handle->ops->open != nullptr) {
        const int opened = handle->ops->open(handle);
        if (opened != 0) {
            // Calls the driver's detach directly: PMX_DeviceDetach would see the count at 1 and
            // close a device whose open failed.
            handle->ops->detach(handle);
            return opened;
        }
    }
    PmxDeviceInfo info{};
    if (handle->ops->getInfo == nullptr || handle->ops->getInfo(handle, &info) != 0) {
        (void)PMX_DeviceDetach(handle);
        return -1;
    }
    const uint32_t major = requiredVersion >> PMX_VERSION_MAJOR_SHIFT;
    // The major must match exactly and the whole version must be no lower than required: a request
    // for 2.3 accepts 2.5 but refuses 2.1 and 3.0.
    if ((info.version >> PMX_VERSION_MAJOR_SHIFT) != major || info.version < requiredVersion) {
        (void)PMX_DeviceDetach(handle);
        return PMX_DEVICE_BAD_VERSION;
    }
    return 0;
}

// If attach fails, *handle keeps its old value; if a later check fails, it becomes null. Success
// reported without a device is turned into -1.
int AttachWith(PmxAttachFn attach, void* client, uint32_t id, uint32_t requiredVersion, PmxDevice** handle) {
    PmxDevice* device = nullptr;
    const int attached = attach(client, id, &device);
    if (attached != 0 || device == nullptr) {
        return attached != 0 ? attached : -1;
    }
    const int checked = OpenAndCheck(device, requiredVersion);
    *handle = checked == 0 ? device : nullptr;
    return checked;
}

} // namespace

// Runs the driver's attach alone, with neither the open step nor the version check.
int PMX_DeviceLookup(void* client, uint32_t id, PmxDevice** handle) {
    const PmxDriver* driver = DriverFor(id);
    if (driver == nullptr || handle == nullptr) {
        return PMX_DEVICE_NOT_FOUND;
    }
    return driver->attach(client, id, handle);
}

int PMX_DeviceAttachEx(void* client, uint32_t id, uint32_t requiredVersion, PmxDevice** handle) {
    const PmxDriver* driver = DriverFor(id);
    if (driver == nullptr || handle == nullptr) {
        return PMX_DEVICE_NOT_FOUND;
    }
    return AttachWith(driver->attach, client, id, requiredVersion, handle);
}

int PMX_DeviceAttachByNameEx(void* client, const char* name, uint32_t requiredVersion, PmxDevice** handle) {
    const PmxNamedDevice* device = PMX_FindNamedDevice(PMX_AttachDirectory(), name);
    if (device == nullptr || device->driver == nullptr || handle == nullptr) {
        return PMX_DEVICE_NOT_FOUND;
    }
    // The directory entry already picked the driver, so no id is searched for and 0 is passed.
    return AttachWith(device->driver->attach, client, 0, requiredVersion, handle);
}

int PMX_DeviceDetach(PmxDevice* handle) {
    if (handle == nullptr) {
        return 0;
    }
    // Close must come before detach, which may free the handle and lower the count tested here.
    if (handle->instance->clients == 1 && handle->ops->close != nullptr) {
        (void)handle->ops->close(handle);
    }
    return handle->ops->detach(handle);
}

PmxDevice* PMX_DeviceNewHandle(const PmxDeviceOps* ops, PmxDeviceInstance* instance, void* client,
                               uint32_t id) {
    auto* handle = QuarnMem_New<PmxDevice>();
    *handle = PmxDevice{ops, instance, client, id};
    // Handles of one instance share this count, which decides when open and close run.
    instance->clients++;
    return handle;
}

int PMX_DeviceFreeHandle(PmxDevice* handle) {
    // Keeps the count from dropping below zero. Only the handle is freed; the instance stays.
    if (handle->instance->clients > 0) {
        handle->instance->clients--;
    }
    QuarnMem_Delete(handle);
    return 0;
}
