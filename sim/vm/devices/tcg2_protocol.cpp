/*
 * Publishes an EFI_TCG2_PROTOCOL whose services are answered by a backend that takes a TPM command
 * as bytes and returns the response as bytes. Each service recovers its object through Self, logs
 * its name, lets an injected failure answer first, and then does its work. SubmitCommand passes
 * the caller's command on, while the two query services build TPM2_GetCapability commands
 * themselves and decode the big-endian answers. Those internal queries go straight to the backend
 * and do not appear in Calls() or Commands().
 */
#include "devices/tcg2_protocol.h"

#include <cstdio>
#include <cstring>

namespace simvm::devices {

namespace {

// Needs four readable bytes; callers check the length first. The casts to 32 bits come before the
// shifts, so a top byte of 0x80 or more does not shift into the sign of an int.
std::uint32_t Be32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// TPM2_GetCapability(capability, property, 1 or more).
std::vector<std::uint8_t> GetCapabilityCommand(std::uint32_t capability, std::uint32_t property,
                                               std::uint32_t count) {
    // Tag 0x8001 (no sessions), total size 22 and command code 0x0000017A. The size is fixed: 10
    // header bytes plus three 4-byte parameters, so adding a parameter means changing it.
    std::vector<std::uint8_t> command = {0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A};
    for (std::uint32_t word : {capability, property, count}) {
        // Emits the highest byte first, as the TPM expects: 0x105 becomes 00 00 01 05.
        for (int shift = 24; shift >= 0; shift -= 8) {
            command.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    return command;
}

struct BankBit {
    std::uint16_t algorithm;
    UINT32 bit;
};
// Maps TPM algorithm identifiers to the bits of the TCG2 bitmap. A bank whose algorithm is not
// listed adds no bit but still counts in NumberOfPCRBanks.
constexpr BankBit kBankBits[] = {{0x0004, EFI_TCG2_BOOT_HASH_ALG_SHA1},
                                 {0x000B, EFI_TCG2_BOOT_HASH_ALG_SHA256},
                                 {0x000C, EFI_TCG2_BOOT_HASH_ALG_SHA384},
                                 {0x000D, EFI_TCG2_BOOT_HASH_ALG_SHA512},
                                 {0x0012, EFI_TCG2_BOOT_HASH_ALG_SM3_256}};

} // namespace

Tcg2ProtocolStandIn::Tcg2ProtocolStandIn(dxe::DxeCore& core, Backend backend)
    : core_(core), backend_(std::move(backend)) {
    table_.self = this;
    table_.protocol.GetCapability = [](EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* capability)
                                        EFIAPI -> EFI_STATUS {
        Tcg2ProtocolStandIn& self = Self(This);
        self.calls_.push_back("GetCapability");
        EFI_STATUS status = EFI_SUCCESS;
        // The injected status comes before the argument checks, so it is returned whatever the
        // arguments are.
        if (self.Failing("GetCapability", &status)) {
            return status;
        }
        if (capability == nullptr || capability->Size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)) {
            return EFI_BUFFER_TOO_SMALL;
        }
        // Filled locally and copied at the end, so the caller's structure is unchanged when the
        // bank query fails.
        EFI_TCG2_BOOT_SERVICE_CAPABILITY filled{};
        filled.Size = sizeof(filled);
        filled.StructureVersion = {1, 1};
        filled.ProtocolVersion = {1, 1};
        filled.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        filled.TPMPresentFlag = TRUE;
        filled.MaxCommandSize = 4096;
        filled.MaxResponseSize = 4096;
        UINT32 count = 0;
        if (!self.PcrBanks(&filled.HashAlgorithmBitmap, &filled.ActivePcrBanks, &count)) {
            return EFI_DEVICE_ERROR;
        }
        filled.NumberOfPCRBanks = count;
        const std::vector<std::uint8_t> answer = self.backend_(GetCapabilityCommand(6, 0x105, 1));
        // The value follows 10 header bytes, 1 more-data byte, capability, count and property tag
        // of 4 bytes each: 10 + 1 + 12 = 23, so 27 bytes are needed. A shorter answer, such as a
        // bare 10-byte error, leaves ManufacturerID at 0 and the call still succeeds.
        if (answer.size() >= 27) {
            filled.ManufacturerID = Be32(answer.data() + 23);
        }
        *capability = filled;
        return EFI_SUCCESS;
    };
    table_.protocol.SubmitCommand = [](EFI_TCG2_PROTOCOL* This, UINT32 input_size, UINT8* input,
                                       UINT32 output_size, UINT8* output) EFIAPI -> EFI_STATUS {
        Tcg2ProtocolStandIn& self = Self(This);
        char name[40];
        // The command code is in bytes 6 to 9 of the header; an input shorter than 10 bytes is
        // logged with code 0.
        std::snprintf(name, sizeof(name), "SubmitCommand 0x%08X", input_size >= 10 ? Be32(input + 6) : 0);
        self.calls_.push_back(name);
        EFI_STATUS status = EFI_SUCCESS;
        if (self.Failing("SubmitCommand", &status)) {
            return status;
        }
        if (input == nullptr || output == nullptr || input_size < 10) {
            return EFI_INVALID_PARAMETER;
        }
        std::vector<std::uint8_t> command(input, input + input_size);
        // Recorded after the checks, so Commands() can hold fewer entries than Calls() has
        // SubmitCommand lines.
        self.commands_.push_back(command);
        const std::vector<std::uint8_t> response = self.backend_(command);
        if (response.empty()) {
            return EFI_DEVICE_ERROR;
        }
        // The backend has already run the command by now, so a retry with a larger buffer runs it
        // a second time.
        if (response.size() > output_size) {
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, response.data(), response.size());
        // Success means that a response was delivered. A TPM error code is inside the response,
        // whose header also gives its length.
        return EFI_SUCCESS;
    };
    table_.protocol.GetActivePcrBanks = [](EFI_TCG2_PROTOCOL* This, UINT32* active) EFIAPI -> EFI_STATUS {
        Tcg2ProtocolStandIn& self = Self(This);
        self.calls_.push_back("GetActivePcrBanks");
        EFI_STATUS status = EFI_SUCCESS;
        if (self.Failing("GetActivePcrBanks", &status)) {
            return status;
        }
        if (active == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        UINT32 supported = 0;
        UINT32 count = 0;
        return self.PcrBanks(&supported, active, &count) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    };
    // Installed after the table is filled; the null handle_ makes the core create a new handle.
    core_.InstallProtocol(&handle_, gEfiTcg2ProtocolGuid, &table_.protocol);
}

Tcg2ProtocolStandIn::~Tcg2ProtocolStandIn() {
    core_.UninstallProtocol(handle_, gEfiTcg2ProtocolGuid, &table_.protocol);
}

Tcg2ProtocolStandIn& Tcg2ProtocolStandIn::Self(EFI_TCG2_PROTOCOL* protocol) {
    // Relies on protocol being the first member of Table, so the pointer has to be the one
    // embedded in table_.
    return *reinterpret_cast<Table*>(protocol)->self;
}

bool Tcg2ProtocolStandIn::Failing(const std::string& service, EFI_STATUS* status) const {
    // An entry stays in force for later calls too. One set to EFI_SUCCESS also counts as a failure
    // here: the service returns success at once without writing its outputs.
    const auto found = failures_.find(service);
    if (found == failures_.end()) {
        return false;
    }
    *status = found->second;
    return true;
}

bool Tcg2ProtocolStandIn::PcrBanks(UINT32* supported, UINT32* active, UINT32* count) {
    const std::vector<std::uint8_t> answer = backend_(GetCapabilityCommand(5, 0, 1));
    // Header (10), more data (1), capability (4), count (4), then {hash, size, select bytes} per bank.
    if (answer.size() < 19 || Be32(answer.data() + 6) != 0) {
        return false;
    }
    *supported = 0;
    *active = 0;
    *count = Be32(answer.data() + 15);
    std::size_t at = 19;
    for (UINT32 bank = 0; bank < *count; ++bank) {
        // The first test ensures that the size byte at at + 2 exists before the second one reads
        // it. Each bank takes at least 3 bytes, so an overlarge count ends here instead of reading
        // past the answer.
        if (answer.size() < at + 3 || answer.size() < at + 3 + answer[at + 2]) {
            return false;
        }
        const std::uint16_t algorithm = static_cast<std::uint16_t>((answer[at] << 8) | answer[at + 1]);
        bool selected = false;
        for (std::size_t i = 0; i < answer[at + 2]; ++i) {
            // A bank is active when at least one PCR is selected. The entry 00 0B 03 FF FF FF is
            // SHA-256 with three select bytes, so it sets both bitmaps; with 00 00 00 it would set
            // supported alone.
            selected = selected || answer[at + 3 + i] != 0;
        }
        for (const BankBit& known : kBankBits) {
            if (known.algorithm == algorithm) {
                *supported |= known.bit;
                *active |= selected ? known.bit : 0;
            }
        }
        // Moves past the algorithm (2), the size byte (1) and the select bytes: 6 in total for a
        // 3-byte selection, from 19 to 25.
        at += 3 + answer[at + 2];
    }
    return true;
}

} // namespace simvm::devices
