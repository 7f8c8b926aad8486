// The statements of vm-sim smm that drive the SMM service drivers on the services machine, each as a
// peer outside the drivers calls them: a fault-tolerant write through the SMM protocol (as an SMM client),
// a lock-box save or restore through DXE's SMM communication (as the DXE side), a write of one of the
// memory-overwrite variables through the SMM variable driver (as a caller outside SMM). Each gives the
// line the script reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "smm/services_machine.h"

namespace simvm::smm {

// Runs its argument on the BSP of one SMI.
using InSmiRunner = std::function<void(const std::function<void()>&)>;

// Writes Data at (Lba, Offset) of the flash's block device through the SMM fault-tolerant-write protocol.
std::string FtwWriteStatement(SmmServicesMachine& m, const InSmiRunner& in_smi, std::uint64_t lba,
                              std::uint64_t offset, const std::vector<std::uint8_t>& data);
// Saves Length bytes at Address in guest memory under Guid, or restores the box into them (Length the
// buffer's size); a restore shows the first bytes it brought back.
std::string LockBoxStatement(SmmServicesMachine& m, bool save, const EFI_GUID& guid, std::uint64_t address,
                             std::uint64_t length);
// Sets MemoryOverwriteRequestControl or MemoryOverwriteRequestControlLock to one byte, NV+BS+RT.
std::string MorStatement(SmmServicesMachine& m, const InSmiRunner& in_smi, const std::string& name,
                         std::uint8_t value);
// Whether Name is one of the two memory-overwrite variables.
bool IsMorVariable(const std::string& name);
// The status as the statements report it.
std::string StatusText(EFI_STATUS status);

} // namespace simvm::smm
