#include "built_in_images.h"

namespace simvm::pei {

const BuiltInImages& BuiltInPeiImages() {
    static const BuiltInImages images{PEI_CORE_MODULE,
                                      PEI_CORE_SEV_MODULE,
                                      TEST_PROBE_PEI_MODULE,
                                      TEST_PEIM_IMAGE,
                                      {
#define PEI_MODULE(name) {#name, PEI_MODULE_##name},
                                          PEI_MODULE_LIST
#undef PEI_MODULE
                                      },
                                      PEI_SETTINGS_IMAGE};
    return images;
}

} // namespace simvm::pei
