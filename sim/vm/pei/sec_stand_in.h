// The SEC stand-in: what the security phase leaves for the PEI core. It places the volumes, fills the
// temporary stack with 0x5AA55AA5, sets up an IDT with the (empty) PEI services pointer slot below it,
// builds the SEC hand-off record on the temporary stack and the PPI list the boot asks for, loads the core
// from the boot volume's PEI core file like any module, and enters it on the temporary stack.
#pragma once

#include "Base.h"

namespace simvm::pei {

class BootSession;

[[noreturn]] void SecEnter(BootSession& session);

} // namespace simvm::pei
