/*
 * Takes the revision from an update's header in memory into the processor and publishes it in an
 * MSR on request.
 */
#include "microcode_update.h"

#include <cstring>

#include "processor.h"

namespace simvm {

namespace {
constexpr std::uint64_t kHeaderSize = 48;
constexpr std::uint64_t kRevisionOffset = 4;
} // namespace

void LoadMicrocodeUpdate(Processor& processor, std::uint64_t data_address) {
    // Written before the checks, so a refused load still shows as an MSR write.
    processor.write_msr(kMsrBiosUpdateTrigger, data_address);
    // An address below 48 would wrap around when the header size is subtracted.
    if (processor.RejectsMicrocode || data_address < kHeaderSize) {
        return;
    }
    std::uint32_t header_version = 0;
    std::uint32_t revision = 0;
    const auto* header = reinterpret_cast<const std::uint8_t*>(data_address - kHeaderSize);
    std::memcpy(&header_version, header, sizeof(header_version));
    std::memcpy(&revision, header + kRevisionOffset, sizeof(revision));
    // Any other header version leaves the running revision as it was.
    if (header_version == 1) {
        processor.MicrocodeRevision = revision;
    }
}

void LatchMicrocodeRevision(Processor& processor) {
    // Revision 0x2B reads as 0x0000002B00000000.
    processor.write_msr(kMsrBiosSignId, std::uint64_t{processor.MicrocodeRevision} << 32);
}

} // namespace simvm
