/*
 * Keeps one pointer to the command layer, reaching its state through QuarnBoot_State on both
 * install and lookup.
 */
#include "quarn_dx_layer.h"

#include "quarn_boot_state.h"

namespace {

struct DxLayerState {
    uint32_t generation;
    const QuarnDxLayer* layer;
};
DxLayerState g_state = {};

} // namespace

void QuarnDxLayer_Install(const QuarnDxLayer* layer) {
    QuarnBoot_State(g_state).layer = layer;
}

const QuarnDxLayer* QuarnDxLayer_Get() {
    return QuarnBoot_State(g_state).layer;
}
