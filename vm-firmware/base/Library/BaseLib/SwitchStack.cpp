// The stack switch: checks the new stack and leaves the callee's shadow space below its top.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"

namespace {
constexpr UINTN kStackAlignment = 16;
constexpr UINTN kShadowSpace = 32;
} // namespace

VOID EFIAPI SwitchStack(IN SWITCH_STACK_ENTRY_POINT EntryPoint, IN VOID* Context1 OPTIONAL,
                        IN VOID* Context2 OPTIONAL, IN VOID* NewStack) {
    // clang-format off
    ASSERT(EntryPoint != ((void *) 0));
    ASSERT(NewStack != ((void *) 0));
    ASSERT(((UINTN)NewStack & (16 - 1)) == 0);
    // clang-format on
    auto* StackPointer = static_cast<UINT8*>(NewStack) - kShadowSpace;
    static_assert(kShadowSpace % kStackAlignment == 0);
    CpuStackSwitch(EntryPoint, Context1, Context2, StackPointer);
}
