// Text as a JSON string, for the machine-readable output of the simulator's runners.
#pragma once

#include <string>
#include <string_view>

namespace simvm {

// `text` quoted as a JSON string: quotes, backslashes and control characters escaped, well-formed UTF-8
// (screen rows, box-drawing characters) kept as it is, and every byte that starts no well-formed UTF-8
// sequence (a guest's console can print any byte) escaped as the character of that code, so that the
// result is always valid JSON.
std::string JsonString(std::string_view text);

} // namespace simvm
