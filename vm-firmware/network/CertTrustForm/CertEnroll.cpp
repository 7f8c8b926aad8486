// The enrol page: the file the user chose in the explorer, the owner GUID typed, and the enrolment that
// appends one X.509 signature list holding the file to "TlsCaCertificate".
#include "CertList.h"
#include "CertTrustForm.h"
#include "CertTrustFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// Enrolment gathers its inputs in the private data over several callbacks and uses them up in one
// go. CertFileSelected, called by the file explorer, leaves an open handle and a bare file name in
// FileContext; GuidTextParse turns the typed text into the owner kept in CertGuid. CertEnroll
// needs all three, reads the file, puts a list header and the owner before its bytes and lets
// EnrollList store the result. It releases file and GUID whatever the outcome, so another attempt
// needs both set up again.
constexpr UINTN kExtensionCharacters = 4;
constexpr UINTN kEnrolledHeadSize = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID); // 44

// Compares the last four characters exactly, so upper case does not match, and a name made of
// nothing but the extension is refused.
BOOLEAN ExtensionAccepted(CONST CHAR16* Name) {
    const UINTN Length = WideStrLength(Name);
    if (Length <= kExtensionCharacters) {
        return FALSE;
    }
    const CHAR16* Extension = Name + Length - kExtensionCharacters;
    const CHAR16* const Accepted[] = {u".cer", u".der", u".crt", u".pem"};
    for (const CHAR16* Candidate : Accepted) {
        if (CompareMem(Extension, Candidate, kExtensionCharacters * sizeof(CHAR16)) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// The whole file into pool memory; FALSE when its size cannot be learnt or a read falls short.
BOOLEAN FileRead(EFI_FILE_PROTOCOL* File, UINT8** Data, UINTN* Size) {
    UINT64 End = 0;
    // Setting the position to MAX_UINT64 moves to the end of the file, where the position is the
    // size. Without the move back to 0 the read would start at the end and return nothing.
    if (EFI_ERROR(File->SetPosition(File, MAX_UINT64)) || EFI_ERROR(File->GetPosition(File, &End)) ||
        EFI_ERROR(File->SetPosition(File, 0)) || End > MAX_UINT32) {
        return FALSE;
    }
    *Size = static_cast<UINTN>(End);
    *Data = static_cast<UINT8*>(PoolAllocate(*Size == 0 ? 1 : *Size));
    // An empty file still asks for one byte, so NULL here can only mean that the allocation
    // failed.
    if (*Data == NULL) {
        return FALSE;
    }
    UINTN Read = *Size;
    if (EFI_ERROR(File->Read(File, &Read, *Data)) || Read != *Size) {
        PoolFree(*Data);
        *Data = NULL;
        return FALSE;
    }
    return TRUE;
}

// Adds the list without rewriting those already stored: an existing variable keeps its attributes
// and gets the append flag, so only the new bytes are passed. An absent variable is created with
// this list as its whole value.
EFI_STATUS EnrollList(CONST UINT8* List, UINTN ListSize) {
    UINT32 Attributes = 0;
    UINTN Size = 0;
    EFI_STATUS Status =
        gRT->GetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                         const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid), &Attributes, &Size, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
        // The attributes come with the data.
        VOID* Existing = PoolAllocate(Size);
        if (Existing == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        Status =
            gRT->GetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                             const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid), &Attributes, &Size, Existing);
        // The old contents were read just for their attributes, so they are freed before the
        // status is looked at and both outcomes release them.
        PoolFree(Existing);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Attributes |= EFI_VARIABLE_APPEND_WRITE;
    } else if (Status == EFI_NOT_FOUND) {
        Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    } else {
        // A zero-size read that succeeds gives no usable state; it becomes an error so that the
        // caller does not take it for a finished enrolment.
        return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
    }
    return gRT->SetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                            const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid), Attributes, ListSize,
                            const_cast<UINT8*>(List));
}

// The names of the path's file-path nodes one after another (the file's path on its volume, as the path's
// text form ends), in pool memory; NULL without such a node.
CHAR16* FilePathText(CONST EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    // The first pass adds up the name bytes of all file-path nodes, terminators included, which is
    // an upper bound for the joined text. The second pass must select nodes by the same test, or
    // the copy could outgrow the buffer.
    UINTN Bytes = 0;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = FilePath; !IsDevicePathEnd(Node);
         Node = DevicePathNextNode(Node)) {
        // The length test comes before the subtraction, which would wrap for a node shorter than
        // its fixed part.
        if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP &&
            DevicePathNodeLengthOf(Node) >= SIZE_OF_FILEPATH_DEVICE_PATH) {
            Bytes += DevicePathNodeLengthOf(Node) - SIZE_OF_FILEPATH_DEVICE_PATH;
        }
    }
    if (Bytes == 0) {
        return NULL;
    }
    // The extra character leaves room for the final terminator even when no node brings its own.
    auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Bytes + sizeof(CHAR16)));
    if (Text == NULL) {
        return NULL;
    }
    UINTN Characters = 0;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = FilePath; !IsDevicePathEnd(Node);
         Node = DevicePathNextNode(Node)) {
        if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP &&
            DevicePathNodeLengthOf(Node) >= SIZE_OF_FILEPATH_DEVICE_PATH) {
            // A node may stand at an odd address: its name is copied out as bytes.
            const UINTN NodeCharacters =
                (DevicePathNodeLengthOf(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
            CopyMem(Text + Characters, reinterpret_cast<CONST UINT8*>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH,
                    NodeCharacters * sizeof(CHAR16));
            Characters += NodeCharacters;
            // Stepping back lets the next name overwrite the terminator. For nodes "\EFI" and
            // "\ca.cer", 5 characters are copied and the count returns to 4, then 8 more make 12
            // and it returns to 11.
            while (Characters > 0 && Text[Characters - 1] == 0) {
                Characters--; // each node's terminator
            }
        }
    }
    Text[Characters] = 0;
    return Text;
}

} // namespace

// Reads exactly 36 characters, with hyphens at 8, 13, 18 and 23 and pairs of hex digits elsewhere.
// What follows them is not examined, so a caller that wants an exact length tests the next
// character itself. Guid is written only after the whole text has parsed.
BOOLEAN GuidTextParse(IN CONST CHAR16* Text, OUT EFI_GUID* Guid) {
    UINT8 Bytes[16];
    UINTN Byte = 0;
    for (UINTN At = 0; At < TLS_AUTH_GUID_CHARACTERS;) {
        if (At == 8 || At == 13 || At == 18 || At == 23) {
            if (Text[At] != u'-') {
                return FALSE;
            }
            At++;
            continue;
        }
        const INTN High = HexDigitValue(Text[At]);
        // The second digit is read only after a valid first one, so a text that ends early stops
        // at its terminator and nothing beyond it is touched.
        const INTN Low = High < 0 ? -1 : HexDigitValue(Text[At + 1]);
        if (Low < 0) {
            return FALSE;
        }
        Bytes[Byte++] = static_cast<UINT8>(High << 4 | Low);
        At += 2;
    }
    // The first three fields are numbers written most significant digit first.
    Guid->Data1 = static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
                  static_cast<UINT32>(Bytes[2]) << 8 | Bytes[3];
    // For the text "12345678-9ABC-...", bytes 4 and 5 are 0x9A and 0xBC, which gives 0x9ABC.
    Guid->Data2 = static_cast<UINT16>(Bytes[4] << 8 | Bytes[5]);
    Guid->Data3 = static_cast<UINT16>(Bytes[6] << 8 | Bytes[7]);
    // The last eight bytes are a plain array and keep the order of the text.
    CopyMem(Guid->Data4, Bytes + 8, sizeof(Guid->Data4));
    return TRUE;
}

// Clears each field after releasing it, so repeated calls are harmless; a failed commit does call
// it twice.
VOID CertFileContextClean(TLS_AUTH_CONFIG_PRIVATE_DATA* Private) {
    if (Private->FileContext.FHandle != NULL) {
        Private->FileContext.FHandle->Close(Private->FileContext.FHandle);
        Private->FileContext.FHandle = NULL;
    }
    if (Private->FileContext.FileName != NULL) {
        PoolFree(Private->FileContext.FileName);
        Private->FileContext.FileName = NULL;
    }
}

BOOLEAN EFIAPI CertFileSelected(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    TLS_AUTH_CONFIG_PRIVATE_DATA* Private = mTlsAuthPrivateData;
    if (FilePath == NULL || Private == NULL) {
        return TRUE;
    }
    CHAR16* Text = FilePathText(FilePath);
    if (Text == NULL) {
        return TRUE;
    }
    const CHAR16* Name = Text;
    // Name ends up after the last backslash, or at the start of the text when there is none.
    for (const CHAR16* At = Text; *At != 0; At++) {
        if (*At == u'\\') {
            Name = At + 1;
        }
    }
    // The earlier choice is released first, since the assignments below would lose its handle and
    // name.
    CertFileContextClean(Private);
    // Name points into Text, so both the pool copy and the HII string must be made before Text is
    // freed.
    Private->FileContext.FileName = static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Name), Name));
    const EFI_STRING_ID NameId = HiiStringStore(Private->RegisteredHandle, 0, const_cast<CHAR16*>(Name));
    PoolFree(Text);
    Private->FileContext.FHandle = FileOpenByDevicePath(FilePath);
    VOID* Start = LabeledOpCodeBuffer(TLS_LABEL_ENROLL_FILE);
    if (Start != NULL && NameId != 0) {
        HiiSubtitleOpCodeAdd(Start, NameId, 0);
    }
    LabeledFormUpdate(Private->RegisteredHandle, &gTlsAuthConfigFormSetGuid, TLS_ENROLL_FORM, Start,
                      TLS_LABEL_END);
    return TRUE;
}

EFI_STATUS CertEnroll(TLS_AUTH_CONFIG_PRIVATE_DATA* Private) {
    EFI_STATUS Status = EFI_INVALID_PARAMETER;
    UINT8* Data = NULL;
    UINT8* List = NULL;
    UINTN Size = 0;
    // A missing file, name or owner, or an extension that is not accepted, leaves the status at
    // EFI_INVALID_PARAMETER.
    if (Private->FileContext.FHandle != NULL && Private->FileContext.FileName != NULL &&
        Private->CertGuid != NULL && ExtensionAccepted(Private->FileContext.FileName)) {
        if (!FileRead(Private->FileContext.FHandle, &Data, &Size)) {
            Status = EFI_DEVICE_ERROR;
        } else if (Size > MAX_UINT32 - kEnrolledHeadSize) {
            Status = EFI_BAD_BUFFER_SIZE; // the list's size would not fit its 32-bit field
        } else {
            const UINTN ListSize = kEnrolledHeadSize + Size;
            List = static_cast<UINT8*>(PoolAllocate(ListSize));
            if (List == NULL) {
                Status = EFI_OUT_OF_RESOURCES;
            } else {
                // The list holds one signature and no optional header. A file of 1000 bytes gives
                // a list size of 1044 and a signature size of 1016, so CertListEntryCount finds
                // (1044 - 28) / 1016 = 1 entry.
                EFI_SIGNATURE_LIST Header = {gEfiCertX509Guid, static_cast<UINT32>(ListSize), 0,
                                             static_cast<UINT32>(sizeof(EFI_GUID) + Size)};
                CopyMem(List, &Header, sizeof(Header));
                CopyMem(List + sizeof(Header), Private->CertGuid, sizeof(EFI_GUID));
                CopyMem(List + kEnrolledHeadSize, Data, Size);
                Status = EnrollList(List, ListSize);
            }
        }
    }
    CertFileContextClean(Private);
    if (Private->CertGuid != NULL) {
        PoolFree(Private->CertGuid);
        Private->CertGuid = NULL;
    }
    if (List != NULL) {
        PoolFree(List);
    }
    if (Data != NULL) {
        PoolFree(Data);
    }
    return Status;
}
