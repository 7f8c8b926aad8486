// Pieces of the fatal path shared by its reports (quarn_fatal.cpp, quarn_fatal_hwerror.cpp).
#pragma once

#include <cstdint>

// Counts an entry into the path; a second entry in one boot marks the status and stops at once.
bool QuarnFatal_EnterOnce();
// Writes the failure text into the host's buffer (only inside the shared window) and the copy.
void QuarnFatal_WriteReason(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void QuarnFatal_StopForever();
