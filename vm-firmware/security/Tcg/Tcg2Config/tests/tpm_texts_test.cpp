// TpmSetupForm's TPM queries on the TCG2 stand-in: against swtpm, the texts agree with what tpm2_getcap reads
// from the same TPM (manufacturer and firmware version, active and supported banks, also after
// tpm2_pcrallocate and a restart); against canned answers, allocations the form cannot show give
// "[Unknown]" and broken responses are errors, never reads past the response.
#include "Tcg2ConfigTpm.h"

#include "devices/tcg2_protocol.h"
#include "dxe/dxe_core.h"
#include "machine.h"
#include "support/tpm2_getcap_oracle.h"
#include "swtpm.h"

#include "Library/UefiServiceTables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

int Shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        *output += buffer.data();
    }
    const int status = pclose(pipe);
    // A command ended by a signal gives -1, the same as a pipe that could not be opened, so 0
    // always means a normal successful exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the low byte of each character, which is enough for the ASCII texts compared here. The
// text must end with a zero character.
std::string Narrow(const CHAR16* text) {
    std::string out;
    for (; *text != 0; ++text) {
        out += static_cast<char>(*text);
    }
    return out;
}

// A capability response: header with the given code, more-data 0, then the data bytes.
Bytes Response(const Bytes& data, std::uint32_t code = 0) {
    // Tag 0x8001, four bytes of size, four of response code and the more-data byte make 11 bytes;
    // size and code are filled in below, once the total is known.
    Bytes out = {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), data.begin(), data.end());
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) {
        // Big-endian, highest byte first: with eight data bytes the size is 19, stored as 00 00 00
        // 13.
        out[2 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        out[6 + i] = static_cast<std::uint8_t>(code >> (24 - 8 * i));
    }
    return out;
}

class TpmTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++assertions_;
            return true;
        });
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        gBS = core_->SystemTable()->BootServices;
        // Makes the code under test look the protocol up again instead of using a pointer into an
        // earlier test's core.
        mTcg2Protocol = NULL;
    }
    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::printf("%s", simvm::machine().debug_console().output().c_str());
        }
        tcg2_.reset();
        swtpm_.reset();
        core_.reset();
        gBS = NULL;
        mTcg2Protocol = NULL;
    }
    void StartSwtpm(bool keep_state = false) {
        tcg2_.reset();
        swtpm_.reset();
        mTcg2Protocol = NULL;
        swtpm_ = std::make_unique<simvm::SwtpmProcess>(StateDir(), keep_state);
        ASSERT_TRUE(swtpm_->ok()) << swtpm_->error();
        client_ = std::make_unique<simvm::SwtpmClient>("127.0.0.1", swtpm_->port());
        // The callback looks up client_ at each command.
        tcg2_ = std::make_unique<simvm::devices::Tcg2ProtocolStandIn>(
            *core_, [this](const Bytes& command) { return client_->Execute(command); });
    }
    // Gives the same answer to every command, whatever it asks. Unlike StartSwtpm it leaves
    // mTcg2Protocol alone, so a test that changes the answer clears that pointer itself.
    void Canned(Bytes answer) {
        tcg2_ = std::make_unique<simvm::devices::Tcg2ProtocolStandIn>(
            *core_, [answer](const Bytes&) { return answer; });
    }
    // The process id keeps test processes running side by side out of each other's TPM state.
    static std::string StateDir() { return std::string(SWTPM_STATE_DIR) + "/" + std::to_string(getpid()); }
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::SwtpmProcess> swtpm_;
    std::unique_ptr<simvm::SwtpmClient> client_;
    std::unique_ptr<simvm::devices::Tcg2ProtocolStandIn> tcg2_;
    int assertions_ = 0;
};

TEST_F(TpmTextsTest, HidFollowsTheManufacturerAndFirmwareVersionTpm2GetcapReads) {
    StartSwtpm();
    const tcg2_oracle::Hid hid = tcg2_oracle::HidOf(swtpm_->Tcti());
    EXPECT_EQ(hid.manufacturer, "IBM"); // three letters: the fourth byte is NUL

    CHAR16 text[TCG2_CONFIG_TEXT_MAX];
    Tcg2ConfigHidText(text);
    // The expected text is the manufacturer followed by four digits, two for each half of the
    // version: 0x00010002 would give "0102".
    EXPECT_EQ(Narrow(text), hid.text);
    EXPECT_EQ(assertions_, 0);
}

TEST_F(TpmTextsTest, BankTextsAreTheBanksTpm2GetcapListsAlsoAfterAnAllocationAndARestart) {
    StartSwtpm();
    // Round 0 sees the banks of a fresh TPM, round 1 those left after the allocation made at the
    // end of round 0.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto [supported, active] = tcg2_oracle::PcrBanks(swtpm_->Tcti());
        CHAR16 active_text[TCG2_CONFIG_TEXT_MAX];
        CHAR16 supported_text[TCG2_CONFIG_TEXT_MAX];
        UINT8 info[5] = {};
        // The firmware supports SHA256 and SHA384 only: only their info bytes may be set.
        Tcg2ConfigPcrBankTexts(EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384, active_text,
                               supported_text, info);
        EXPECT_EQ(Narrow(active_text), active);
        EXPECT_EQ(Narrow(supported_text), supported);
        // The info bytes follow the order SHA1, SHA256, SHA384, SHA512, SM3_256. SHA1 and SHA512
        // are missing from the mask passed in, so their bytes stay 0 even if the TPM has those
        // banks.
        EXPECT_EQ(info[0], 0);
        EXPECT_EQ(info[1], supported.find("SHA256") != std::string::npos ? 1 : 0);
        EXPECT_EQ(info[3], 0);

        UINT32 banks = 0;
        // Takes the bitmap from the protocol itself, so the same list of active banks is reached
        // by a second route.
        ASSERT_EQ(tcg2_->Protocol()->GetActivePcrBanks(tcg2_->Protocol(), &banks), EFI_SUCCESS);
        CHAR16 bitmap_text[TCG2_CONFIG_TEXT_MAX];
        Tcg2ConfigHashBitmapText(banks, bitmap_text);
        EXPECT_EQ(Narrow(bitmap_text), active);
        if (round == 0) {
            std::string output;
            ASSERT_EQ(Shell("tpm2_pcrallocate -T '" + swtpm_->Tcti() +
                                "' sha1:all+sha256:none+sha384:none+sha512:none",
                            &output),
                      0)
                << output;
            // A new PCR allocation takes effect only when the TPM starts again, and it survives
            // here only because the state is kept.
            StartSwtpm(/*keep_state=*/true);
            // Proves that the allocation took hold; otherwise round 1 would merely repeat round 0.
            EXPECT_EQ(tcg2_oracle::PcrBanks(swtpm_->Tcti()).active, "SHA1");
        }
    }
}

TEST_F(TpmTextsTest, AllocationsTheFormCannotShowGiveUnknown) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // The data is the capability (5), a bank count, then an algorithm, a select size and the
    // select bytes for each bank. In "selection cut short" the count is 2, but the second bank
    // ends after its algorithm 0x0004.
    const Case cases[] = {
        {"six banks", {0, 0, 0, 5, 0, 0, 0, 6}},
        {"select size 4", {0, 0, 0, 5, 0, 0, 0, 1, 0x00, 0x0B, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"selection cut short", {0, 0, 0, 5, 0, 0, 0, 2, 0x00, 0x0B, 3, 0xFF, 0xFF, 0xFF, 0x00, 0x04}},
        {"select bytes cut short", {0, 0, 0, 5, 0, 0, 0, 1, 0x00, 0x0B, 3, 0xFF}},
        {"no count", {0, 0, 0, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mTcg2Protocol = NULL;
        Canned(Response(c.data));
        CHAR16 active[TCG2_CONFIG_TEXT_MAX];
        CHAR16 supported[TCG2_CONFIG_TEXT_MAX];
        UINT8 info[5] = {};
        // The mask names all five algorithms, so info bytes of 0 can come only from the refused
        // answer.
        Tcg2ConfigPcrBankTexts(0x1F, active, supported, info);
        EXPECT_EQ(Narrow(active), "[Unknown]");
        EXPECT_EQ(Narrow(supported), "[Unknown]");
        EXPECT_EQ(Bytes(info, info + 5), Bytes(5, 0));
    }
    // Five banks of three bytes is what the form can show: SHA1 without PCRs is listed only as supported.
    mTcg2Protocol = NULL;
    // Bank 0x0004 has three zero select bytes and bank 0x000B three of 0xFF, so both are supported
    // but only the second is active.
    Canned(Response({0, 0, 0, 5, 0, 0, 0, 2, 0x00, 0x04, 3, 0, 0, 0, 0x00, 0x0B, 3, 0xFF, 0xFF, 0xFF}));
    CHAR16 active[TCG2_CONFIG_TEXT_MAX];
    CHAR16 supported[TCG2_CONFIG_TEXT_MAX];
    UINT8 info[5] = {};
    Tcg2ConfigPcrBankTexts(0x1F, active, supported, info);
    EXPECT_EQ(Narrow(active), "SHA256");
    EXPECT_EQ(Narrow(supported), "SHA1, SHA256");
    EXPECT_EQ(Bytes(info, info + 5), (Bytes{1, 1, 0, 0, 0}));
}

TEST_F(TpmTextsTest, BrokenResponsesAndAMissingProtocolAreErrors) {
    UINT8 more = 0;
    UINT8 data[TPM_CAPABILITY_DATA_MAX];
    UINT32 size = 0;
    // No TCG2 protocol at all.
    EXPECT_EQ(Tpm2GetCapability(TPM_CAP_PCRS, 0, 1, &more, data, &size), EFI_NOT_FOUND);
    EXPECT_NE(simvm::machine().debug_console().output().find("Tpm2SubmitCommand - Tcg2 - Not Found"),
              std::string::npos);

    // An 11-byte response, and one with an error code.
    Canned(Response({}));
    // The code in this response is 0, so it is refused for its length and not for an error.
    EXPECT_EQ(Tpm2GetCapability(TPM_CAP_PCRS, 0, 1, &more, data, &size), EFI_DEVICE_ERROR);
    mTcg2Protocol = NULL;
    Canned(Response({0, 0, 0, 5}, 0x101));
    EXPECT_EQ(Tpm2GetCapability(TPM_CAP_PCRS, 0, 1, &more, data, &size), EFI_DEVICE_ERROR);
    EXPECT_NE(
        simvm::machine().debug_console().output().find("Tpm2GetCapability: Response Code error! 0x00000101"),
        std::string::npos);
    // The command the form sends: tag 0x8001, size 22, TPM2_GetCapability(5, 0, 1).
    EXPECT_EQ(tcg2_->Commands().back(),
              (Bytes{0x80, 0x01, 0, 0, 0, 22, 0, 0, 0x01, 0x7A, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}));

    // A header claiming more than the buffer: the data stops at the buffer's end.
    mTcg2Protocol = NULL;
    Bytes huge = Response({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0x01, 0x24});
    // The real size is 23 bytes; changing the top byte of the size field makes the header claim
    // 0x7F000017.
    huge[2] = 0x7F;
    Canned(huge);
    EXPECT_EQ(Tpm2GetCapability(TPM_CAP_COMMANDS, TPM_CC_ChangeEPS, 1, &more, data, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 1024u);
    BOOLEAN implemented = FALSE;
    // The canned answer serves this second query too. Its last two bytes, 0x01 0x24, are the code
    // of the command asked about.
    EXPECT_EQ(Tpm2GetCapabilityIsCmdImpl(TPM_CC_ChangeEPS, &implemented), EFI_SUCCESS);
    EXPECT_TRUE(implemented);

    // A property answer without its value: the HID text is "Unknown" after the assertion.
    mTcg2Protocol = NULL;
    Canned(Response({0, 0, 0, 6, 0, 0, 0, 1}));
    CHAR16 text[TCG2_CONFIG_TEXT_MAX];
    Tcg2ConfigHidText(text);
    EXPECT_EQ(Narrow(text), "Unknown");
    // The assertion is expected exactly once, and the code must go on after it to produce the
    // text.
    EXPECT_EQ(assertions_, 1);
}

TEST_F(TpmTextsTest, EventLogAndHashBitmapTexts) {
    CHAR16 text[TCG2_CONFIG_TEXT_MAX];
    // Bits 0 and 1 have names; in 0x6 below, bit 2 has none and is shown as UNKNOWN. These calls
    // only turn bits into text, so no TPM is set up.
    Tcg2ConfigEventLogText(0x3, text);
    EXPECT_EQ(Narrow(text), "TCG_1_2, TCG_2");
    Tcg2ConfigEventLogText(0x6, text);
    EXPECT_EQ(Narrow(text), "TCG_2, UNKNOWN");
    Tcg2ConfigHashBitmapText(0x1F, text);
    EXPECT_EQ(Narrow(text), "SHA1, SHA256, SHA384, SHA512, SM3_256");
}

} // namespace
