// The "Tls Auth Configuration" form set and its strings: the main form, the server CA form with its enrol
// and delete pages, and the client certificate form, which stays greyed out.
#pragma once

#include "CertTrustForm.h"

#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

// Describes the form set as constant data: an opcode package for the pages and a string package
// for their texts, bound together by the numbers defined here. A string id is a position in the
// string package, a form id is the target of a goto, and a question id is what the form's callback
// receives when the user acts. Labels mark the places where opcodes can be put in at run time. A
// change to one of these numbers or to the order of the strings must be matched on the other side.
inline constexpr EFI_STRING_ID TLS_STR_TITLE = 2;
inline constexpr EFI_STRING_ID TLS_STR_HELP = 3;
inline constexpr EFI_STRING_ID TLS_STR_SERVER_CA = 4;
inline constexpr EFI_STRING_ID TLS_STR_CLIENT_CERT = 5;
inline constexpr EFI_STRING_ID TLS_STR_ENROLL = 6;
inline constexpr EFI_STRING_ID TLS_STR_DELETE = 7;
inline constexpr EFI_STRING_ID TLS_STR_ENROLL_FILE = 8;
inline constexpr EFI_STRING_ID TLS_STR_CERT_GUID = 9;
inline constexpr EFI_STRING_ID TLS_STR_CERT_GUID_HELP = 10;
inline constexpr EFI_STRING_ID TLS_STR_COMMIT = 11;
inline constexpr EFI_STRING_ID TLS_STR_DISCARD = 12;
inline constexpr EFI_STRING_ID TLS_STR_ENROLL_FAILURE = 13;
inline constexpr EFI_STRING_ID TLS_STR_GUID_FOR_CERT = 14;
inline constexpr EFI_STRING_ID TLS_STR_EMPTY = 15;

inline constexpr EFI_FORM_ID TLS_MAIN_FORM = 1;
inline constexpr EFI_FORM_ID TLS_SERVER_CA_FORM = 2;
inline constexpr EFI_FORM_ID TLS_CLIENT_CERT_FORM = 3;
inline constexpr EFI_FORM_ID TLS_ENROLL_FORM = 4;
inline constexpr EFI_FORM_ID TLS_DELETE_FORM = 5;

inline constexpr EFI_VARSTORE_ID TLS_VARSTORE_ID = 1;

inline constexpr EFI_QUESTION_ID TLS_SERVER_CA_QUESTION = 0x1000;
inline constexpr EFI_QUESTION_ID TLS_CLIENT_CERT_QUESTION = 0x1001;
inline constexpr EFI_QUESTION_ID TLS_ENROLL_QUESTION = 0x1002;
inline constexpr EFI_QUESTION_ID TLS_DELETE_QUESTION = 0x1003;
inline constexpr EFI_QUESTION_ID TLS_ENROLL_FILE_QUESTION = 0x1004;
inline constexpr EFI_QUESTION_ID TLS_CERT_GUID_QUESTION = 0x1005;
inline constexpr EFI_QUESTION_ID TLS_COMMIT_QUESTION = 0x1006;
inline constexpr EFI_QUESTION_ID TLS_DISCARD_QUESTION = 0x1007;
// The delete check box of certificate n is question 0x2000 + n.
inline constexpr EFI_QUESTION_ID TLS_DELETE_FIRST_QUESTION = 0x2000;
// The range holds 0x2FFF - 0x2000 + 1 = 4096 check boxes, so the highest certificate number that
// fits is 4095; certificate 3, for example, is question 0x2003.
inline constexpr EFI_QUESTION_ID TLS_DELETE_LAST_QUESTION = 0x2FFF;

inline constexpr UINT16 TLS_LABEL_CLIENT_CERT = 0x0003;
inline constexpr UINT16 TLS_LABEL_ENROLL_FILE = 0x0004;
inline constexpr UINT16 TLS_LABEL_DELETE = 0x1101;
// Three forms use this same end label, so a place to fill is told apart by its start label.
inline constexpr UINT16 TLS_LABEL_END = 0xFFFF;

// IfrFormSet, IfrForm and IfrGrayOutIf each open a scope that an IfrEnd must close. In the main
// form the first IfrEnd closes the grey-out and the second the form; the last two close the delete
// form and the form set. The file question leads back to its own form, so its effect comes from
// the callback. The GUID text has minimum and maximum length 36: 8+4+4+4+12 digits and 4 hyphens.
inline constexpr auto kTlsAuthForms = HiiFormsPackageData(IfrCat(
    IfrFormSet(gTlsAuthConfigFormSetGuid, TLS_STR_TITLE, TLS_STR_HELP, gEfiHiiPlatformSetupFormsetGuid),
    IfrVarStore(gTlsAuthConfigFormSetGuid, TLS_VARSTORE_ID, sizeof(TLS_AUTH_CONFIG_IFR_NVDATA),
                "TLS_AUTH_CONFIG_IFR_NVDATA"),
    IfrForm(TLS_MAIN_FORM, TLS_STR_TITLE),
    IfrGoto(TLS_SERVER_CA_FORM, TLS_SERVER_CA_QUESTION, TLS_STR_SERVER_CA, TLS_STR_SERVER_CA,
            EFI_IFR_FLAG_CALLBACK),
    IfrGrayOutIf(), IfrTrue(),
    IfrGoto(TLS_CLIENT_CERT_FORM, TLS_CLIENT_CERT_QUESTION, TLS_STR_CLIENT_CERT, TLS_STR_CLIENT_CERT,
            EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrEnd(), IfrForm(TLS_SERVER_CA_FORM, TLS_STR_SERVER_CA),
    IfrGoto(TLS_ENROLL_FORM, TLS_ENROLL_QUESTION, TLS_STR_ENROLL, TLS_STR_ENROLL, EFI_IFR_FLAG_CALLBACK),
    IfrGoto(TLS_DELETE_FORM, TLS_DELETE_QUESTION, TLS_STR_DELETE, TLS_STR_DELETE, EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrForm(TLS_CLIENT_CERT_FORM, TLS_STR_CLIENT_CERT), IfrLabel(TLS_LABEL_CLIENT_CERT),
    IfrLabel(TLS_LABEL_END), IfrEnd(), IfrForm(TLS_ENROLL_FORM, TLS_STR_ENROLL),
    IfrGoto(TLS_ENROLL_FORM, TLS_ENROLL_FILE_QUESTION, TLS_STR_ENROLL_FILE, TLS_STR_ENROLL_FILE,
            EFI_IFR_FLAG_CALLBACK),
    IfrLabel(TLS_LABEL_ENROLL_FILE), IfrLabel(TLS_LABEL_END),
    IfrString(TLS_CERT_GUID_QUESTION, TLS_STR_CERT_GUID, TLS_STR_CERT_GUID_HELP, EFI_IFR_FLAG_CALLBACK,
              TLS_AUTH_GUID_CHARACTERS, TLS_AUTH_GUID_CHARACTERS, TLS_VARSTORE_ID, 0),
    IfrGoto(TLS_MAIN_FORM, TLS_COMMIT_QUESTION, TLS_STR_COMMIT, TLS_STR_COMMIT, EFI_IFR_FLAG_CALLBACK),
    IfrGoto(TLS_MAIN_FORM, TLS_DISCARD_QUESTION, TLS_STR_DISCARD, TLS_STR_DISCARD, EFI_IFR_FLAG_CALLBACK),
    IfrEnd(), IfrForm(TLS_DELETE_FORM, TLS_STR_DELETE), IfrLabel(TLS_LABEL_DELETE), IfrLabel(TLS_LABEL_END),
    IfrEnd(), IfrEnd()));

// Ids are given by position: the language name takes id 1, so the title is 2 and "GUID for CERT"
// is 14. A text inserted in the middle shifts every later id, so new texts belong at the end, with
// a constant to match.
inline constexpr auto kTlsAuthStrings = HiiPackageDataCat(HiiStringPackage(
    "en-US", u"English", u"Tls Auth Configuration", u"Press <Enter> to select Tls Auth Configuration.",
    u"Server CA Configuration", u"Client Cert Configuration", u"Enroll Cert", u"Delete Cert",
    u"Enroll Cert Using File", u"Cert GUID",
    u"Input digit character in 11111111-2222-3333-4444-1234567890ab format.", u"Commit Changes and Exit",
    u"Discard Changes and Exit", u"Enroll Cert Failure!", u"GUID for CERT", u""));
