#include "strlcpy.h"

extern "C" std::size_t strlcpy(char* destination, const char* source, std::size_t size) {
    std::size_t length = 0;
    while (source[length] != '\0') {
        ++length;
    }
    if (size > 0) {
        const std::size_t copied = length < size - 1 ? length : size - 1;
        for (std::size_t i = 0; i < copied; ++i) {
            destination[i] = source[i];
        }
        destination[copied] = '\0';
    }
    return length; // the source's length, so a caller can see that it was cut
}
