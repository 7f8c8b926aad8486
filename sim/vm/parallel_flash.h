// The machine's parallel flash: a 4 MiB array just below 4 GiB (0x1000-byte blocks) on the MMIO bus with
// the command set of the firmware's flash driver. Reads in read-array mode give the array; in status mode
// the status byte (bit 7 ready, bit 4 program error, bit 5 erase error). Commands, written to an address in
// the window: 0x10 program (the next write is the data; programming only clears bits, new = old AND data),
// 0x20 then 0xD0 block erase (at the block's first byte), 0x50 clear status, 0x70 read status, 0xFF read
// array. A program or an erase leaves the device in status mode with the ready bit set.
//
// The first 0x84000 bytes are the variable volume: it is kept in a file, written through at every command
// that changes it, so that a machine started again over the same file finds what the last one left. The
// rest is the read-only code volume: program and erase commands there fail with their status bits.
//
// How the device answers the firmware's probe is chosen (writable flash, write-protected flash, ROM, RAM),
// and faults are injected by command number: every program and every erase the device takes is counted
// from 1, and a chosen command can fail with its error bit, or the power can be cut at it. A cut applies
// that command partly (half the bits a program would clear, the first half of an erased block) and nothing
// after it: later commands are refused and the status reports both errors.
//
// Code that reads the flash as memory (the PEI phase) can be given a copy of the array in guest memory that
// follows every change. Every write the device takes is logged.
//
// A chipset boot-block swap (boot_block_swap.h) may sit in front of the array: every read and write is
// then decoded through it to the cell it reaches, and the log names that cell. The guest-memory copy and
// array() show the cells as they lie, undecoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "boot_block_swap.h"
#include "io_bus.h"

namespace simvm {

enum class FlashProbeMode { Writable, WriteProtected, Rom, Ram };

struct ParallelFlashOptions {
    std::uint64_t Base = 0xFFC00000;
    std::uint64_t Size = 0x400000;
    std::uint64_t BlockSize = 0x1000;
    std::uint64_t VariableVolumeSize = 0x84000;
    // The variable volume's file: read when the device is made (a missing file starts erased and is
    // created), written through at every change. Empty: the volume lives in memory only.
    std::filesystem::path VariableFile;
    FlashProbeMode Mode = FlashProbeMode::Writable;
    // The boot-block swap in the address decoding; none by default. Shared, as it outlives the machine.
    std::shared_ptr<BootBlockSwap> Swap;
};

class ParallelFlash final : public BusDevice {
public:
    static constexpr std::uint8_t kProgram = 0x10;
    static constexpr std::uint8_t kBlockErase = 0x20;
    static constexpr std::uint8_t kEraseConfirm = 0xD0;
    static constexpr std::uint8_t kClearStatus = 0x50;
    static constexpr std::uint8_t kReadStatus = 0x70;
    static constexpr std::uint8_t kReadArray = 0xFF;
    static constexpr std::uint8_t kStatusReady = 0x80;
    static constexpr std::uint8_t kStatusEraseError = 0x20;
    static constexpr std::uint8_t kStatusProgramError = 0x10;

    // One write the device took, as it took it.
    enum class WriteKind {
        Command,   // a command byte (clear status, read status, read array, erase set-up, program set-up)
        Program,   // the data byte of a program
        Erase,     // the confirm byte of an erase (Offset: the block's first byte)
        Refused,   // a program or erase that failed (write-protected, code volume, injected, after a cut)
        Unknown,   // a byte the command set does not know, or a broken erase sequence
        RamStore,  // RAM mode: the byte went into the array
        RomIgnored // ROM mode: the write went nowhere
    };
    struct WriteRecord {
        WriteKind Kind;
        std::uint64_t Offset; // of the cell, from the window's base
        std::uint8_t Value;
        std::uint64_t Command; // the number of the program or erase (0 for the others)
        bool Cut;              // the power was cut at this command
    };

    // Claims [Base, Base + Size) on the bus; aborts with a message when the file cannot be used.
    ParallelFlash(IoBus& bus, ParallelFlashOptions options);
    ~ParallelFlash() override;
    ParallelFlash(const ParallelFlash&) = delete;
    ParallelFlash& operator=(const ParallelFlash&) = delete;

    // Empty when Path can hold the variable volume (missing, or a regular file of exactly its size),
    // else why not.
    static std::string check_file(const std::filesystem::path& path, std::uint64_t volume_size = 0x84000);

    [[nodiscard]] const ParallelFlashOptions& options() const { return Options; }
    // The whole array as it is now; the variable volume is its first VariableVolumeSize bytes.
    [[nodiscard]] std::span<const std::uint8_t> array() const { return Array; }
    [[nodiscard]] std::vector<std::uint8_t> variable_volume() const;
    // The host's own writes (a platform's factory image): into the array and the file, logged nowhere.
    void load(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void set_mode(FlashProbeMode mode) { Options.Mode = mode; }

    // Programs and erases taken so far (the number the next one gets, minus one).
    [[nodiscard]] std::uint64_t commands() const { return CommandCount; }
    // Command N (counted from 1) fails with its error bit and changes nothing.
    void fail_command(std::uint64_t number) { Failing.insert(number); }
    // Power goes at command N: it is applied partly and nothing after it is.
    void cut_power_at(std::uint64_t number) { CutAt = number; }
    [[nodiscard]] bool power_lost() const { return PowerLost; }
    [[nodiscard]] const std::vector<WriteRecord>& log() const { return Log; }
    void clear_log() { Log.clear(); }

    // Keeps a copy of the array at Address in guest memory, updated at every change.
    void mirror_to(std::uint64_t address);

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    enum class State { ReadArray, ReadStatus, ProgramSetUp, EraseSetUp };

    void command(std::uint64_t offset, std::uint8_t value);
    void program(std::uint64_t offset, std::uint8_t data);
    void erase(std::uint64_t offset);
    // Numbers the next program or erase; false when it must not change the array (the error bit is then
    // set). Partial receives whether the power goes during it.
    bool take_command(std::uint64_t offset, WriteKind kind, std::uint8_t value, std::uint8_t error_bit,
                      bool& partial);
    void changed(std::uint64_t offset, std::uint64_t length);

    IoBus& Bus;
    ParallelFlashOptions Options;
    std::vector<std::uint8_t> Array;
    int File = -1;
    State Mode = State::ReadArray;
    std::uint8_t Status = 0;
    std::uint64_t CommandCount = 0;
    std::set<std::uint64_t> Failing;
    std::uint64_t CutAt = 0;
    bool PowerLost = false;
    std::vector<WriteRecord> Log;
    std::uint64_t Mirror = 0;
};

} // namespace simvm
