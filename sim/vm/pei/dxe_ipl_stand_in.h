// The DXE IPL stand-in: the PEI core's last call. It signals the end of PEI (so the end-of-PEI
// notifications run), then hands the HOB list it received to the runner and ends the boot.
#pragma once

namespace simvm::pei {

void* DxeIplPpi();

} // namespace simvm::pei
