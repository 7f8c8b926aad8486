// CertTrustForm's private parts: the two variables it keeps, its private record, and the pieces the entry,
// the configuration access, the enrolment and the delete page share.
#pragma once

#include "Library/BaseLib.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/SimpleFileSystem.h"

inline constexpr EFI_GUID gEfiTlsCaCertificateGuid = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
inline constexpr EFI_GUID gEdkiiHttpTlsCipherListGuid = {
    0x46DDB415, 0x5244, 0x49C7, {0x93, 0x74, 0xF0, 0xE2, 0x98, 0xE7, 0xD3, 0x86}};
// The protocol under which the private record is installed on the image handle.
inline constexpr EFI_GUID gTlsAuthConfigPrivateGuid = {
    0x7CA1024F, 0xEB17, 0x11E5, {0x9D, 0xBA, 0x28, 0xD2, 0x44, 0x7C, 0x48, 0x29}};
inline constexpr EFI_GUID gTlsAuthConfigFormSetGuid = {
    0xB0EAE4F8, 0x9A04, 0x4C6D, {0xA7, 0x48, 0x79, 0x3D, 0xAA, 0x0F, 0x65, 0xDF}};

inline constexpr CHAR16 kTlsCaCertificateName[] = u"TlsCaCertificate";
inline constexpr CHAR16 kHttpTlsCipherListName[] = u"HttpTlsCipherList";
inline constexpr CHAR16 kTlsAuthConfigStoreName[] = u"TLS_AUTH_CONFIG_IFR_NVDATA";

inline constexpr UINTN TLS_AUTH_GUID_CHARACTERS = 36;

// The form's buffer store: the owner GUID as typed, 36 characters and the terminator.
struct TLS_AUTH_CONFIG_IFR_NVDATA {
    CHAR16 CertGuid[TLS_AUTH_GUID_CHARACTERS + 1];
};
static_assert(sizeof(TLS_AUTH_CONFIG_IFR_NVDATA) == 74);

// The certificate file chosen for an enrolment.
struct TLS_AUTH_CONFIG_FILE_CONTEXT {
    EFI_FILE_PROTOCOL* FHandle;
    CHAR16* FileName;
};

inline constexpr UINT64 TLS_AUTH_CONFIG_PRIVATE_DATA_SIGNATURE =
    static_cast<UINT64>('T') | (static_cast<UINT64>('A') << 8) | (static_cast<UINT64>('C') << 16) |
    (static_cast<UINT64>('D') << 24);

struct TLS_AUTH_CONFIG_PRIVATE_DATA {
    UINT64 Signature;
    EFI_HANDLE DriverHandle;
    EFI_HII_HANDLE RegisteredHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
    TLS_AUTH_CONFIG_IFR_NVDATA TlsAuthConfigNvData;
    TLS_AUTH_CONFIG_FILE_CONTEXT FileContext;
    EFI_GUID* CertGuid; // the owner GUID being entered; NULL when none is
};

extern TLS_AUTH_CONFIG_PRIVATE_DATA* mTlsAuthPrivateData;

EFI_STATUS TlsAuthFormInit(TLS_AUTH_CONFIG_PRIVATE_DATA* Private);
VOID TlsAuthFormUnload(TLS_AUTH_CONFIG_PRIVATE_DATA* Private);

EFI_STATUS EFIAPI TlsAuthExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                       IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                       OUT EFI_STRING* Results);
EFI_STATUS EFIAPI TlsAuthRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                     IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);
EFI_STATUS EFIAPI TlsAuthCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, IN EFI_BROWSER_ACTION Action,
                                  IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                  OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// The enrolment page: the explorer's choice, the chosen file and the enrolment itself.
BOOLEAN EFIAPI CertFileSelected(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);
VOID CertFileContextClean(TLS_AUTH_CONFIG_PRIVATE_DATA* Private);
EFI_STATUS CertEnroll(TLS_AUTH_CONFIG_PRIVATE_DATA* Private);
// Parses the standard text form of a GUID (36 characters); FALSE when it is not one.
BOOLEAN GuidTextParse(IN CONST CHAR16* Text, OUT EFI_GUID* Guid);

// The delete page and the deletion of one certificate.
VOID CertDeletePageUpdate(TLS_AUTH_CONFIG_PRIVATE_DATA* Private);
VOID CertDelete(UINTN Number);
