// Dependency expressions: byte-coded postfix programs over PPI GUIDs. A pushed GUID is looked up only when
// an operator needs its value, so a PPI installed between the push and the operator counts. A malformed
// program is FALSE, which keeps its file waiting.
#include "PhaseOneKernel.h"

namespace {

// These are the byte values found in the dependency section, so they must not be renumbered. A
// value not listed, such as 0x00, ends the evaluation with FALSE.
enum DepexOpcode : UINT8 {
    EFI_DEP_PUSH = 0x02,
    EFI_DEP_AND = 0x03,
    EFI_DEP_OR = 0x04,
    EFI_DEP_NOT = 0x05,
    EFI_DEP_TRUE = 0x06,
    EFI_DEP_FALSE = 0x07,
    EFI_DEP_END = 0x08,
};

// One opcode byte and the 16 bytes of the GUID, 17 in all.
constexpr UINTN kPushLength = 1 + sizeof(EFI_GUID);

// Shared exit for stack errors: too few operands, a full stack, or a depth other than one at END.
BOOLEAN Underflow() {
    DEBUG((DEBUG_DISPATCH, "  RESULT = FALSE (Underflow Error)\n"));
    return FALSE;
}

const CHAR8* TruthText(BOOLEAN Value) {
    return Value ? "TRUE" : "FALSE";
}

} // namespace

// An operand is either settled, with a null Guid and its value in Result, or a GUID still to be
// looked up. A lookup counts as TRUE when the PPI is found; the interface itself is not used.
BOOLEAN DepexOperandValue(CoreInstance* Instance, const DepexOperand* Operand) {
    if (Operand->Guid == NULL) {
        return Operand->Result;
    }
    // The GUID lies unaligned inside the expression.
    EFI_GUID Guid;
    CopyMem(&Guid, Operand->Guid, sizeof(Guid));
    VOID* Ppi = NULL;
    return EFI_ERROR(PeiLocatePpi(const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer), &Guid, 0,
                                  NULL, &Ppi))
               ? FALSE
               : TRUE;
}

BOOLEAN DepexEvaluate(CoreInstance* Instance, CONST VOID* Expression, UINTN Length) {
    DepexOperand Stack[DEPEX_STACK_SIZE];
    UINTN Depth = 0;
    const auto* Opcode = static_cast<const UINT8*>(Expression);
    const auto* End = Opcode + Length;
    // The expression ends with its section: an expression that runs past it without END is FALSE.
    while (Opcode < End) {
        switch (*Opcode) {
        case EFI_DEP_PUSH: {
            if (Depth == DEPEX_STACK_SIZE) {
                return Underflow();
            }
            // Compares the bytes left, so the GUID is not read beyond the section: with 10 bytes
            // left, a push needing 17 fails.
            if (static_cast<UINTN>(End - Opcode) < kPushLength) {
                DEBUG((DEBUG_DISPATCH, "  RESULT = FALSE (Expression ends inside a GUID)\n"));
                return FALSE;
            }
            Stack[Depth] = DepexOperand{FALSE, reinterpret_cast<CONST EFI_GUID*>(Opcode + 1)};
            EFI_GUID Guid;
            CopyMem(&Guid, Opcode + 1, sizeof(Guid));
            // This lookup just feeds the log line; the operand on the stack stays unsettled.
            DEBUG((DEBUG_DISPATCH, "  PUSH GUID(%g) = %a\n", &Guid,
                   TruthText(DepexOperandValue(Instance, &Stack[Depth]))));
            ++Depth;
            Opcode += kPushLength;
            // Skips the single-byte step at the end of the loop, since the whole push is already
            // passed.
            continue;
        }
        case EFI_DEP_AND:
        case EFI_DEP_OR: {
            const BOOLEAN And = *Opcode == EFI_DEP_AND ? TRUE : FALSE;
            DEBUG((DEBUG_DISPATCH, And ? "  AND\n" : "  OR\n"));
            if (Depth < 2) {
                return Underflow();
            }
            // The top operand is popped, and the one below is overwritten just when the top
            // decides the result. TRUE AND x is x, so x stays as it is, perhaps still a GUID to
            // look up later.
            const BOOLEAN Value = DepexOperandValue(Instance, &Stack[--Depth]);
            if (And && !Value) {
                Stack[Depth - 1] = DepexOperand{FALSE, NULL};
            } else if (!And && Value) {
                Stack[Depth - 1] = DepexOperand{TRUE, NULL};
            }
            break;
        }
        case EFI_DEP_NOT:
            DEBUG((DEBUG_DISPATCH, "  NOT\n"));
            if (Depth < 1) {
                return Underflow();
            }
            Stack[Depth - 1] =
                DepexOperand{DepexOperandValue(Instance, &Stack[Depth - 1]) ? FALSE : TRUE, NULL};
            break;
        case EFI_DEP_TRUE:
        case EFI_DEP_FALSE:
            DEBUG((DEBUG_DISPATCH, *Opcode == EFI_DEP_TRUE ? "  TRUE\n" : "  FALSE\n"));
            if (Depth == DEPEX_STACK_SIZE) {
                return Underflow();
            }
            Stack[Depth++] = DepexOperand{*Opcode == EFI_DEP_TRUE ? TRUE : FALSE, NULL};
            break;
        case EFI_DEP_END: {
            DEBUG((DEBUG_DISPATCH, "  END\n"));
            if (Depth != 1) {
                return Underflow();
            }
            // For a program of one push and END, this is the lookup that decides.
            const BOOLEAN Result = DepexOperandValue(Instance, &Stack[0]);
            DEBUG((DEBUG_DISPATCH, "  RESULT = %a\n", TruthText(Result)));
            return Result;
        }
        default:
            DEBUG((DEBUG_DISPATCH, "  RESULT = FALSE (Invalid opcode)\n"));
            return FALSE;
        }
        ++Opcode;
    }
    DEBUG((DEBUG_DISPATCH, "  RESULT = FALSE (Expression without END)\n"));
    return FALSE;
}
