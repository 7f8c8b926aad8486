// The fw_cfg detection as a library constructor of the module entry frame.
#include "Library/QemuFwCfgLib.h"

RETURN_STATUS EFIAPI QemuFwCfgLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    return QemuFwCfgInitialize();
}
