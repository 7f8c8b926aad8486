/*
 * Turns one script action into one call on an SMM service and one line of report text. The
 * fault-tolerant write and the memory-overwrite write need SMM context, so their call is wrapped
 * in the runner the caller passes. The lock-box action stands on the DXE side instead: it builds a
 * communication buffer and sends it through the machine, which raises the SMI itself, so it takes
 * no runner. Each statement composes its prefix first and returns early with a reason appended
 * when a prerequisite is missing, so a failed setup still yields a complete line.
 */
#include "smm/service_statements.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Guid/SealedBox.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "Protocol/SmmCommunication.h"
#include "guest_memory.h"
#include "pei/guid_text.h"
#include "smm/ftw_client.h"

namespace simvm::smm {

namespace {

constexpr EFI_GUID kMorRequestGuid = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID kMorLockGuid = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The longest result is "0x" with 16 digits and the terminator, 19 characters, which fits the
// 24-byte buffer.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

// Gives the raw status in hex, error bit included: EFI_NOT_FOUND on a 64-bit build reads "status
// 0x800000000000000e".
std::string StatusText(EFI_STATUS status) {
    return status == EFI_SUCCESS ? "success" : "status " + Hex(status);
}

bool IsMorVariable(const std::string& name) {
    return name == "MemoryOverwriteRequestControl" || name == "MemoryOverwriteRequestControlLock";
}

std::string FtwWriteStatement(SmmServicesMachine& m, const InSmiRunner& in_smi, std::uint64_t lba,
                              std::uint64_t offset, const std::vector<std::uint8_t>& data) {
    const std::string what =
        "ftw write " + Hex(lba) + ":" + Hex(offset) + " " + std::to_string(data.size()) + " bytes: ";
    void* interface = nullptr;
    if (m.Smm().LocateProtocol(kSmmFtwProtocolGuid, &interface) != EFI_SUCCESS) {
        return what + "no fault-tolerant-write protocol";
    }
    // There is room for exactly one handle, and anything but success from the lookup is reported
    // as having no flash block device.
    EFI_HANDLE flash = nullptr;
    UINTN size = sizeof(flash);
    if (m.Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &flash) !=
        EFI_SUCCESS) {
        return what + "no flash block device";
    }
    auto* ftw = static_cast<FtwClientProtocol*>(interface);
    // Write takes a non-const buffer pointer, so the driver is given a copy and the caller's data
    // stays const.
    std::vector<std::uint8_t> buffer = data;
    // This value is what gets reported if the runner returns without having run the call.
    EFI_STATUS status = EFI_NOT_STARTED;
    in_smi([&] { status = ftw->Write(ftw, lba, offset, buffer.size(), nullptr, flash, buffer.data()); });
    std::string line = what + StatusText(status);
    // A simulated power cut can happen in the middle of the write, so the command count is added
    // to show how far the flash got, whatever status the driver returned.
    if (m.Flash().power_lost()) {
        line += " (the power went at command " + std::to_string(m.Flash().commands()) + ")";
    }
    return line;
}

std::string LockBoxStatement(SmmServicesMachine& m, bool save, const EFI_GUID& guid, std::uint64_t address,
                             std::uint64_t length) {
    const std::string what = std::string("lockbox ") + (save ? "save " : "restore ") + pei::GuidText(guid) +
                             " " + Hex(address) + " " + std::to_string(length) + ": ";
    // The range is checked before anything is allocated or sent, and the restore branch below
    // later reads guest memory at this same address.
    if (!GuestMemory::contains(address, length)) {
        return what + "the range is not in guest memory";
    }
    void* buffer = nullptr;
    const UINTN message = sizeof(LockBoxParameterSave);
    // Header and record share one pool allocation, because the message has to follow the
    // communication header directly.
    if (m.Dxe().AllocatePool(EfiRuntimeServicesData, SMM_COMMUNICATE_HEADER_SIZE + message, &buffer) !=
        EFI_SUCCESS) {
        return what + "no memory for the communication buffer";
    }
    auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
    header->HeaderGuid = gSealedBoxCommunicationGuid;
    header->MessageLength = message;
    // Save and restore records have the same layout.
    static_assert(sizeof(LockBoxParameterSave) == sizeof(LockBoxParameterRestore));
    auto* record = reinterpret_cast<LockBoxParameterSave*>(header->Data);
    std::memset(record, 0, message);
    record->Header.Command = save ? LOCK_BOX_COMMAND_SAVE : LOCK_BOX_COMMAND_RESTORE;
    record->Header.DataLength = static_cast<UINT32>(message);
    // Primed with all ones so that a message no handler answered cannot read as success, which is
    // 0; it would show as "status 0xffffffffffffffff".
    record->Header.ReturnStatus = ~0ull;
    record->Guid = guid;
    record->Buffer = address;
    record->Length = length;
    const EFI_STATUS sent = m.Communicate(header);
    // Both results are copied out here because the record lies inside the buffer that is freed
    // next.
    const UINT64 status = record->Header.ReturnStatus;
    const UINT64 box_length = record->Length;
    m.Dxe().FreePool(buffer);
    // Delivery and outcome are separate: this status says whether the message was sent, the one in
    // the record says what the service did with it.
    if (sent != EFI_SUCCESS) {
        return what + "not delivered, " + StatusText(sent);
    }
    std::string line = what + StatusText(status);
    // For a restore, the length field is reported as the box's size, also when the caller's buffer
    // was too small for it.
    if (!save && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)) {
        line += ", box of " + std::to_string(box_length) + " bytes";
    }
    if (!save && status == EFI_SUCCESS) {
        const std::uint8_t* bytes = GuestMemory::pointer(address);
        line += ":";
        // At most 16 bytes are shown. A box of 20 bytes prints 16 of them and then " ...", while a
        // box of 16 prints all and no dots.
        for (std::uint64_t i = 0; i < box_length && i < 16; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof(byte), " %02x", bytes[i]);
            line += byte;
        }
        line += box_length > 16 ? " ..." : "";
    }
    return line;
}

std::string MorStatement(SmmServicesMachine& m, const InSmiRunner& in_smi, const std::string& name,
                         std::uint8_t value) {
    const std::u16string wide(name.begin(), name.end());
    // Any name other than the request variable gets the lock GUID, so the name should have passed
    // IsMorVariable first.
    const EFI_GUID& guid = name == "MemoryOverwriteRequestControl" ? kMorRequestGuid : kMorLockGuid;
    EFI_STATUS status = EFI_NOT_STARTED;
    // The size of 1 matches the single byte of value, which is captured by reference and stays
    // alive because the runner's work is done before the status is read.
    in_smi([&] { status = m.Variables().Set(wide.c_str(), guid, kNvBsRt, 1, &value); });
    return "mor " + name + " " + std::to_string(value) + ": " + StatusText(status);
}

} // namespace simvm::smm
