// The TCG2 configuration form set and its strings: the TPM device found and the one to attempt, the TPM 2.0
// part (ACPI table, interface, PCR banks and hash algorithms, physical-presence operations, protocol
// capability) shown while TPM 2.0 is attempted, and the hidden questions on the info bytes that the
// conditions read.
#pragma once

#include "TpmSetupForm.h"

#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Strings (id 1 names the language).
enum TCG2_STRING : EFI_STRING_ID {
    // An id is a string's position in kTcg2ConfigStrings, counting u"English" as 1, so this enum
    // and that list must change together. STR_HID_PROMPT comes out as 13, and u"HID from TPM2 ACPI
    // Table" is the 13th text. A string added to one but not the other shifts the later prompts
    // onto wrong texts.
    STR_TCG2_TITLE = 2,
    STR_TCG2_HELP,
    STR_TCG2_FORM,
    // Serves as both prompt and help of the hidden info questions, which sit under an always-true
    // suppress condition and so are not displayed.
    STR_NULL,
    STR_CURRENT_DEVICE_PROMPT,
    STR_CURRENT_DEVICE_HELP,
    // TpmSetupFormInstall stores this text from TpmDeviceDetected. The line stands outside the TPM
    // 2.0 condition, so it also shows "Not Found" when there is no TPM.
    STR_CURRENT_DEVICE_VALUE,
    STR_ATTEMPT_DEVICE_PROMPT,
    STR_ATTEMPT_DEVICE_HELP,
    // These two name the options of KEY_TPM_DEVICE only. The current-device line gets its own
    // literals in TpmSetupFormInstall, so a change of wording has to be made in both places.
    STR_TPM_1_2,
    STR_TPM_2_0,
    STR_HID_PROMPT,
    STR_HID_HELP,
    // Filled by Tcg2Callback when the form opens, not at installation, and only if a TPM 2.0 was
    // detected; otherwise the packaged text stays.
    STR_HID_VALUE,
    STR_CURRENT_REV_PROMPT,
    STR_CURRENT_REV_HELP,
    STR_CURRENT_REV_VALUE,
    STR_ATTEMPT_REV_PROMPT,
    STR_ATTEMPT_REV_HELP,
    // The options carry the plain numbers 3 and 4, which Tcg2Callback compares with the 8-bit
    // revision setting on submission.
    STR_REV_3,
    STR_REV_4,
    STR_INTERFACE_PROMPT,
    STR_INTERFACE_HELP,
    // Comes from the build's active interface setting and is stored only for a detected TPM 2.0,
    // whereas the capability text below is read from the TPM's interface id register and is also
    // stored for a TPM 1.2.
    STR_INTERFACE_VALUE,
    STR_INTERFACE_CAPABILITY_PROMPT,
    STR_INTERFACE_CAPABILITY_HELP,
    STR_INTERFACE_CAPABILITY_VALUE,
    STR_ATTEMPT_INTERFACE_PROMPT,
    STR_ATTEMPT_INTERFACE_HELP,
    // The question can start at this value because the active setting may be TIS. SetPtpInterface
    // accepts just the two PTP values, so choosing TIS ends in the error pop-up.
    STR_INTERFACE_TIS,
    STR_INTERFACE_PTP_FIFO,
    STR_INTERFACE_PTP_CRB,
    STR_ACTIVE_HASH_PROMPT,
    STR_ACTIVE_HASH_HELP,
    STR_ACTIVE_HASH_VALUE,
    STR_SUPPORTED_HASH_PROMPT,
    STR_SUPPORTED_HASH_HELP,
    STR_SUPPORTED_HASH_VALUE,
    STR_BIOS_HASH_PROMPT,
    STR_BIOS_HASH_HELP,
    // Shows the build's own hash bitmap setting. STR_HASH_BITMAP_VALUE further down shows the
    // bitmap the TCG2 protocol reports, so the two lines can differ.
    STR_BIOS_HASH_VALUE,
    STR_PPI_SUBTITLE,
    STR_CURRENT_PPI_PROMPT,
    STR_CURRENT_PPI_HELP,
    STR_CURRENT_PPI_VALUE,
    STR_ATTEMPT_PPI_PROMPT,
    STR_ATTEMPT_PPI_HELP,
    STR_PPI_1_2,
    STR_PPI_1_3,
    STR_OPERATION_PROMPT,
    STR_OPERATION_HELP,
    // The option values, not these ids, are the request numbers handed to
    // SubmitRequestToPreOSFunction: "clear" submits 5 and PCR allocation submits 23.
    STR_OPERATION_NO_ACTION,
    STR_OPERATION_ENABLE,
    STR_OPERATION_DISABLE,
    STR_OPERATION_CLEAR,
    STR_OPERATION_PCR_ALLOCATE,
    // The one operation with its own condition: it is listed only while info byte 8 is nonzero,
    // which means the TPM reported that it implements the ChangeEPS command.
    STR_OPERATION_CHANGE_EPS,
    STR_OPERATION_LOG_ALL_DIGESTS,
    STR_OPERATION_DISABLE_OWNER,
    STR_PARAMETER_PROMPT,
    STR_PARAMETER_HELP,
    STR_PROTOCOL_SUBTITLE,
    STR_EVENT_LOG_PROMPT,
    STR_EVENT_LOG_HELP,
    STR_EVENT_LOG_VALUE,
    STR_HASH_BITMAP_PROMPT,
    STR_HASH_BITMAP_HELP,
    STR_HASH_BITMAP_VALUE,
    STR_BANK_COUNT_PROMPT,
    STR_BANK_COUNT_HELP,
    STR_BANK_COUNT_VALUE,
    STR_ACTIVE_BANKS_PROMPT,
    STR_ACTIVE_BANKS_HELP,
    STR_ACTIVE_BANKS_VALUE,
    // The bank names follow the bit order of the PCR bank bitmap, SHA1 at bit 0 to SM3_256 at bit
    // 4, matching the index each one is given in BankCheckBox.
    STR_BANK_SHA1,
    STR_BANK_SHA256,
    STR_BANK_SHA384,
    STR_BANK_SHA512,
    STR_BANK_SM3_256,
    STR_BANK_HELP,
};

inline constexpr EFI_FORM_ID TCG2_FORM_ID = 1;
// Variable store ids start at 1 because IFR uses store id 0 for a question without storage. The
// operation, its parameter and the bank check boxes rely on that: their values reach the firmware
// through Tcg2Callback alone.
inline constexpr EFI_VARSTORE_ID TCG2_CONFIGURATION_VARSTORE_ID = 1;
// Unlike the other two stores this one is volatile, so TpmSetupFormInstall has to write its
// variable again on every boot.
inline constexpr EFI_VARSTORE_ID TCG2_CONFIGURATION_INFO_VARSTORE_ID = 2;
inline constexpr EFI_VARSTORE_ID TCG2_VERSION_VARSTORE_ID = 3;

// Has three jobs: its form-open callback triggers the HID text, its stored value is the device to
// attempt, and the suppress condition on the TPM 2.0 part tests it while the form is displayed.
inline constexpr EFI_QUESTION_ID KEY_TPM_DEVICE = 0x2000;
inline constexpr EFI_QUESTION_ID KEY_TPM2_OPERATION = 0x2001;
// The callback submits this value together with the last operation accepted, kept in
// mCurrentPpRequest. Choosing operation 23 and then entering 6 submits (23, 0) and then (23, 6),
// where 6 has bits 1 and 2 set: SHA256 and SHA384.
inline constexpr EFI_QUESTION_ID KEY_TPM2_OPERATION_PARAMETER = 0x2002;
// The five bank ids must stay consecutive and in bit order, because both the callback and the
// defaults patch subtract this id to get the bit. Id 0x2005 gives 2, the SHA384 bank. Another
// question placed between 0x2003 and 0x2007 would be taken for a bank.
inline constexpr EFI_QUESTION_ID KEY_TPM2_PCR_BANKS_REQUEST_0 = 0x2003;
inline constexpr EFI_QUESTION_ID KEY_TPM2_PCR_BANKS_REQUEST_4 = 0x2007;
// Handled in the CHANGING action, before the browser takes the new value, whereas the operation
// and bank questions are handled in CHANGED.
inline constexpr EFI_QUESTION_ID KEY_TPM_DEVICE_INTERFACE = 0x2008;
inline constexpr EFI_QUESTION_ID KEY_TCG2_PPI_VERSION = 0x2009;
inline constexpr EFI_QUESTION_ID KEY_TPM2_ACPI_REVISION = 0x200A;
// The hidden questions on the info bytes 0-4, 6, 7 and 8.
inline constexpr EFI_QUESTION_ID KEY_INFO_SHA1 = 0x0001;
// From here the id equals the byte's offset, while the five bank questions use offset plus one
// (SHA256: offset 1, id 2). Offset 5 has no hidden question, as KEY_TPM_DEVICE_INTERFACE covers
// it.
inline constexpr EFI_QUESTION_ID KEY_INFO_FIFO = 0x0006;
inline constexpr EFI_QUESTION_ID KEY_INFO_CRB = 0x0007;
inline constexpr EFI_QUESTION_ID KEY_INFO_CHANGE_EPS = 0x0008;

// The PCR allocation operation, whose parameter is the bitmap of the banks wanted.
inline constexpr UINT8 TCG2_PHYSICAL_PRESENCE_SET_PCR_BANKS = 23;

// Physical-presence interface versions as the 8-byte values of "Attempt PPI Version".
inline constexpr UINT64 TCG2_PPI_VERSION_1_2 = 0x322E31; // "1.2"
// Stored little-endian, the bytes are 0x31, 0x2E, 0x33 and then zeros, so the same eight bytes are
// both the number the option compares and the zero-terminated text "1.3".
inline constexpr UINT64 TCG2_PPI_VERSION_1_3 = 0x332E31; // "1.3"

namespace tcg2_form {

// The browser calls the configuration access callback only for questions with this flag; without
// it a choice would never reach Tcg2Callback.
constexpr UINT8 kInteractive = EFI_IFR_FLAG_CALLBACK;

// A text line without help.
constexpr auto Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID Value) {
    // The opcode holds string ids rather than text, so storing a new text under Value's id updates
    // the line without touching the form package.
    return IfrText(Prompt, Help, Value);
}

// A PCR bank check box, shown when its info byte says the firmware and the TPM both have the algorithm;
// its default (patched at start) is the bank's state now.
constexpr auto BankCheckBox(UINT16 Index, EFI_STRING_ID Prompt) {
    // The default must come directly after the check box, because Tcg2ConfigFormDefaultsPatch
    // writes into the opcode that follows it. IfrScoped opens the box's scope so that the default
    // belongs to it; the first end closes the box and the second the condition. Index 2 tests info
    // question 3 and makes check box 0x2005.
    return IfrCat(IfrSuppressIf(), IfrEqIdVal(static_cast<EFI_QUESTION_ID>(KEY_INFO_SHA1 + Index), 0),
                  IfrScoped(IfrCheckBox(static_cast<EFI_QUESTION_ID>(KEY_TPM2_PCR_BANKS_REQUEST_0 + Index),
                                        Prompt, STR_BANK_HELP, kInteractive, 0, 0, 0)),
                  IfrDefaultBoolean(EFI_HII_DEFAULT_CLASS_STANDARD, FALSE), IfrEnd(), IfrEnd());
}

// A hidden question on one info byte.
constexpr auto InfoByte(EFI_QUESTION_ID Question, UINT16 Offset) {
    // IFR conditions compare the values of questions, not bytes of a variable, so each byte that a
    // condition needs must have a question of its own, even though nobody sees it.
    return IfrNumericSized<1>(Question, STR_NULL, STR_NULL, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 0xFF, 0,
                              TCG2_CONFIGURATION_INFO_VARSTORE_ID, Offset);
}

} // namespace tcg2_form

// Every opcode that opens a scope needs its own IfrEnd; the last two close the form and the form
// set. Conditions are postfix: operands first, then the operator. The interface question is hidden
// if either capability byte is 0, so with FIFO 1 and CRB 0 the OR is true and it disappears; it
// takes both to show it. The info questions must stay inside the form so that its conditions can
// read them. This constant is only the template: the module patches and registers its own copy.
inline constexpr auto kTcg2ConfigForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gTcg2ConfigFormSetGuid, STR_TCG2_TITLE, STR_TCG2_HELP, gEfiHiiPlatformSetupFormsetGuid),
    IfrDefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
    IfrVarStoreEfi(gTcg2ConfigFormSetGuid, TCG2_CONFIGURATION_VARSTORE_ID,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(TCG2_CONFIGURATION),
                   "TCG2_CONFIGURATION"),
    IfrVarStoreEfi(gTcg2ConfigFormSetGuid, TCG2_CONFIGURATION_INFO_VARSTORE_ID,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(TCG2_CONFIGURATION_INFO),
                   "TCG2_CONFIGURATION_INFO"),
    IfrVarStoreEfi(gTcg2ConfigFormSetGuid, TCG2_VERSION_VARSTORE_ID,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(TCG2_VERSION),
                   "TCG2_VERSION"),
    IfrForm(TCG2_FORM_ID, STR_TCG2_FORM),
    tcg2_form::Text(STR_CURRENT_DEVICE_PROMPT, STR_CURRENT_DEVICE_HELP, STR_CURRENT_DEVICE_VALUE),
    IfrOneOf8(KEY_TPM_DEVICE, STR_ATTEMPT_DEVICE_PROMPT, STR_ATTEMPT_DEVICE_HELP, tcg2_form::kInteractive, 0,
              TCG2_CONFIGURATION_VARSTORE_ID, 0),
    IfrOneOfOption8(STR_TPM_1_2, EFI_IFR_OPTION_DEFAULT, TPM_DEVICE_1_2),
    IfrOneOfOption8(STR_TPM_2_0, 0, TPM_DEVICE_2_0), IfrEnd(),
    // The TPM 2.0 part: hidden while no TPM or a TPM 1.2 is attempted.
    IfrSuppressIf(), IfrEqIdVal(KEY_TPM_DEVICE, TPM_DEVICE_NULL), IfrEqIdVal(KEY_TPM_DEVICE, TPM_DEVICE_1_2),
    IfrOr(), tcg2_form::Text(STR_HID_PROMPT, STR_HID_HELP, STR_HID_VALUE),
    tcg2_form::Text(STR_CURRENT_REV_PROMPT, STR_CURRENT_REV_HELP, STR_CURRENT_REV_VALUE),
    IfrOneOf8(KEY_TPM2_ACPI_REVISION, STR_ATTEMPT_REV_PROMPT, STR_ATTEMPT_REV_HELP, tcg2_form::kInteractive,
              0, TCG2_VERSION_VARSTORE_ID, offsetof(TCG2_VERSION, Tpm2AcpiTableRev)),
    IfrOneOfOption8(STR_REV_3, 0, 3), IfrOneOfOption8(STR_REV_4, EFI_IFR_OPTION_DEFAULT, 4), IfrEnd(),
    tcg2_form::Text(STR_INTERFACE_PROMPT, STR_INTERFACE_HELP, STR_INTERFACE_VALUE),
    tcg2_form::Text(STR_INTERFACE_CAPABILITY_PROMPT, STR_INTERFACE_CAPABILITY_HELP,
                    STR_INTERFACE_CAPABILITY_VALUE),
    IfrSuppressIf(), IfrEqIdVal(KEY_INFO_FIFO, 0), IfrEqIdVal(KEY_INFO_CRB, 0), IfrOr(),
    IfrOneOf8(KEY_TPM_DEVICE_INTERFACE, STR_ATTEMPT_INTERFACE_PROMPT, STR_ATTEMPT_INTERFACE_HELP,
              tcg2_form::kInteractive, 0, TCG2_CONFIGURATION_INFO_VARSTORE_ID,
              offsetof(TCG2_CONFIGURATION_INFO, TpmDeviceInterfaceAttempt)),
    IfrOneOfOption8(STR_INTERFACE_TIS, 0, TPM_DEVICE_INTERFACE_TIS),
    IfrOneOfOption8(STR_INTERFACE_PTP_FIFO, 0, TPM_DEVICE_INTERFACE_PTP_FIFO),
    IfrOneOfOption8(STR_INTERFACE_PTP_CRB, EFI_IFR_OPTION_DEFAULT, TPM_DEVICE_INTERFACE_PTP_CRB), IfrEnd(),
    IfrEnd(), tcg2_form::Text(STR_ACTIVE_HASH_PROMPT, STR_ACTIVE_HASH_HELP, STR_ACTIVE_HASH_VALUE),
    tcg2_form::Text(STR_SUPPORTED_HASH_PROMPT, STR_SUPPORTED_HASH_HELP, STR_SUPPORTED_HASH_VALUE),
    tcg2_form::Text(STR_BIOS_HASH_PROMPT, STR_BIOS_HASH_HELP, STR_BIOS_HASH_VALUE),
    IfrSubtitle(STR_PPI_SUBTITLE),
    tcg2_form::Text(STR_CURRENT_PPI_PROMPT, STR_CURRENT_PPI_HELP, STR_CURRENT_PPI_VALUE),
    IfrOneOf64(KEY_TCG2_PPI_VERSION, STR_ATTEMPT_PPI_PROMPT, STR_ATTEMPT_PPI_HELP, tcg2_form::kInteractive,
               TCG2_VERSION_VARSTORE_ID, offsetof(TCG2_VERSION, PpiVersion)),
    IfrOneOfOption64(STR_PPI_1_2, 0, TCG2_PPI_VERSION_1_2),
    IfrOneOfOption64(STR_PPI_1_3, EFI_IFR_OPTION_DEFAULT, TCG2_PPI_VERSION_1_3), IfrEnd(),
    IfrOneOf8(KEY_TPM2_OPERATION, STR_OPERATION_PROMPT, STR_OPERATION_HELP, tcg2_form::kInteractive, 0),
    IfrOneOfOption8(STR_OPERATION_NO_ACTION, EFI_IFR_OPTION_DEFAULT, 0),
    IfrOneOfOption8(STR_OPERATION_ENABLE, 0, 1), IfrOneOfOption8(STR_OPERATION_DISABLE, 0, 2),
    IfrOneOfOption8(STR_OPERATION_CLEAR, 0, 5),
    IfrOneOfOption8(STR_OPERATION_PCR_ALLOCATE, 0, TCG2_PHYSICAL_PRESENCE_SET_PCR_BANKS), IfrSuppressIf(),
    IfrEqIdVal(KEY_INFO_CHANGE_EPS, 0), IfrOneOfOption8(STR_OPERATION_CHANGE_EPS, 0, 24), IfrEnd(),
    IfrOneOfOption8(STR_OPERATION_LOG_ALL_DIGESTS, 0, 33),
    IfrOneOfOption8(STR_OPERATION_DISABLE_OWNER, 0, 34), IfrEnd(),
    // The parameter is shown exactly while the PCR allocation is the operation chosen: the value of the
    // operation question, 23, EQUAL, NOT.
    IfrSuppressIf(), IfrQuestionRef1(KEY_TPM2_OPERATION), IfrUint64(TCG2_PHYSICAL_PRESENCE_SET_PCR_BANKS),
    IfrEqual(), IfrNot(),
    IfrNumericSized<4>(KEY_TPM2_OPERATION_PARAMETER, STR_PARAMETER_PROMPT, STR_PARAMETER_HELP,
                       tcg2_form::kInteractive, EFI_IFR_DISPLAY_UINT_DEC, 0, 0xFFFFFFFF, 0),
    IfrEnd(), IfrSubtitle(STR_PROTOCOL_SUBTITLE),
    tcg2_form::Text(STR_EVENT_LOG_PROMPT, STR_EVENT_LOG_HELP, STR_EVENT_LOG_VALUE),
    tcg2_form::Text(STR_HASH_BITMAP_PROMPT, STR_HASH_BITMAP_HELP, STR_HASH_BITMAP_VALUE),
    tcg2_form::Text(STR_BANK_COUNT_PROMPT, STR_BANK_COUNT_HELP, STR_BANK_COUNT_VALUE),
    tcg2_form::Text(STR_ACTIVE_BANKS_PROMPT, STR_ACTIVE_BANKS_HELP, STR_ACTIVE_BANKS_VALUE),
    tcg2_form::BankCheckBox(0, STR_BANK_SHA1), tcg2_form::BankCheckBox(1, STR_BANK_SHA256),
    tcg2_form::BankCheckBox(2, STR_BANK_SHA384), tcg2_form::BankCheckBox(3, STR_BANK_SHA512),
    tcg2_form::BankCheckBox(4, STR_BANK_SM3_256), IfrEnd(),
    // The info bytes the conditions read.
    IfrSuppressIf(), IfrTrue(), tcg2_form::InfoByte(0x0001, 0), tcg2_form::InfoByte(0x0002, 1),
    tcg2_form::InfoByte(0x0003, 2), tcg2_form::InfoByte(0x0004, 3), tcg2_form::InfoByte(0x0005, 4),
    tcg2_form::InfoByte(KEY_INFO_FIFO, offsetof(TCG2_CONFIGURATION_INFO, TpmDeviceInterfacePtpFifoSupported)),
    tcg2_form::InfoByte(KEY_INFO_CRB, offsetof(TCG2_CONFIGURATION_INFO, TpmDeviceInterfacePtpCrbSupported)),
    tcg2_form::InfoByte(KEY_INFO_CHANGE_EPS, offsetof(TCG2_CONFIGURATION_INFO, ChangeEPSSupported)), IfrEnd(),
    IfrEnd(), IfrEnd()));

// Keep the comma after each text: two adjacent literals would silently join into one string and
// move every later id down by one. Texts set at run time go through the HII handle by id, so this
// list needs no writable copy, unlike the forms.
inline constexpr auto kTcg2ConfigStrings = HiiPackageDataCat(HiiStringPackage(
    "en-US", u"English", u"TCG2 Configuration", u"Press <Enter> to select TCG2 Setup options.",
    u"TCG2 Configuration", u"", u"Current TPM Device", u"Current TPM Device: TPM 1.2 or TPM 2.0", u"",
    u"Attempt TPM Device", u"Attempt TPM Device: TPM 1.2 or TPM 2.0", u"TPM 1.2", u"TPM 2.0",
    u"HID from TPM2 ACPI Table", u"HID from the TPM's manufacturer and firmware version", u"",
    u"Current Rev of TPM2 ACPI Table", u"Current revision of the TPM2 ACPI table", u"",
    u"Attempt Rev of TPM2 ACPI Table", u"Revision of the TPM2 ACPI table to build at the next boot", u"Rev 3",
    u"Rev 4", u"Current TPM Device Interface", u"Current TPM device interface", u"",
    u"PTP TPM Device Interface Capability", u"The PTP interfaces the TPM supports", u"",
    u"Attempt PTP TPM Device Interface", u"The TPM interface to use after the next reset", u"TIS",
    u"PTP FIFO", u"PTP CRB", u"TPM2 Active PCR Hash Algorithm", u"Hash algorithms of the PCR banks in use",
    u"", u"TPM2 Hardware Supported Hash Algorithm", u"Hash algorithms of the TPM's PCR banks", u"",
    u"BIOS Supported Hash Algorithm", u"Hash algorithms the firmware supports", u"",
    u"TPM2 Physical Presence Operation", u"Current PPI Version",
    u"Current physical presence interface version", u"", u"Attempt PPI Version",
    u"Physical presence interface version to report at the next boot", u"1.2", u"1.3", u"TPM2 Operation",
    u"Which TPM2 operation will be carried out at the next boot", u"No Action",
    u"TPM2 HierarchyControl (TPM_RH_OWNER YES, TPM_RH_ENDORSEMENT YES)",
    u"TPM2 HierarchyControl (TPM_RH_OWNER NO, TPM_RH_ENDORSEMENT NO)", u"TPM2 ClearControl(NO) + Clear",
    u"TPM2 PCR_Allocate(Algorithm IDs)", u"TPM2 ChangeEPS", u"TCG2 LogAllDigests",
    u"TPM2 HierarchyControl (TPM_RH_OWNER NO, TPM_RH_ENDORSEMENT YES)", u"TPM2 Operation Parameter",
    u"Additional TPM2 operation parameter", u"TCG2 Protocol Configuration", u"Supported Event Log Format",
    u"Event log formats the TCG2 protocol supports", u"", u"Hash Algorithm Bitmap",
    u"Hash algorithms the TCG2 protocol supports", u"", u"Number of PCR Banks", u"PCR banks of the TPM", u"",
    u"Active PCR Banks", u"PCR banks in use", u"", u"  PCR Bank: SHA1", u"  PCR Bank: SHA256",
    u"  PCR Bank: SHA384", u"  PCR Bank: SHA512", u"  PCR Bank: SM3_256",
    u"Allocate this PCR bank at the next boot"));
