// Texts that %r prints for status values.
#pragma once

#include "Base.h"

// The text of Status, or NULL when it has none (the engine then prints its low 32 bits in hexadecimal).
const CHAR8* EFIAPI StatusText(RETURN_STATUS Status);
