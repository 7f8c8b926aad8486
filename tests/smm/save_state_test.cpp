// Save-state access through EFI_SMM_CPU_PROTOCOL: every register's width, offset and status, the I/O
// information of the OUT that raised the SMI, and a written RIP that RSM resumes at.
#include <cstring>

#include "Protocol/SmmCpu.h"
#include "SmiEntryTemplate.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

// The protocol comes from the SMM core's own database, and both tests look it up inside the SMI
// body, where the handler runs as the BSP.
class SaveStateTest : public SmmFixture {
protected:
    EFI_SMM_CPU_PROTOCOL* Cpu() { return Protocol<EFI_SMM_CPU_PROTOCOL>(gEfiSmmCpuProtocolGuid); }
};

// One register's place in the save-state map, as two dwords. High is used only when Width is above
// 4, so its 0 in the narrower rows is never taken as an offset.
struct RegisterCase {
    EFI_SMM_SAVE_STATE_REGISTER Register;
    unsigned Width;
    std::uint32_t Low;
    std::uint32_t High; // 0: none
    // Selects the status a full-width write must return: EFI_SUCCESS when true, EFI_UNSUPPORTED
    // when false.
    bool Writable;
};

// The AMD64 map, offsets from SMBASE + 0xFC00.
const RegisterCase kRegisters[] = {
    {EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 8, 0x268, 0x26C, false},
    {EFI_SMM_SAVE_STATE_REGISTER_IDTBASE, 8, 0x288, 0x28C, false},
    {EFI_SMM_SAVE_STATE_REGISTER_LDTBASE, 8, 0x278, 0x27C, false},
    {EFI_SMM_SAVE_STATE_REGISTER_GDTLIMIT, 2, 0x264, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_IDTLIMIT, 2, 0x284, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_LDTLIMIT, 4, 0x274, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_ES, 2, 0x200, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_CS, 2, 0x210, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_SS, 2, 0x220, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_DS, 2, 0x230, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_FS, 2, 0x240, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_GS, 2, 0x250, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_LDTR_SEL, 2, 0x270, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_TR_SEL, 2, 0x290, 0, false},
    {EFI_SMM_SAVE_STATE_REGISTER_DR7, 8, 0x360, 0x364, false},
    {EFI_SMM_SAVE_STATE_REGISTER_DR6, 8, 0x368, 0x36C, false},
    {EFI_SMM_SAVE_STATE_REGISTER_R8, 8, 0x3B8, 0x3BC, true},
    {static_cast<EFI_SMM_SAVE_STATE_REGISTER>(31), 8, 0x3B0, 0x3B4, true}, // R9
    {static_cast<EFI_SMM_SAVE_STATE_REGISTER>(32), 8, 0x3A8, 0x3AC, true},
    {static_cast<EFI_SMM_SAVE_STATE_REGISTER>(33), 8, 0x3A0, 0x3A4, true},
    {static_cast<EFI_SMM_SAVE_STATE_REGISTER>(34), 8, 0x398, 0x39C, true},
    {static_cast<EFI_SMM_SAVE_STATE_REGISTER>(35), 8, 0x390, 0x394, true},
    {static_cast<EFI_SMM_SAVE_STATE_REGISTER>(36), 8, 0x388, 0x38C, true},
    {EFI_SMM_SAVE_STATE_REGISTER_R15, 8, 0x380, 0x384, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, 0x3F8, 0x3FC, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RBX, 8, 0x3E0, 0x3E4, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RCX, 8, 0x3F0, 0x3F4, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RDX, 8, 0x3E8, 0x3EC, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RSP, 8, 0x3D8, 0x3DC, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RBP, 8, 0x3D0, 0x3D4, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RSI, 8, 0x3C8, 0x3CC, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RDI, 8, 0x3C0, 0x3C4, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RIP, 8, 0x378, 0x37C, true},
    {EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, 8, 0x370, 0x374, true},
    {EFI_SMM_SAVE_STATE_REGISTER_CR0, 8, 0x358, 0x35C, false},
    {EFI_SMM_SAVE_STATE_REGISTER_CR3, 8, 0x350, 0x354, false},
    {EFI_SMM_SAVE_STATE_REGISTER_CR4, 8, 0x348, 0x34C, false},
};

TEST_F(SaveStateTest, EveryRegisterHasItsWidthOffsetAndWritability) {
    Boot(2);
    // The map of CPU 1, an AP. Filling it leaves the BSP's own saved registers alone while the BSP
    // runs this body.
    const std::uint64_t map = M->SmBase(1) + SMM_SAVE_STATE_MAP_OFFSET;
    InNextSmi([&] {
        EFI_SMM_CPU_PROTOCOL* cpu = Cpu();
        // A distinct byte pattern in the whole map of CPU 1.
        for (unsigned i = 0; i < 0x400; ++i) {
            // Since 7 is odd, any 256 consecutive bytes all differ, so a read from a nearby wrong
            // offset shows up. Offset 0x268 holds 616 * 7 + 3 = 4315, stored as 0xDB, and 0x26C
            // holds 0xF7.
            GuestMemory::pointer(map)[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        for (const RegisterCase& c : kRegisters) {
            // Larger than any register, because the refused read below asks for Width + 1 bytes,
            // up to 9.
            std::uint8_t got[16] = {};
            ASSERT_EQ(cpu->ReadSaveState(cpu, c.Width, c.Register, 1, got), EFI_SUCCESS) << c.Register;
            std::uint8_t want[8] = {};
            // The expected value is taken from the map before this register is written. GDTBASE
            // joins the dwords at 0x268 and 0x26C, while a 2-byte selector copies only two bytes
            // from Low.
            std::memcpy(want, GuestMemory::pointer(map + c.Low), c.Width < 4 ? c.Width : 4);
            if (c.Width > 4) {
                std::memcpy(want + 4, GuestMemory::pointer(map + c.High), c.Width - 4);
            }
            EXPECT_EQ(std::memcmp(got, want, c.Width), 0) << "register " << c.Register;
            // Asking for one byte more than the register has must be refused, for example 3 bytes
            // of CS or 9 of RAX.
            EXPECT_EQ(cpu->ReadSaveState(cpu, c.Width + 1, c.Register, 1, got), EFI_INVALID_PARAMETER)
                << c.Register;
            const std::uint64_t value = 0x1122334455667788;
            EXPECT_EQ(cpu->WriteSaveState(cpu, c.Width, c.Register, 1, &value),
                      c.Writable ? EFI_SUCCESS : EFI_UNSUPPORTED)
                << "register " << c.Register;
        }
        std::uint8_t buffer[16];
        // 11 falls in the gap that the enumeration leaves between LDTINFO and ES. LDTINFO itself
        // is a named register but has no place in this map, so both get the same answer.
        EXPECT_EQ(cpu->ReadSaveState(cpu, 8, static_cast<EFI_SMM_SAVE_STATE_REGISTER>(11), 1, buffer),
                  EFI_NOT_FOUND);
        EXPECT_EQ(cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_LDTINFO, 1, buffer), EFI_NOT_FOUND);
        // With two processors the valid indices are 0 and 1, so 2 is the first one out of range.
        EXPECT_EQ(cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 2, buffer),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, nullptr),
                  EFI_INVALID_PARAMETER);
        // LMA is not a stored field of the table above but a one-byte answer, 64 standing for long
        // mode.
        std::uint8_t lma = 0;
        EXPECT_EQ(cpu->ReadSaveState(cpu, 1, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, &lma), EFI_SUCCESS);
        EXPECT_EQ(lma, 64);
        UINT64 id = 0;
        EXPECT_EQ(cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, 1, &id), EFI_SUCCESS);
        EXPECT_EQ(id, 1u);
        // The I/O information can only be read, so a write finds no such register. The buffer is
        // valid, which keeps the null check from deciding the result.
        EXPECT_EQ(cpu->WriteSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_IO, 1, &id), EFI_NOT_FOUND);
    });
}

TEST_F(SaveStateTest, TheIoInformationNamesTheOutThatRaisedTheSmiAndAWrittenRipIsWhereRsmResumes) {
    Boot(2);
    // The upper bytes are set so that the OUT is seen to replace AL alone: 0x123456AB becomes
    // 0x12345600, whose low 16 bits are 0x5600.
    machine().processors().at(0).general().Rax = 0x123456AB;
    EFI_SMM_SAVE_STATE_IO_INFO bsp{}, ap{};
    // Each status starts as a value the test does not expect, so a handler that never ran fails
    // the checks.
    EFI_STATUS bsp_status = EFI_NOT_READY, ap_status = EFI_SUCCESS;
    std::uint16_t ax = 0;
    InNextSmi([&] {
        EFI_SMM_CPU_PROTOCOL* cpu = Cpu();
        bsp_status = cpu->ReadSaveState(cpu, sizeof(bsp), EFI_SMM_SAVE_STATE_REGISTER_IO, 0, &bsp);
        ap_status = cpu->ReadSaveState(cpu, sizeof(ap), EFI_SMM_SAVE_STATE_REGISTER_IO, 1, &ap);
        // A read narrower than the register is allowed and returns its low bytes.
        cpu->ReadSaveState(cpu, 2, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &ax);
        const UINT64 rip = 0xFEEDC0DE;
        // This changes only the saved copy. The AP loads it at RSM, so the result can be checked
        // only after InNextSmi has returned.
        cpu->WriteSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RIP, 1, &rip);
    });
    EXPECT_EQ(bsp_status, EFI_SUCCESS);
    EXPECT_EQ(bsp.IoPort, 0xB2);
    EXPECT_EQ(bsp.IoWidth, EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8);
    EXPECT_EQ(bsp.IoType, EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT);
    EXPECT_EQ(bsp.IoData, 0u); // the value the SMI was raised with
    // The AP executed no OUT of its own, so its map has no I/O access to describe.
    EXPECT_EQ(ap_status, EFI_NOT_FOUND);
    EXPECT_EQ(ax, 0x5600); // low 16 bits of RAX: the value written to the port in AL
    EXPECT_EQ(machine().processors().at(1).LastResumeRip, 0xFEEDC0DEu);
}

} // namespace
