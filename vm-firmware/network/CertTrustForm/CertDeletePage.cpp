// The delete page: one check box per enrolled X.509 certificate, numbered over all X.509 lists, and the
// deletion of the certificate whose box the user ticks.
#include "CertList.h"
#include "CertTrustForm.h"
#include "CertTrustFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// Both entry points read the CA variable afresh and number its X.509 certificates with the walk
// from CertList.h, so a check box's question id less TLS_DELETE_FIRST_QUESTION is the number
// CertDelete takes. CertDeletePageUpdate turns each visited entry into a box and replaces the
// generated part of the page, while CertDelete writes back a copy without one entry. A deletion
// moves later certificates down by one, so the page has to be rebuilt before another box is used.
constexpr UINTN kGuidTextSize = 100;         // bytes of one check box's prompt
constexpr UINTN kQuestionVarStoreOffset = 8; // the store id's place in a question opcode

struct PAGE_CONTEXT {
    TLS_AUTH_CONFIG_PRIVATE_DATA* Private;
    VOID* Start;
};

// "TlsCaCertificate" in pool memory, or NULL when it is absent or empty.
UINT8* CaListRead(UINTN* Size, UINT32* Attributes) {
    *Size = 0;
    // With a size of zero, a variable that holds data answers EFI_BUFFER_TOO_SMALL and sets the
    // size to allocate.
    EFI_STATUS Status =
        gRT->GetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                         const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid), Attributes, Size, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return NULL;
    }
    auto* Data = static_cast<UINT8*>(PoolAllocate(*Size));
    if (Data == NULL) {
        return NULL;
    }
    Status = gRT->GetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                              const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid), Attributes, Size, Data);
    if (EFI_ERROR(Status)) {
        PoolFree(Data);
        return NULL;
    }
    return Data;
}

VOID CheckBoxAdd(VOID* Context, UINTN Number, CONST EFI_SIGNATURE_DATA* Entry) {
    auto* Page = static_cast<PAGE_CONTEXT*>(Context);
    // Certificates past the last reserved question id get no box; the test also keeps the
    // narrowing cast below in range.
    if (Number > TLS_DELETE_LAST_QUESTION - TLS_DELETE_FIRST_QUESTION) {
        return;
    }
    EFI_GUID Owner;
    // Entries follow one another at any alignment, so the owner is copied out before it is
    // formatted.
    CopyMem(&Owner, &Entry->SignatureOwner, sizeof(Owner));
    CHAR16 Text[kGuidTextSize / sizeof(CHAR16)];
    WideFormat(Text, sizeof(Text), u"%g", &Owner);
    const EFI_STRING_ID Prompt = HiiStringStore(Page->Private->RegisteredHandle, 0, Text);
    if (Prompt == 0) {
        return;
    }
    UINT8* CheckBox =
        HiiCheckBoxOpCodeAdd(Page->Start, static_cast<EFI_QUESTION_ID>(TLS_DELETE_FIRST_QUESTION + Number), 0,
                             Prompt, TLS_STR_GUID_FOR_CERT, EFI_IFR_FLAG_CALLBACK, 0);
    if (CheckBox != NULL) {
        ZeroMem(CheckBox + kQuestionVarStoreOffset, sizeof(EFI_VARSTORE_ID)); // no storage
    }
}

} // namespace

VOID CertDeletePageUpdate(TLS_AUTH_CONFIG_PRIVATE_DATA* Private) {
    PAGE_CONTEXT Page = {Private, LabeledOpCodeBuffer(TLS_LABEL_DELETE)};
    UINTN Size = 0;
    UINT32 Attributes = 0;
    // Without a list, Start gets no boxes, and the update below still replaces those of an earlier
    // visit.
    UINT8* Data = Page.Start != NULL ? CaListRead(&Size, &Attributes) : NULL;
    if (Data != NULL) {
        CertListWalk(Data, Size, CheckBoxAdd, &Page);
        PoolFree(Data);
    }
    LabeledFormUpdate(Private->RegisteredHandle, &gTlsAuthConfigFormSetGuid, TLS_DELETE_FORM, Page.Start,
                      TLS_LABEL_END);
}

VOID CertDelete(UINTN Number) {
    UINTN Size = 0;
    UINT32 Attributes = 0;
    UINT8* Data = CaListRead(&Size, &Attributes);
    if (Data == NULL) {
        return;
    }
    // Deleting never makes the list longer, so the input's size is enough.
    auto* Output = static_cast<UINT8*>(PoolAllocate(Size));
    UINTN OutputSize = 0;
    if (Output != NULL && CertListDelete(Data, Size, Number, Output, &OutputSize)) {
        // The attributes read with the data carry no append flag, so this write replaces the whole
        // value. If nothing is left, OutputSize is 0, which UEFI takes as deleting the variable.
        const EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                                                   const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid),
                                                   Attributes, OutputSize, Output);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Failed to set variable, Status = %r\n", Status));
        }
    }
    if (Output != NULL) {
        PoolFree(Output);
    }
    PoolFree(Data);
}
