// The road of the system's PEI modules: a boot volume with the core, the PEI modules (the SEV builds on an
// SEV guest) in the order their dependencies give, and a memory PEIM; and a built-in NV image whose variables
// lie in the spare area after an interrupted fault-tolerant write. Manifests for fv-build, so that the
// program and the suites make the same volume.
#pragma once

#include <map>
#include <string>

namespace simvm::pei {

// The boot volume's manifest and the ${NAME} definitions it needs (the module and image paths).
// With s3 the volume also carries SleepWakeResume (its build without SMM), whose S3 resume PPI the DXE IPL
// calls in the S3 boot mode.
std::string PeiModulesManifest(bool sev, bool s3 = false);
std::map<std::string, std::string> PeiModulesDefines(bool sev);
// The NV image's manifest: three variables, and a write whose spare copy holds the whole volume.
std::string BuiltInNvManifest();

} // namespace simvm::pei
