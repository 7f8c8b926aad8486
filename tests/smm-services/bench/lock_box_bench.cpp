// A lock-box save and restore of 64 KiB through DXE's SMM communication (the SMI, the buffer checks, the
// copy into SMRAM and back), against memcpy of the same 64 KiB there and back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Guid/SealedBox.h"
#include "Protocol/SmmCommunication.h"
#include "smm/services_machine.h"

namespace {

constexpr UINT64 kBoxBytes = 0x10000;
constexpr EFI_GUID kBox = {0x5A5A5A5A, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// One command on the 64 KiB box at Data (a save, an update of all of it from offset 0, a restore); its
// status.
UINT64 Send(simvm::smm::SmmServicesMachine& m, EFI_SMM_COMMUNICATE_HEADER* header, UINT32 command,
            void* data) {
    const auto buffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data);
    auto* save = reinterpret_cast<LockBoxParameterSave*>(header->Data);
    auto* update = reinterpret_cast<LockBoxParameterUpdate*>(header->Data);
    const UINT32 size = command == LOCK_BOX_COMMAND_UPDATE ? sizeof(*update) : sizeof(*save);
    std::memset(header->Data, 0, size);
    header->MessageLength = size;
    save->Header.Command = command;
    save->Header.DataLength = size;
    save->Guid = kBox;
    if (command == LOCK_BOX_COMMAND_UPDATE) {
        update->Buffer = buffer;
        update->Length = kBoxBytes;
    } else {
        save->Buffer = buffer;
        save->Length = kBoxBytes;
    }
    m.Communicate(header);
    return save->Header.ReturnStatus;
}

void LockBoxSaveRestore64K(benchmark::State& state) {
    simvm::smm::SmmServicesOptions options;
    options.Flash = false;
    simvm::smm::SmmServicesMachine m(options);
    void* message = nullptr;
    void* data = nullptr;
    if (EFI_ERROR(m.Boot()) || EFI_ERROR(m.Load("SealedBoxService")) ||
        EFI_ERROR(m.Dxe().AllocatePool(EfiRuntimeServicesData, SMM_COMMUNICATE_HEADER_SIZE + 64, &message)) ||
        EFI_ERROR(m.Dxe().AllocatePool(EfiRuntimeServicesData, kBoxBytes, &data))) {
        state.SkipWithError("the lock box did not start");
        return;
    }
    auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(message);
    header->HeaderGuid = gSealedBoxCommunicationGuid;
    std::memset(data, 0x5C, kBoxBytes);
    // A box is saved once; later saves of its GUID are refused, so each round updates it and reads it
    // back: the first round saves.
    if (Send(m, header, LOCK_BOX_COMMAND_SAVE, data) != EFI_SUCCESS) {
        state.SkipWithError("the save failed");
        return;
    }
    for (auto _ : state) {
        if (Send(m, header, LOCK_BOX_COMMAND_UPDATE, data) != EFI_SUCCESS ||
            Send(m, header, LOCK_BOX_COMMAND_RESTORE, data) != EFI_SUCCESS) {
            state.SkipWithError("an update or a restore failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBoxBytes));
}

void Memcpy64KThereAndBack(benchmark::State& state) {
    std::vector<std::uint8_t> data(kBoxBytes, 0x5C), box(kBoxBytes);
    for (auto _ : state) {
        std::memcpy(box.data(), data.data(), kBoxBytes);
        benchmark::ClobberMemory();
        std::memcpy(data.data(), box.data(), kBoxBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBoxBytes));
}

BENCHMARK(LockBoxSaveRestore64K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Memcpy64KThereAndBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
