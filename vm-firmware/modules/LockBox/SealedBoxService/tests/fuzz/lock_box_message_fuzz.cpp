// Lock-box communication messages as DXE sends them: any command, record length and fields, through DXE's
// SMM communication into SealedBoxService's handler on one machine that keeps its boxes from message to
// message. The data addresses a message names are moved into an arena of guest memory of the fuzzer's
// own (the handler may read and write any memory outside SMRAM that a sender names, as the platform's
// firmware may; the host process may not), keeping their offset and length within it; SMRAM addresses
// are kept, so that the handler's refusals are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Guid/SealedBox.h"
#include "Protocol/SmmCommunication.h"
#include "smm/services_machine.h"

namespace {

constexpr UINTN kArenaBytes = 0x4000;
constexpr UINTN kMessageBytes = 0x100;

struct Fixture {
    std::unique_ptr<simvm::smm::SmmServicesMachine> Machine;
    std::uint8_t* Arena = nullptr;
    EFI_SMM_COMMUNICATE_HEADER* Header = nullptr;
};

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture f;
        simvm::smm::SmmServicesOptions options;
        options.Flash = false;
        f.Machine = std::make_unique<simvm::smm::SmmServicesMachine>(options);
        void* arena = nullptr;
        void* header = nullptr;
        if (EFI_ERROR(f.Machine->Boot()) || EFI_ERROR(f.Machine->Load("SealedBoxService")) ||
            EFI_ERROR(f.Machine->Dxe().AllocatePool(EfiRuntimeServicesData, kArenaBytes, &arena)) ||
            EFI_ERROR(f.Machine->Dxe().AllocatePool(EfiRuntimeServicesData,
                                                    SMM_COMMUNICATE_HEADER_SIZE + kMessageBytes, &header))) {
            __builtin_trap();
        }
        f.Arena = static_cast<std::uint8_t*>(arena);
        f.Header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(header);
        return f;
    }();
    return fixture;
}

// An address field of the message: into the arena unless it names SMRAM's first page (kept as sent).
void Confine(std::uint8_t* message, std::size_t size, std::size_t address_at, std::size_t length_at,
             std::uint8_t* arena, std::uint64_t smram) {
    if (address_at + 8 > size) {
        return;
    }
    std::uint64_t address = 0, length = 0;
    std::memcpy(&address, message + address_at, 8);
    if (address >= smram && address < smram + 0x1000) {
        return;
    }
    address = reinterpret_cast<std::uint64_t>(arena) + address % kArenaBytes;
    std::memcpy(message + address_at, &address, 8);
    if (length_at + 8 <= size) {
        std::memcpy(&length, message + length_at, 8);
        const std::uint64_t room = reinterpret_cast<std::uint64_t>(arena) + kArenaBytes - address;
        length = length % (room + 1);
        std::memcpy(message + length_at, &length, 8);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Fixture& f = Shared();
    // The first byte chooses the message length the header declares (up to the buffer); the rest is the
    // message.
    const std::size_t declared = data[0] % (kMessageBytes + 1);
    std::uint8_t* message = f.Header->Data;
    std::memset(message, 0, kMessageBytes);
    std::memcpy(message, data + 1, std::min(size - 1, kMessageBytes));
    UINT32 command = 0;
    std::memcpy(&command, message, sizeof(command));
    const std::uint64_t smram = f.Machine->Machine().Platform().smram().base();
    const std::size_t address_at = command == LOCK_BOX_COMMAND_UPDATE
                                       ? offsetof(LockBoxParameterUpdate, Buffer)
                                       : offsetof(LockBoxParameterSave, Buffer);
    Confine(message, kMessageBytes, address_at, address_at + 8, f.Arena, smram);
    f.Header->HeaderGuid = gSealedBoxCommunicationGuid;
    f.Header->MessageLength = declared;
    (void)f.Machine->Communicate(f.Header);
    return 0;
}
