// A 1024-byte microcode update of one revision for the simulated guest's processor signature (CPUID 1 EAX
// 0x000A0F11) and platform ID 0, its words summing to 0: what the suites that start processors load.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<std::uint8_t> GuestMicrocodeUpdate(std::uint32_t revision) {
    std::vector<std::uint8_t> bytes(1024, 0);
    const std::uint32_t header[9] = {1, revision, 0x20260101, 0x000A0F11, 0, 1, 1, 1024 - 48, 1024};
    std::memcpy(bytes.data(), header, sizeof(header));
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes.data() + at, 4);
        sum += word;
    }
    const std::uint32_t checksum = 0u - sum;
    std::memcpy(bytes.data() + 16, &checksum, 4);
    return bytes;
}
