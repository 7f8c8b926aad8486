// The image's driver table, through which the driver layer attaches devices by id. The environment start
// records where it is.
#pragma once

#include <cstdint>

struct PmxDriver;

struct PmxDriverTable {
    uint32_t count;
    const PmxDriver* const* drivers;
};

// The table built into the image.
extern const PmxDriverTable g_PmxDriverTable;
// The table the environment start recorded (null before PMX_EnvInit).
const PmxDriverTable* PMX_GetDriverTable();
