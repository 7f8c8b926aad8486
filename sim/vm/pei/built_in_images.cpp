/*
 * Turns the image paths that the build passes in as macros into strings, and supplies the built-in
 * manifest with the definitions that fill its ${...} names. The manifest text holds no path;
 * BuiltInDefines reads them from the one table that BuiltInPeiImages keeps, and the guest kind
 * changes only which image CORE names.
 */
#include "built_in_images.h"

namespace simvm::pei {

const BuiltInImages& BuiltInPeiImages() {
    // PEI_MODULE exists just for this initializer: an entry X of PEI_MODULE_LIST becomes the pair
    // {"X", PEI_MODULE_X}, so the map key is the name exactly as the list spells it. The values
    // follow the field order of BuiltInImages; reorder both together.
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

std::string BuiltInManifest() {
    // The memory PEIM lies ahead of the platform PEIM that installs the PPI it waits for, so the
    // apriori line is what puts the platform PEIM first.
    return R"(# The main road of the PEI core.
volume boot ffs2 base=0x01000000 size=4M name=B0070000-0000-4000-8000-000000000000
file 52C05B14-0B98-496C-BC3B-04B50211D680 pei-core
  module ${CORE}
  ui PhaseOneKernel
apriori B0070000-0000-4000-8000-000000000001
file B0070000-0000-4000-8000-000000000002 peim
  raw-text memory; shadow; 2: locate B0070000-0000-4000-8000-0000000000A1
  depex PUSH B0070000-0000-4000-8000-0000000000A1 END
  te ${PEIM}
  ui MemoryInit
file B0070000-0000-4000-8000-000000000003 peim
  module ${PROBE}
  ui TestProbePei
file B0070000-0000-4000-8000-000000000004 peim
  raw-text delay 2000 then 1000; install B0070000-0000-4000-8000-0000000000A2
  depex PUSH F894643D-C449-42D1-8EA8-85BDD8C65BDE END
  pe32 ${PEIM}
  ui LatePeim
file B0070000-0000-4000-8000-000000000001 peim
  raw-text install B0070000-0000-4000-8000-0000000000A1
  pe32 ${PEIM}
  ui PlatformPeim
)";
}

std::map<std::string, std::string> BuiltInDefines(bool sev) {
    const BuiltInImages& images = BuiltInPeiImages();
    return {{"CORE", sev ? images.core_sev : images.core}, {"PROBE", images.probe}, {"PEIM", images.peim}};
}

} // namespace simvm::pei
