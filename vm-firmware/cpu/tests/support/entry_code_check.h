// An independent check of an SMI entry-code copy: a disassembler (capstone) follows the copy through its
// three stages (16-bit code up to the far jump, 32-bit code up to the far return, 64-bit code up to RSM),
// checks that the steps come in the order of the entry sequence and that every parameter is the
// immediate of the instruction the template header names, with the expected value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cpu_tests {

struct EntryParameters {
    std::uint32_t SmBase = 0;
    std::uint32_t Stack = 0;
    std::uint32_t Cr3 = 0;
    std::uint8_t Paging5 = 0;
    std::uint8_t Xd = 0;
    std::uint8_t MiscEnable = 0;
    std::uint8_t Cet = 0;
    std::uint64_t IdtrLocation = 0;
    std::uint64_t DebugEntry = 0;
    std::uint64_t Rendezvous = 0;
    std::uint64_t DebugExit = 0;
    std::uint64_t CetFlag = 0;
    std::uint64_t XdFlag = 0;
};

// The problems found in the copy at Code (the tile's SMBASE + 0x8000, Size bytes); empty when it is right.
std::vector<std::string> CheckEntryCode(const std::uint8_t* code, std::size_t size,
                                        const EntryParameters& expected);

} // namespace cpu_tests
