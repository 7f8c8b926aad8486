/*
 * Simulates a command-driven flash chip over a byte array. A write is decoded through the swap,
 * then either settled at once in ROM and RAM mode or fed to a state machine, where command() arms
 * a program or erase and the next write carries it out. Both go through take_command(), which
 * numbers them, decides on refusals and cuts, and switches reads to the status byte. Code that
 * alters cells must then call changed() for the range it touched, or the file and the guest copy
 * fall behind.
 */
#include "parallel_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_memory.h"

namespace simvm {

namespace {

[[noreturn]] void FlashFileFault(const std::filesystem::path& path, const std::string& what) {
    std::fprintf(stderr, "sim/vm: flash file %s: %s\n", path.c_str(), what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The byte with the lower half (rounded down) of the bits that programming Data would clear cleared: what
// a program cut short by the power leaves.
std::uint8_t PartlyProgrammed(std::uint8_t old, std::uint8_t data) {
    // With old 0xFF and data 0x0F, four bits (0xF0) would clear; half of them, taken from the
    // lowest up, are bits 4 and 5, so 0xCF is left. If just one bit would clear, the half rounds
    // to zero and the byte stays as it was.
    std::uint8_t clearing = static_cast<std::uint8_t>(old & ~data);
    unsigned count = static_cast<unsigned>(std::popcount(clearing)) / 2;
    std::uint8_t result = old;
    for (unsigned bit = 0; bit < 8 && count > 0; ++bit) {
        if ((clearing & (1u << bit)) != 0) {
            result = static_cast<std::uint8_t>(result & ~(1u << bit));
            --count;
        }
    }
    return result;
}

} // namespace

std::string ParallelFlash::check_file(const std::filesystem::path& path, std::uint64_t volume_size) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Tested ahead of error, which may also be set for a missing path; a missing file is
    // acceptable here.
    if (status.type() == std::filesystem::file_type::not_found) {
        return {};
    }
    if (error) {
        return error.message();
    }
    if (status.type() != std::filesystem::file_type::regular) {
        return "not a regular file";
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return error.message();
    }
    // An empty file passes as well: the constructor treats it like a new one and fills it.
    if (size != 0 && size != volume_size) {
        char text[96];
        std::snprintf(text, sizeof(text), "holds 0x%llx bytes, the variable volume is 0x%llx",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(volume_size));
        return text;
    }
    return {};
}

ParallelFlash::ParallelFlash(IoBus& bus, ParallelFlashOptions options)
    : Bus(bus), Options(std::move(options)), Array(Options.Size, 0xFF) {
    if (Options.VariableVolumeSize > Options.Size || Options.BlockSize == 0 ||
        Options.Size % Options.BlockSize != 0) {
        std::fprintf(stderr, "sim/vm: flash geometry does not hold together\n");
        std::abort();
    }
    if (Options.Swap) {
        const BootBlockSwapRanges& swap = Options.Swap->ranges();
        // Size is compared first, so the subtractions after it cannot wrap, and an offset near the
        // top of the 64-bit range cannot slip through as offset + size could.
        if (swap.Size > Options.Size || swap.BootOffset > Options.Size - swap.Size ||
            swap.BackupOffset > Options.Size - swap.Size || swap.Size % Options.BlockSize != 0 ||
            swap.BootOffset % Options.BlockSize != 0 || swap.BackupOffset % Options.BlockSize != 0) {
            std::fprintf(stderr, "sim/vm: the boot-block swap names ranges outside the flash's blocks\n");
            std::abort();
        }
    }
    if (!Options.VariableFile.empty()) {
        const std::string problem = check_file(Options.VariableFile, Options.VariableVolumeSize);
        if (!problem.empty()) {
            FlashFileFault(Options.VariableFile, problem);
        }
        File = ::open(Options.VariableFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (File < 0) {
            FlashFileFault(Options.VariableFile, std::strerror(errno));
        }
        struct stat info {};
        ::fstat(File, &info);
        if (info.st_size == 0) {
            // Array is still all 0xFF and File is already open, so this writes a full erased
            // volume out.
            changed(0, Options.VariableVolumeSize); // a new file starts erased
        } else if (::pread(File, Array.data(), Options.VariableVolumeSize, 0) !=
                   static_cast<ssize_t>(Options.VariableVolumeSize)) {
            FlashFileFault(Options.VariableFile, "short read");
        }
    }
    // The window is claimed last, when the array already holds the file's contents.
    Bus.claim(Options.Base, Options.Size, *this);
}

ParallelFlash::~ParallelFlash() {
    Bus.release(*this);
    if (File >= 0) {
        ::close(File);
    }
}

std::vector<std::uint8_t> ParallelFlash::variable_volume() const {
    return {Array.begin(), Array.begin() + static_cast<std::ptrdiff_t>(Options.VariableVolumeSize)};
}

void ParallelFlash::load(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // Comparing against the room left avoids the overflow that offset + size could have.
    if (offset > Array.size() || bytes.size() > Array.size() - offset) {
        std::fprintf(stderr, "sim/vm: flash load outside the array\n");
        std::abort();
    }
    std::copy(bytes.begin(), bytes.end(), Array.begin() + static_cast<std::ptrdiff_t>(offset));
    changed(offset, bytes.size());
}

// Address 0 stands for no mirror. The whole array is copied at once, and changed() keeps the copy
// current from then on.
void ParallelFlash::mirror_to(std::uint64_t address) {
    Mirror = address;
    changed(0, Array.size());
}

// Call this after Array has been updated, since it copies from there. The file gets just the part
// inside the variable volume: with a volume of 0x84000, offset 0x83FFF and length 2 write one byte
// to the file, while the mirror receives both.
void ParallelFlash::changed(std::uint64_t offset, std::uint64_t length) {
    if (File >= 0 && offset < Options.VariableVolumeSize) {
        const std::uint64_t end = std::min(offset + length, Options.VariableVolumeSize);
        if (::pwrite(File, Array.data() + offset, end - offset, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(end - offset)) {
            FlashFileFault(Options.VariableFile, std::strerror(errno));
        }
    }
    if (Mirror != 0) {
        std::memcpy(GuestMemory::pointer(Mirror + offset), Array.data() + offset, length);
    }
}

std::uint64_t ParallelFlash::read(std::uint64_t offset, unsigned width, const AccessContext&) {
    // ROM and RAM have no status register, so in those modes reads give the array whatever Mode
    // says.
    const bool flash =
        Options.Mode == FlashProbeMode::Writable || Options.Mode == FlashProbeMode::WriteProtected;
    if (flash && Mode != State::ReadArray) {
        return PowerLost ? kStatusReady | kStatusProgramError | kStatusEraseError : Status;
    }
    std::uint64_t value = 0;
    // A read running past the end is cut short and its upper bytes stay zero. The offset itself
    // must lie inside the array, or the subtraction wraps.
    const unsigned bytes = static_cast<unsigned>(std::min<std::uint64_t>(width, Array.size() - offset));
    for (unsigned i = 0; i < bytes; ++i) {
        // Each byte is decoded separately, so a wide read that crosses the edge of a swapped range
        // still takes every byte from its proper cell.
        const std::uint64_t cell = Options.Swap ? Options.Swap->decode(offset + i) : offset + i;
        // Little-endian: cells 0x34, 0x12 read with width 2 give 0x1234.
        value |= std::uint64_t{Array[cell]} << (8 * i);
    }
    return value;
}

void ParallelFlash::write(std::uint64_t address, unsigned, std::uint64_t value, const AccessContext&) {
    const std::uint64_t offset = Options.Swap ? Options.Swap->decode(address) : address;
    // The device takes one byte per write, whatever the access width; higher bytes of value are
    // dropped.
    const auto byte = static_cast<std::uint8_t>(value);
    switch (Options.Mode) {
    case FlashProbeMode::Rom:
        Log.push_back(WriteRecord{WriteKind::RomIgnored, offset, byte, 0, false});
        return;
    case FlashProbeMode::Ram:
        Log.push_back(WriteRecord{WriteKind::RamStore, offset, byte, 0, false});
        Array[offset] = byte;
        changed(offset, 1);
        return;
    case FlashProbeMode::Writable:
    case FlashProbeMode::WriteProtected:
        break;
    }
    switch (Mode) {
    case State::ProgramSetUp:
        program(offset, byte);
        return;
    case State::EraseSetUp:
        if (byte == kEraseConfirm) {
            erase(offset);
        } else {
            Log.push_back(WriteRecord{WriteKind::Unknown, offset, byte, 0, false});
            // The status becomes 0xB0, ready with both error bits, which is how a broken command
            // sequence is reported. No command number is used up.
            Status |= kStatusReady | kStatusProgramError | kStatusEraseError;
            Mode = State::ReadStatus;
        }
        return;
    case State::ReadArray:
    case State::ReadStatus:
        command(offset, byte);
        return;
    }
}

void ParallelFlash::command(std::uint64_t offset, std::uint8_t value) {
    WriteKind kind = WriteKind::Command;
    switch (value) {
    case kProgram:
        Mode = State::ProgramSetUp;
        break;
    case kBlockErase:
        Mode = State::EraseSetUp;
        break;
    case kClearStatus:
        Status = 0;
        Mode = State::ReadArray;
        break;
    case kReadStatus:
        Mode = State::ReadStatus;
        break;
    case kReadArray:
        Mode = State::ReadArray;
        break;
    default:
        kind = WriteKind::Unknown;
        // An unknown byte drops back to reading the array. An erase confirm without its set-up
        // byte ends here too.
        Mode = State::ReadArray;
        break;
    }
    Log.push_back(WriteRecord{kind, offset, value, 0, false});
}

bool ParallelFlash::take_command(std::uint64_t offset, WriteKind kind, std::uint8_t value,
                                 std::uint8_t error_bit, bool& partial) {
    // Set before any decision, so that a refused command also ends in status mode with ready set
    // and a driver polling for ready does not hang.
    Mode = State::ReadStatus;
    Status |= kStatusReady;
    partial = false;
    if (PowerLost) {
        Log.push_back(WriteRecord{WriteKind::Refused, offset, value, 0, false});
        return false;
    }
    // Refused commands use up a number as well, so fail_command() and cut_power_at() must count
    // them; those arriving after a power cut do not.
    const std::uint64_t number = ++CommandCount;
    const bool refused = Options.Mode == FlashProbeMode::WriteProtected ||
                         offset >= Options.VariableVolumeSize || Failing.count(number) != 0;
    if (refused) {
        // Error bits accumulate: a later successful command leaves them set, and a clear-status
        // command resets them.
        Status |= error_bit;
        Log.push_back(WriteRecord{WriteKind::Refused, offset, value, number, false});
        return false;
    }
    // Numbers start at 1, so the default CutAt of 0 never matches.
    partial = CutAt == number;
    Log.push_back(WriteRecord{kind, offset, value, number, partial});
    return true;
}

void ParallelFlash::program(std::uint64_t offset, std::uint8_t data) {
    bool partial = false;
    if (!take_command(offset, WriteKind::Program, data, kStatusProgramError, partial)) {
        return;
    }
    const std::uint8_t old = Array[offset];
    // Programming can only turn ones into zeros: old 0xF0 with data 0x3C gives 0x30. Getting a one
    // back takes an erase.
    Array[offset] = partial ? PartlyProgrammed(old, data) : static_cast<std::uint8_t>(old & data);
    changed(offset, 1);
    // Set after the cut command has had its partial effect; from then on take_command() refuses
    // everything, so a later program cannot reset it.
    PowerLost = partial;
}

void ParallelFlash::erase(std::uint64_t offset) {
    // Any address in the block will do: with 0x1000-byte blocks, offset 0x1234 erases from 0x1000.
    const std::uint64_t block = offset - offset % Options.BlockSize;
    bool partial = false;
    if (!take_command(block, WriteKind::Erase, kEraseConfirm, kStatusEraseError, partial)) {
        return;
    }
    // With 0x1000-byte blocks, a cut erase sets the first 0x800 bytes to 0xFF and leaves the old
    // data in the rest.
    const std::uint64_t length = partial ? Options.BlockSize / 2 : Options.BlockSize;
    std::fill_n(Array.begin() + static_cast<std::ptrdiff_t>(block), length, 0xFF);
    changed(block, length);
    PowerLost = partial;
}

} // namespace simvm
