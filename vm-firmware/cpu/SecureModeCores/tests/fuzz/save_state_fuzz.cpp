// Save-state access arguments through EFI_SMM_CPU_PROTOCOL as an SMI handler passes them: any register
// number, width and processor index, read or write, on two processors whose maps and presence come from
// the input. The protocol may touch only the 0x400-byte maps and a buffer of the width asked for (24 bytes
// for the I/O record).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/SmmServicesTableLib.h"
#include "Pi/PiSmmCis.h"
#include "SecureModeCores.h"

// What SaveState.cpp takes from the rest of the module.
SMM_CPU_PRIVATE_DATA* gSmmCpuPrivate = nullptr;
SMM_DISPATCHER_MP_SYNC_DATA* mSmmMpSyncData = nullptr;
extern EFI_SMM_CPU_PROTOCOL mSmmCpu;

namespace {

constexpr unsigned kCpus = 2;

struct Input {
    const std::uint8_t* Data;
    std::size_t Size;
    std::size_t At = 0;
    std::uint8_t byte() { return At < Size ? Data[At++] : 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const std::uint8_t control = in.byte();
    const auto reg = static_cast<EFI_SMM_SAVE_STATE_REGISTER>(in.byte() | (in.byte() & 3) << 8);
    const UINTN width = in.byte() % 33;
    const UINTN cpu = in.byte() % (kCpus + 2);

    std::vector<std::vector<std::uint8_t>> maps(kCpus, std::vector<std::uint8_t>(SMRAM_SAVE_STATE_MAP_SIZE));
    for (auto& map : maps) {
        for (auto& b : map) {
            b = in.byte();
        }
    }
    VOID* save_states[kCpus] = {maps[0].data(), maps[1].data()};
    EFI_SMM_SYSTEM_TABLE2 smst{};
    smst.NumberOfCpus = kCpus;
    smst.CpuSaveState = save_states;
    gSmst = &smst;

    volatile BOOLEAN present[kCpus] = {static_cast<BOOLEAN>(control & 1),
                                       static_cast<BOOLEAN>((control >> 1) & 1)};
    SMM_CPU_DATA_BLOCK blocks[kCpus] = {};
    for (unsigned i = 0; i < kCpus; ++i) {
        blocks[i].Present = &present[i];
    }
    SMM_DISPATCHER_MP_SYNC_DATA sync{};
    sync.CpuData = blocks;
    mSmmMpSyncData = &sync;
    EFI_PROCESSOR_INFORMATION info[kCpus] = {};
    info[1].ProcessorId = 1;
    SMM_CPU_PRIVATE_DATA priv{};
    priv.ProcessorInfo = info;
    gSmmCpuPrivate = &priv;

    // An exact-size buffer: the I/O record needs its 24 bytes whatever the width says.
    const UINTN buffer_size =
        reg == EFI_SMM_SAVE_STATE_REGISTER_IO ? sizeof(EFI_SMM_SAVE_STATE_IO_INFO) : width;
    std::vector<std::uint8_t> buffer(buffer_size == 0 ? 1 : buffer_size);
    for (auto& b : buffer) {
        b = in.byte();
    }
    if ((control & 4) != 0) {
        (void)mSmmCpu.WriteSaveState(&mSmmCpu, width, reg, cpu, buffer.data());
    } else {
        (void)mSmmCpu.ReadSaveState(&mSmmCpu, width, reg, cpu, buffer.data());
    }
    gSmst = nullptr;
    mSmmMpSyncData = nullptr;
    gSmmCpuPrivate = nullptr;
    return 0;
}
