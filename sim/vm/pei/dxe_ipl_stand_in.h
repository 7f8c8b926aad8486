// The DXE IPL stand-in: the PEI core's last call. It signals the end of PEI (so the end-of-PEI
// notifications run), then hands the HOB list it received to the runner and ends the boot. In the S3 boot
// mode it calls the S3 resume PPI instead, which ends in the waking vector.
#pragma once

namespace simvm::pei {

void* DxeIplPpi();

} // namespace simvm::pei
