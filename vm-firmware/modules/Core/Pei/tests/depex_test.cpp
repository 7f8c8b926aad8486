// Dependency expressions and the verification of files before they run.
#include "core_fixture.h"

namespace {

using core_test::CoreFixture;
using core_test::TestPpi;

// Builds dependency expressions byte by byte and evaluates them against a core that has one PPI
// installed and one missing, then checks the verdict on a file before it runs. Push and Evaluate
// turn opcodes and GUIDs into a program and hand it to the evaluator with its length, which is the
// sole bound on what may be read. The verification tests call PeimVerify first with no security
// PPI and then with one whose answer comes from gAnswer, a global that each step of the test sets
// before the call.
constexpr UINT8 kPush = 0x02;
constexpr UINT8 kAnd = 0x03;
constexpr UINT8 kOr = 0x04;
constexpr UINT8 kNot = 0x05;
constexpr UINT8 kTrue = 0x06;
constexpr UINT8 kFalse = 0x07;
constexpr UINT8 kEnd = 0x08;

class DepexTest : public CoreFixture {
protected:
    void SetUp() override {
        // The base set-up starts the core instance anew, so the PPI can be installed only after
        // it.
        CoreFixture::SetUp();
        ASSERT_EQ(Table().InstallPpi(Services(), &installed_.Descriptor), EFI_SUCCESS);
    }
    // Appends 17 bytes: the opcode and the 16 bytes of the GUID as they lie in memory.
    static void Push(std::vector<UINT8>& program, const EFI_GUID& guid) {
        program.push_back(kPush);
        const auto* bytes = reinterpret_cast<const UINT8*>(&guid);
        program.insert(program.end(), bytes, bytes + sizeof(guid));
    }
    // Evaluated from an odd address, as expressions lie unaligned in their sections.
    BOOLEAN Evaluate(const std::vector<UINT8>& program) {
        // One spare byte in front moves the program to an odd address; the size handed over still
        // counts the program alone.
        std::vector<UINT8> unaligned(program.size() + 1);
        std::copy(program.begin(), program.end(), unaligned.begin() + 1);
        return DepexEvaluate(&instance_, unaligned.data() + 1, program.size());
    }
    TestPpi installed_{0xD0};
    // The same value as TestPpi(0xD1) makes, so that a test can install this GUID later.
    const EFI_GUID missing_ = {0xD1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
};

TEST_F(DepexTest, OperatorsOnInstalledAndMissingPpis) {
    struct Case {
        const char* name;
        std::vector<int> words; // -1 the installed PPI, -2 the missing one, others opcodes
        BOOLEAN expected;
    };
    // An expression is TRUE only if END finds exactly one operand and that operand is TRUE: none
    // ("END") and two ("TRUE TRUE END") both give FALSE. The unknown opcodes follow a TRUE, so
    // their FALSE comes from the opcode and not from an empty stack.
    const Case cases[] = {
        {"PUSH installed END", {-1, kEnd}, TRUE},
        {"PUSH missing END", {-2, kEnd}, FALSE},
        {"PUSH installed PUSH missing AND END", {-1, -2, kAnd, kEnd}, FALSE},
        {"PUSH installed PUSH missing OR END", {-1, -2, kOr, kEnd}, TRUE},
        {"PUSH missing NOT END", {-2, kNot, kEnd}, TRUE},
        {"TRUE END", {kTrue, kEnd}, TRUE},
        {"FALSE NOT END", {kFalse, kNot, kEnd}, TRUE},
        {"END", {kEnd}, FALSE},
        {"TRUE TRUE END", {kTrue, kTrue, kEnd}, FALSE},
        {"AND with one operand", {kTrue, kAnd, kEnd}, FALSE},
        {"NOT with none", {kNot, kEnd}, FALSE},
        {"opcode 0x00", {kTrue, 0x00, kEnd}, FALSE},
        {"opcode 0x01", {kTrue, 0x01, kEnd}, FALSE},
        {"opcode 0x09", {kTrue, 0x09, kEnd}, FALSE},
        {"TRUE without END", {kTrue}, FALSE},
    };
    for (const Case& c : cases) {
        std::vector<UINT8> program;
        for (int word : c.words) {
            if (word == -1) {
                Push(program, installed_.Guid);
            } else if (word == -2) {
                Push(program, missing_);
            } else {
                program.push_back(static_cast<UINT8>(word));
            }
        }
        EXPECT_EQ(Evaluate(program), c.expected) << c.name;
    }
}

TEST_F(DepexTest, SixtyFourOperandsFitTheStackAndASixtyFifthDoesNot) {
    std::vector<UINT8> program;
    // The pushes all come before the first operator, so 64 operands are held at once. Each AND
    // takes two and leaves one, and 63 of them bring the stack down to the single result.
    for (int i = 0; i < 64; ++i) {
        Push(program, installed_.Guid);
    }
    std::vector<UINT8> full = program;
    for (int i = 0; i < 63; ++i) {
        full.push_back(kAnd);
    }
    full.push_back(kEnd);
    EXPECT_TRUE(Evaluate(full));
    Push(program, installed_.Guid);
    program.push_back(kEnd);
    EXPECT_FALSE(Evaluate(program));
}

TEST_F(DepexTest, AnExpressionEndsWithItsSection) {
    // A GUID cut off by the end of the section, and an expression that runs off its end without END: both
    // are FALSE, and nothing after the section is read.
    std::vector<UINT8> program;
    Push(program, installed_.Guid);
    program.push_back(kEnd);
    // The program has 18 bytes: opcode, GUID, END. A length of 17 leaves out END, and 10 cuts the
    // GUID after 9 of its 16 bytes. The bytes beyond are still there in the vector, so an
    // evaluator that read on would answer TRUE.
    EXPECT_FALSE(DepexEvaluate(&instance_, program.data(), program.size() - 1));
    EXPECT_FALSE(DepexEvaluate(&instance_, program.data(), 10));
    EXPECT_TRUE(DepexEvaluate(&instance_, program.data(), program.size()));
}

TEST_F(DepexTest, APushedGuidIsLookedUpWhenItsValueIsNeeded) {
    // FALSE together with a GUID stands for a value not yet known: the same operand turns TRUE
    // once the PPI is installed. TRUE needs no GUID, hence the null pointer further down.
    const DepexOperand Operand{FALSE, &missing_};
    EXPECT_FALSE(DepexOperandValue(&instance_, &Operand));
    TestPpi late(0xD1);
    ASSERT_EQ(Table().InstallPpi(Services(), &late.Descriptor), EFI_SUCCESS);
    EXPECT_TRUE(DepexOperandValue(&instance_, &Operand));
    const DepexOperand Known{TRUE, nullptr};
    EXPECT_TRUE(DepexOperandValue(&instance_, &Known));
}

// What SecurityDecide is to answer, and in Seen the authentication status it was called with.
struct SecurityAnswer {
    EFI_STATUS Status = EFI_SUCCESS;
    BOOLEAN Defer = FALSE;
    UINT32 Seen = 0;
};
SecurityAnswer gAnswer;

EFI_STATUS EFIAPI SecurityDecide(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_SECURITY2_PPI*,
                                 UINT32 AuthenticationStatus, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE,
                                 BOOLEAN* DeferExecution) {
    gAnswer.Seen = AuthenticationStatus;
    *DeferExecution = gAnswer.Defer;
    return gAnswer.Status;
}

TEST_F(DepexTest, WithoutASecurityPpiSignedImagesThatWereNotTestedOrFailedAreRefused) {
    // 0x02 is the signed bit, 0x04 not tested and 0x08 test failed. 0x0A (0x02 + 0x08) and 0x06
    // (0x02 + 0x04) are refused; a single bit is not enough, and those files get EFI_NOT_FOUND, as
    // there is no PPI to ask.
    const std::pair<UINT32, EFI_STATUS> cases[] = {{0x0A, EFI_SECURITY_VIOLATION},
                                                   {0x06, EFI_SECURITY_VIOLATION},
                                                   {0x02, EFI_NOT_FOUND},
                                                   {0x08, EFI_NOT_FOUND},
                                                   {0x00, EFI_NOT_FOUND}};
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(PeimVerify(&instance_, nullptr, nullptr, status), expected)
            << "status 0x" << std::hex << status;
    }
}

TEST_F(DepexTest, TheFirstSecurityPpiDecidesAndADeferralIsAViolation) {
    EFI_PEI_SECURITY2_PPI first = {SecurityDecide};
    // Has no function to call, so a core that chose this one could not pass the checks below.
    EFI_PEI_SECURITY2_PPI second = {nullptr};
    ASSERT_EQ(PpiNotifyList(&instance_, &gSecurityNotifyDescriptor, TRUE), EFI_SUCCESS);
    // The first descriptor lacks the terminate flag, so a single installation takes in both.
    EFI_PEI_PPI_DESCRIPTOR list[2] = {
        {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID*>(&gEfiPeiSecurity2PpiGuid), &first},
        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
         const_cast<EFI_GUID*>(&gEfiPeiSecurity2PpiGuid), &second}};
    ASSERT_EQ(Table().InstallPpi(Services(), list), EFI_SUCCESS);
    DispatchNotifyPass(&instance_);
    ASSERT_EQ(instance_.SecurityPpi, &first);
    gAnswer = SecurityAnswer{EFI_SUCCESS, FALSE, 0};
    // 0x0A is refused when no PPI is there; with one, its answer replaces that rule.
    EXPECT_EQ(PeimVerify(&instance_, nullptr, nullptr, 0x0A), EFI_SUCCESS);
    EXPECT_EQ(gAnswer.Seen, 0x0Au);
    // The status is still EFI_SUCCESS here, so the violation comes from the deferral alone.
    gAnswer.Defer = TRUE;
    EXPECT_EQ(PeimVerify(&instance_, nullptr, nullptr, 0), EFI_SECURITY_VIOLATION);
    gAnswer = SecurityAnswer{EFI_ACCESS_DENIED, FALSE, 0};
    EXPECT_EQ(PeimVerify(&instance_, nullptr, nullptr, 0), EFI_ACCESS_DENIED);
}

} // namespace
