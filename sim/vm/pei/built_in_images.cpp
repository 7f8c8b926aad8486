#include "built_in_images.h"

namespace simvm::pei {

const BuiltInImages& BuiltInPeiImages() {
    static const BuiltInImages images{PEI_CORE_MODULE, PEI_CORE_SEV_MODULE, TEST_PROBE_PEI_MODULE,
                                      TEST_PEIM_IMAGE};
    return images;
}

} // namespace simvm::pei
