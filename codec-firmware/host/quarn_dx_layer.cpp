#include "quarn_dx_layer.h"

#include "hal_boot.h"

namespace {

struct DxLayerState {
    uint32_t generation;
    const QuarnDxLayer* layer;
};
DxLayerState g_state = {};

} // namespace

void QuarnDxLayer_Install(const QuarnDxLayer* layer) {
    g_state.generation = hal_boot_generation();
    g_state.layer = layer;
}

const QuarnDxLayer* QuarnDxLayer_Get() {
    return g_state.generation == hal_boot_generation() ? g_state.layer : nullptr;
}
