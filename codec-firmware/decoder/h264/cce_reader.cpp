// The syntax-element reader of the header engine: element commands, end checks, drain, load and stop,
// and the long commands that wait for the CCE-done interrupt or the CCE watchdog.
#include "cce_reader.h"

#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_sys.h"

namespace {

// Core blocks lie 0x8000 bytes apart from 0xE0000000, so core 1's command register (0x800) is at
// 0xE0008800.
uint32_t Register(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

uint32_t Read(const CceReader* reader, uint32_t offset) {
    return hal_reg_read(Register(reader->core, offset));
}

void Write(const CceReader* reader, uint32_t offset, uint32_t value) {
    hal_reg_write(Register(reader->core, offset), value);
}

// Leaves the bit set on return. A caller that waits for the same bit again must clear it before
// starting the engine, or the next wait ends at once on the old event.
void WaitForStatus(const CceReader* reader, uint32_t bit) {
    while ((Read(reader, CCE_REG_STATUS) & bit) == 0) {
        hal_relax();
    }
}

} // namespace

// Touches no hardware register. Only the pointer to the done signal is kept, so the signal must
// outlive the reader.
void CceReader_Init(CceReader* reader, uint32_t core, const SignalRef* doneSignal) {
    reader->core = core;
    reader->watchdogEnabled = 1;
    reader->watchdogTime = CCE_WATCHDOG_TIME;
    reader->doneSignal = doneSignal;
    reader->errorCode = 0;
}

void CceReader_Push(CceReader* reader, uint32_t command) {
    Write(reader, CCE_REG_COMMAND, command);
}

uint32_t CceReader_Pop(CceReader* reader) {
    return Read(reader, CCE_REG_RESULT);
}

// A fixed-length read has no command byte: the bit count itself is the command word. The mask
// keeps a larger value from turning into another command.
uint32_t CceReader_U(CceReader* reader, uint32_t bits) {
    CceReader_Push(reader, bits & 0xFFu);
    return CceReader_Pop(reader);
}

uint32_t CceReader_Ue(CceReader* reader) {
    CceReader_Push(reader, CCE_CMD_UE);
    return CceReader_Pop(reader);
}

int32_t CceReader_Se(CceReader* reader) {
    CceReader_Push(reader, CCE_CMD_SE);
    return static_cast<int32_t>(CceReader_Pop(reader));
}

uint32_t CceReader_MoreRbspData(CceReader* reader) {
    CceReader_Push(reader, CCE_CMD_MORE_RBSP_DATA);
    return CceReader_Pop(reader);
}

// The count sits in bits 11 to 15 of the FIFO status: 0x2000 reads as 4 words, and 31 is the most
// it can report.
uint32_t CceReader_Waiting(const CceReader* reader) {
    return (Read(reader, CCE_REG_FIFO_STATUS) >> 11) & 0x1Fu;
}

uint32_t CceReader_BitPosition(const CceReader* reader) {
    return Read(reader, CCE_REG_BITS) + Read(reader, CCE_REG_BITS_REMOVED);
}

uint32_t CceReader_RbspBits(const CceReader* reader) {
    return Read(reader, CCE_REG_BITS);
}

bool CceReader_ErrCheck(CceReader* reader, const char* function, int line) {
    const uint32_t status = Read(reader, CCE_REG_STATUS);
    if ((status & CCE_STATUS_ERRORS) == 0) {
        return true;
    }
    // Clearing the bits lets the next check report new errors only; the failure itself lives on in
    // the error code.
    Write(reader, CCE_REG_STATUS_CLEAR, CCE_STATUS_ERRORS);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ERR_CHECK: status: %x errorBits: %x\n", function, line,
                     static_cast<unsigned>(status), static_cast<unsigned>(CCE_STATUS_ERRORS));
    QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
    reader->errorCode = CCE_ERROR_READER;
    return false;
}

bool CceReader_ResEmptyCheck(CceReader* reader, const char* function, int line) {
    const uint32_t status = Read(reader, CCE_REG_FIFO_STATUS);
    // Both bits must be set, hence the comparison with the whole mask: a status with only the
    // result-empty bit (4) fails. Nothing is drained here, so leftover results stay queued after a
    // failure.
    if ((status & CCE_FIFO_CLEAN) == CCE_FIFO_CLEAN) {
        return true;
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): RES_EMPTY_CHECK: status: %x\n", function, line,
                     static_cast<unsigned>(status));
    QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
    reader->errorCode = CCE_ERROR_READER;
    return false;
}

namespace {

// A payloadType or payloadSize: 0xFF bytes add 255 each, the first other byte ends it.
bool ReadSeiNumber(CceReader* reader, uint64_t* value) {
    *value = 0;
    // The bytes FF FF 05 give 255 + 255 + 5 = 515. Checking for errors after each byte also stops
    // a run of 0xFF once the engine reports a read error.
    for (;;) {
        const uint32_t byte = CceReader_U(reader, 8);
        if (!CceReader_ErrCheck(reader, __func__, __LINE__)) {
            return false;
        }
        *value += byte;
        if (byte != 0xFF) {
            return true;
        }
    }
}

} // namespace

void CceReader_WalkSeiMessages(CceReader* reader, uint32_t nalBytes, CceSeiPayloadFn payload, void* context) {
    for (;;) {
        uint64_t payloadType = 0;
        uint64_t payloadSize = 0;
        // The error code is tested as well as the read, so a code left from before the call also
        // ends the walk.
        if (!ReadSeiNumber(reader, &payloadType) || reader->errorCode != 0) {
            return;
        }
        if (!ReadSeiNumber(reader, &payloadSize) || reader->errorCode != 0 || payloadSize == 0) {
            return;
        }
        // A payload that reaches past the NAL unit would be read from the units behind it.
        const uint32_t start = CceReader_RbspBits(reader);
        // Testing the size alone first bounds it to 32 bits, which makes the cast below lossless.
        // With a 20-byte unit and 24 bits already read, a 17-byte payload just fits (24 + 136 =
        // 160), while 18 bytes are refused.
        if (payloadSize > nalBytes || uint64_t{start} + 8 * payloadSize > 8 * uint64_t{nalBytes}) {
            reader->errorCode = CCE_ERROR_READER;
            return;
        }
        payload(context, static_cast<uint32_t>(payloadType), static_cast<uint32_t>(payloadSize));
        // The payload parser must have popped a result for each command it pushed. A word left
        // behind would be taken as the answer to the next command, and every later element would
        // be off by one.
        if (!CceReader_ErrCheck(reader, __func__, __LINE__) ||
            !CceReader_ResEmptyCheck(reader, __func__, __LINE__)) {
            return;
        }
        // The payload parser can refuse a message through the error code alone, with no engine
        // error to see.
        if (reader->errorCode != 0) {
            return;
        }
        // Skip what the payload parser did not read.
        const uint32_t used = CceReader_RbspBits(reader) - start;
        // Guards the unsigned subtraction: when the parser read beyond its payload, nothing is
        // skipped.
        if (used <= 8 * payloadSize) {
            uint64_t left = 8 * payloadSize - used;
            // A 10-byte payload of which 7 bits were read leaves 73 bits, skipped as 32, 32 and 9.
            // Each skip also pops its result, which keeps the FIFOs paired.
            while (left > 31) {
                (void)CceReader_U(reader, 32);
                left -= 32;
            }
            (void)CceReader_U(reader, static_cast<uint32_t>(left & 0xFF));
        }
        if (!CceReader_ErrCheck(reader, __func__, __LINE__) || CceReader_MoreRbspData(reader) == 0) {
            return;
        }
    }
}

void CceReader_WriteRegister(CceReader* reader, uint32_t offset, uint32_t value) {
    Write(reader, offset, value);
}

void CceReader_WaitStatus(const CceReader* reader, uint32_t bit) {
    WaitForStatus(reader, bit);
}

void CceReader_ClearStatus(CceReader* reader, uint32_t bits) {
    Write(reader, CCE_REG_STATUS_CLEAR, bits);
}

void CceReader_Drain(CceReader* reader) {
    while ((Read(reader, CCE_REG_FIFO_STATUS) & CCE_FIFO_RESULT_EMPTY) == 0) {
        (void)CceReader_Pop(reader);
    }
}

// The hardware lock is taken before interrupts are locked and released after they are freed; keep
// this nesting.
void CceReader_SetWindow(uint32_t core, uint32_t attribute, uint32_t base, uint32_t size) {
    QuarnCoreCtrl_LockHw(core);
    QuarnSys_IntLock();
    hal_reg_write(Register(core, CCE_REG_WINDOW_ID), attribute);
    hal_reg_write(Register(core, CCE_REG_WINDOW_BASE), base);
    hal_reg_write(Register(core, CCE_REG_WINDOW_ID2), attribute);
    // The size is rounded down to a multiple of 256: 0x1234 is written as 0x1200.
    hal_reg_write(Register(core, CCE_REG_WINDOW_SIZE), size & ~0xFFu);
    (void)QuarnSys_IntFree();
    QuarnCoreCtrl_UnlockHw(core);
}

void CceReader_Load(CceReader* reader, uint32_t mode, uint32_t base, uint32_t size, uint32_t offset,
                    uint32_t count, uint32_t protectedSession, uint32_t protectionMode) {
    Write(reader, CCE_REG_MODE, mode);
    CceReader_SetWindow(reader->core, CceReader_BitstreamAttribute(protectedSession), base, size);
    Write(reader, CCE_REG_COUNT, count);
    Write(reader, CCE_REG_OFFSET, offset);
    // Errors and done bits of the previous unit must go before the load pulse, or the first check
    // on this unit would report them.
    Write(reader, CCE_REG_STATUS_CLEAR, CCE_STATUS_CLEAR_ALL);
    Write(reader, CCE_REG_PROTECTION, protectionMode);
    // Bit 1 holds the protected state through the whole pulse and only bit 0 toggles: 3 then 2 for
    // a protected session, 1 then 0 otherwise.
    const uint32_t load = protectedSession != 0 ? 2u : 0u;
    Write(reader, CCE_REG_LOAD, load | 1u);
    Write(reader, CCE_REG_LOAD, load);
}

void CceReader_Stop(CceReader* reader) {
    // A stopped bit left from an earlier stop would end the wait below before the engine has
    // halted.
    Write(reader, CCE_REG_STATUS_CLEAR, CCE_STATUS_STOPPED);
    Write(reader, CCE_REG_STOP, 1);
    Write(reader, CCE_REG_STOP, 0);
    WaitForStatus(reader, CCE_STATUS_STOPPED);
}

bool CceReader_LongCommand(CceReader* reader, uint32_t command, const char* watchdogFormat,
                           const char* function, int line, uint32_t* result) {
    (void)QuarnSignal_Clear(reader->doneSignal);
    // With interrupts locked, the done interrupt cannot be handled between the push and the arming
    // of the watchdog. The signal is cleared before the push so that an old completion does not
    // end the wait, and the wait comes after the unlock so that the interrupt can arrive.
    QuarnSys_IntLock();
    CceReader_Push(reader, command);
    QuarnCoreCtrl_SetCceWatchdog(reader->core, reader->watchdogEnabled != 0 ? reader->watchdogTime : 0);
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(reader->doneSignal);
    // Completion and timeout wake the same signal, so the watchdog has to be asked which one it
    // was. After a timeout no result is popped and *result stays unwritten.
    if (QuarnCoreCtrl_CceWatchdogFired(reader->core) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, watchdogFormat, function, line);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
        Write(reader, CCE_REG_RESET, 1);
        reader->errorCode = CCE_ERROR_WATCHDOG;
        return false;
    }
    *result = CceReader_Pop(reader);
    return true;
}

bool CceReader_WeightTable(CceReader* reader, uint32_t parameters, uint32_t command, uint32_t words[4]) {
    Write(reader, CCE_REG_WEIGHT_PARAMS, parameters);
    CceReader_Push(reader, command);
    WaitForStatus(reader, CCE_STATUS_WEIGHTS_DONE);
    // Cleared for the next table, whose wait would otherwise pass at once.
    Write(reader, CCE_REG_STATUS_CLEAR, CCE_STATUS_WEIGHTS_DONE);
    // The engine gives exactly four words for the table.
    if (CceReader_Waiting(reader) < 4) {
        reader->errorCode = CCE_ERROR_WEIGHT_TABLE;
        // Words of an incomplete table would otherwise be popped as results of later commands.
        CceReader_Drain(reader);
        return false;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        words[i] = CceReader_Pop(reader);
    }
    return true;
}
