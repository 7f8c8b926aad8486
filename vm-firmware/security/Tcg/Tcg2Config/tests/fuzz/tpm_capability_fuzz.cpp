// TpmSetupForm's reading of TPM answers from the fuzzer: the input is the response every command gets, read
// as the PCR allocation (bank texts and info bytes), the manufacturer and firmware version (HID text) and
// the ChangeEPS attributes.
#include "Tcg2ConfigTpm.h"

#include "devices/tcg2_protocol.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Library/UefiServiceTables.h"

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<simvm::dxe::DxeCore> core = [] {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        auto made = std::make_unique<simvm::dxe::DxeCore>();
        gBS = made->SystemTable()->BootServices;
        return made;
    }();
    if (size > 2 * TPM_CAPABILITY_RESPONSE_SIZE) {
        return 0;
    }
    const std::vector<std::uint8_t> answer(data, data + size);
    simvm::devices::Tcg2ProtocolStandIn tcg2(*core,
                                             [&answer](const std::vector<std::uint8_t>&) { return answer; });
    mTcg2Protocol = NULL;
    static CHAR16 active[TCG2_CONFIG_TEXT_MAX];
    static CHAR16 supported[TCG2_CONFIG_TEXT_MAX];
    UINT8 info[5] = {};
    Tcg2ConfigPcrBankTexts(0x1F, active, supported, info);
    Tcg2ConfigHidText(active);
    BOOLEAN implemented = FALSE;
    Tpm2GetCapabilityIsCmdImpl(TPM_CC_ChangeEPS, &implemented);
    mTcg2Protocol = NULL;
    simvm::machine().debug_console().reset();
    return 0;
}
