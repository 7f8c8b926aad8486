// Boot identity. The target boots once per image load; a hosted run may boot many machines one after
// another in one process, where the firmware's static state outlives each of them. Code that does its
// initialisation once ("later calls do nothing") keys it on this value, which changes with every boot of a
// hosted machine and is constant on the target.
#pragma once

#include <cstdint>

uint32_t hal_boot_generation();
