/*
 * Thin accessors over the wrapper's memory-mapped registers, plus a bounds-checked read of the
 * boot parameter block.
 */
#include "quarn_wrapper.h"

#include "hal_memory.h"
#include "memory_map.h"

bool QuarnWrapper_QueuesReady() {
    return (hal_reg_read(QUARN_WRAPPER_QUEUES_READY) & 0xFF) == 1;
}

uint32_t QuarnWrapper_GetQueueTable() {
    return hal_reg_read(QUARN_WRAPPER_QUEUE_TABLE);
}

void QuarnWrapper_SetFwReady() {
    // Read-modify-write keeps the other status bits, so ready and fatal can both be set.
    hal_reg_write(QUARN_WRAPPER_FW_STATUS, hal_reg_read(QUARN_WRAPPER_FW_STATUS) | QUARN_FW_STATUS_READY);
}

void QuarnWrapper_SetFatal() {
    hal_reg_write(QUARN_WRAPPER_FW_STATUS, hal_reg_read(QUARN_WRAPPER_FW_STATUS) | QUARN_FW_STATUS_FATAL);
}

uint32_t QuarnWrapper_GetDriverConfig() {
    return hal_reg_read(QUARN_WRAPPER_DRIVER_CONFIG);
}

void QuarnHostDriver_RaiseHostInterrupt() {
    hal_reg_write(QUARN_WRAPPER_HOST_INTERRUPT, 1);
}

uint32_t QuarnBootParam_Read(uint32_t index) {
    // The size is in bytes; dividing by 4 gives the count of valid word indexes.
    if (index >= FW_BOOT_PARAMS_SIZE / 4) {
        return 0;
    }
    return hal_fw_ptr_as<const volatile uint32_t>(FW_BOOT_PARAMS)[index];
}
