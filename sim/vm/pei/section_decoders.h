// The decoders of encapsulation sections that the SEC stand-in installs: decompression of compression type
// 0 (stored as it is) into pages of its own, and extraction of kTestExtractionGuid sections in place with
// the authentication status the boot configures.
#pragma once

#include "Base.h"

namespace simvm::pei {

void* DecompressPpi();
void* ExtractionPpi();

} // namespace simvm::pei
