// The protocol through which tests drive the test module: the module installs it on its image handle at
// the end of its entry code, and each command runs one library service inside the module, with the
// module's own library copy and globals.
#pragma once

#include <cstdint>

// 6F1C0B5E-2D4A-4C8B-9E37-5A0D81C4B2F9
#define TEST_PROBE_PROTOCOL_GUID_INIT                                                                        \
    {                                                                                                        \
        0x6F1C0B5E, 0x2D4A, 0x4C8B, {                                                                        \
            0x9E, 0x37, 0x5A, 0x0D, 0x81, 0xC4, 0xB2, 0xF9                                                   \
        }                                                                                                    \
    }

enum class TestProbeCommand : std::uint64_t {
    Global = 1,       // A: TestProbeGlobal; returns the module global's value
    PciExpressChosen, // the PCI access choice
    FwCfgPresent,     //
    FwCfgFileFind,    // A = name (CHAR8*), B = UINT16* item, C = UINTN* size; returns the status
    FwCfgRead,        // A = item, B = size, C = buffer: select the item and read
    PopUpBox,         // A = NULL-ended array of at most 32 CHAR16* lines, B = EFI_INPUT_KEY*; returns status
    StatusCodeProgress, // A = value; returns the status
    StatusCodeEx,       // A = type, B = size of data, C = data; returns the status
    ReadVariable,       // A = name (CHAR16*), B = UINTN* size out, C = VOID** value out; returns status
    PcdGet32,           // A = token
    EventGroupSignal,   // A = group GUID pointer
    PoolFree,           // A = buffer
    ConsolePrint,       // A = CHAR16* text printed with "%s"; returns the count
    PcdGet64,           // A = token
    PcdGetPtr,          // A = token; returns the pointer
    PcdSet32,           // A = token, B = value; returns the status
    DevicePathToText,   // A = device path; returns the text (pool memory) or NULL
};

enum class TestProbeGlobal : std::uint64_t {
    ImageHandle,
    SystemTable,
    BootServices,
    RuntimeServices,
    DxeServices,
    HobList,
    DevicePathUtilities,
    UnloadCalls, // how often the unload routine ran
};

struct TEST_PROBE_PROTOCOL {
    std::uint64_t Revision;
    std::uint64_t(__attribute__((ms_abi)) * Command)(std::uint64_t Command, std::uint64_t A, std::uint64_t B,
                                                     std::uint64_t C);
};
static_assert(sizeof(TEST_PROBE_PROTOCOL) == 16);

// The progress codes the application build reports from its entry code and its two destructors.
inline constexpr std::uint32_t TEST_PROBE_APP_ENTRY_CODE = 0x7E570001;
inline constexpr std::uint32_t TEST_PROBE_APP_DESTRUCTOR_A_CODE = 0x7E570002;
inline constexpr std::uint32_t TEST_PROBE_APP_DESTRUCTOR_B_CODE = 0x7E570003;
// A non-zero value of this build setting makes the application leave through gBS->Exit with EFI_ABORTED
// and the exit data u"bye".
inline constexpr std::uint64_t TEST_PROBE_APP_EXIT_TOKEN = 0x7E57;
