// Bounded string copy: at most size - 1 characters, always terminated when size > 0.
#pragma once

#include <cstddef>

extern "C" std::size_t strlcpy(char* destination, const char* source, std::size_t size);
