// Registering handlers for exception vectors: one per vector, only within the IDT the library filled.
#include <gtest/gtest.h>

#include <vector>

#include "Library/CpuExceptionHandlerLib.h"
#include "Platform/CpuInstructions.h"
#include "guest_memory.h"
#include "machine.h"

namespace {

constexpr std::uint64_t kIdt = 0x900000;

VOID EFIAPI PageFaultHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

TEST(VectorHandlerTest, ASecondHandlerForAVectorIsRefusedUntilTheFirstIsRemoved) {
    simvm::machine().reset();
    IA32_DESCRIPTOR idtr{static_cast<UINT16>(32 * sizeof(IA32_IDT_GATE_DESCRIPTOR) - 1), kIdt};
    CpuWriteIdtr(&idtr);
    ASSERT_EQ(CpuExceptionHandlersInit(), EFI_SUCCESS);
    EXPECT_EQ(RegisterVectorHandler(EXCEPT_X64_PAGE_FAULT, PageFaultHandler), EFI_SUCCESS);
    EXPECT_EQ(RegisterVectorHandler(EXCEPT_X64_PAGE_FAULT, PageFaultHandler), EFI_ALREADY_STARTED);
    EXPECT_EQ(RegisterVectorHandler(EXCEPT_X64_PAGE_FAULT, nullptr), EFI_SUCCESS);
    EXPECT_EQ(RegisterVectorHandler(EXCEPT_X64_PAGE_FAULT, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RegisterVectorHandler(EXCEPT_X64_PAGE_FAULT, PageFaultHandler), EFI_SUCCESS);
    EXPECT_EQ(RegisterVectorHandler(32, PageFaultHandler), EFI_UNSUPPORTED); // beyond the IDT
    // Every gate now leads to the library's stubs, in the 64-bit code segment.
    const auto* gates = reinterpret_cast<const IA32_IDT_GATE_DESCRIPTOR*>(simvm::GuestMemory::pointer(kIdt));
    for (unsigned v = 0; v < 32; ++v) {
        EXPECT_EQ(gates[v].Selector, 0x38) << v;
        EXPECT_EQ(gates[v].Type, 0x8E) << v;
    }
}

} // namespace
