/* The test loader: an EFI application the tests boot from disks, volumes and network cards. It prints, leaves
 * its load options and device path in variables, optionally loads and starts a second image from its own
 * device, and exits with the status and exit data its options ask for (loader_abi.h). */
#include "efi_minimal.h"
#include "loader_abi.h"

/* EfiMain looks this protocol up on its own image handle; the load options, the device handle and
   the file path all come from it. */
static const EFI_GUID kLoadedImageGuid = {
    {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
static const EFI_GUID kDevicePathGuid = {
    {0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
static const EFI_GUID kLoaderGuid = {LOADER_VENDOR_GUID_BYTES};

/* Set by the first statement of EfiMain. Print and StartSecond read it, so neither may run before
   that. */
static EFI_SYSTEM_TABLE* gSystem;

/* Counts CHAR16 units before the terminator. Callers that need the size in bytes use (Length + 1)
   * 2, so "ok" takes 6 bytes. */
static UINTN Length(const CHAR16* text) {
    UINTN count = 0;
    while (text[count] != 0) {
        count++;
    }
    return count;
}

/* The volatile destination keeps the compiler from turning the loop into a call to memcpy, which a
   freestanding image may not have. With size 0 neither pointer is read, so a null device path can
   be passed along with its length of 0. */
static void Copy(void* to, const void* from, UINTN size) {
    volatile UINT8* out = (volatile UINT8*)to;
    const UINT8* in = (const UINT8*)from;
    for (UINTN i = 0; i < size; i++) {
        out[i] = in[i];
    }
}

/* A system table without a console drops the text and the loader carries on. */
static void Print(const CHAR16* text) {
    if (gSystem->ConOut != 0) {
        gSystem->ConOut->OutputString(gSystem->ConOut, text);
    }
}

/* Always prints all 16 digits, highest first: 0x1F comes out as 0x000000000000001F. The buffer
   holds the prefix, the digits and the terminator, 2 + 16 + 1. */
static void PrintHex(UINT64 value) {
    CHAR16 digits[19];
    digits[0] = '0';
    digits[1] = 'x';
    for (int i = 0; i < 16; i++) {
        UINT64 nibble = (value >> (60 - 4 * i)) & 0xF;
        digits[2 + i] = (CHAR16)(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
    }
    digits[18] = 0;
    Print(digits);
}

/* The length is stored low byte first and includes the node's own 4-byte header: the bytes 0x2C,
   0x00 give 44. */
static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return node->Length[0] | ((UINTN)node->Length[1] << 8);
}

/* The bytes of a path before its end node. */
static UINTN PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
    UINTN size = 0;
    if (path == 0) {
        return 0;
    }
    /* A node of type 0x7F ends the count whatever its subtype, so of a path with several instances
       just the first is counted. */
    while (path->Type != 0x7F) {
        UINTN length = NodeLength(path);
        /* A length below the header size cannot be stepped over, and 0 would keep the walk on the
           same node for ever. The size bound ends a walk that meets no end node. Either way the
           bytes counted so far are returned. */
        if (length < 4 || size > 0x10000) {
            return size;
        }
        size += length;
        path = (const EFI_DEVICE_PATH_PROTOCOL*)((const UINT8*)path + length);
    }
    return size;
}

/* The value of option `key` in the load options, copied into `out` (terminated); 0 when absent. */
static int Option(const CHAR16* options, UINTN count, const char* key, CHAR16* out, UINTN room) {
    UINTN key_length = 0;
    while (key[key_length] != 0) {
        key_length++;
    }
    /* Takes one word per turn. In "load=a status=5" the key "status" matches the word at 7, which
       ends at 15, so the value starts at 7 + 6 + 1 = 14 and is "5". The first matching word wins. */
    for (UINTN at = 0; at < count;) {
        while (at < count && options[at] == ' ') {
            at++;
        }
        UINTN word = at;
        while (at < count && options[at] != ' ' && options[at] != 0) {
            at++;
        }
        /* The length test comes first so that the '=' is looked for inside the word. Requiring '='
           right after the key keeps "load" from matching "loader=x". */
        int match = at - word > key_length && options[word + key_length] == '=';
        for (UINTN i = 0; match && i < key_length; i++) {
            match = options[word + i] == (CHAR16)key[i];
        }
        if (match) {
            UINTN value = word + key_length + 1;
            UINTN n = 0;
            /* One place is held back for the terminator, so a longer value is cut to room - 1
               characters. "load=" with nothing behind it still counts as present and gives an
               empty string. */
            for (; value + n < at && n + 1 < room; n++) {
                out[n] = options[value + n];
            }
            out[n] = 0;
            return 1;
        }
        /* A terminator ends the options even when the count reaches further. Without this break
           the position would never move past it and the loop would not end. */
        if (at < count && options[at] == 0) {
            break;
        }
    }
    return 0;
}

/* Reads up to the first character that is not a hex digit; the prefix is optional and an empty
   text gives 0. "0x1F" goes 1, then 0x1F. Past 16 digits the highest ones are shifted out. */
static UINT64 ParseHex(const CHAR16* text) {
    UINT64 value = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    for (; *text != 0; text++) {
        CHAR16 c = *text;
        UINT64 digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (digit == 16) {
            break;
        }
        value = (value << 4) | digit;
    }
    return value;
}

/* Loads and starts `name` from the loader's own device; returns the second image's status. */
static EFI_STATUS StartSecond(EFI_HANDLE self, EFI_DEVICE_PATH_PROTOCOL* device, const CHAR16* name) {
    EFI_BOOT_SERVICES* bs = gSystem->BootServices;
    /* Builds a new path: the device's nodes without their end, one file path node (4-byte header
       and the name with its terminator), and a 4-byte end node. A 5-character name makes a file
       path node of 4 + 12 = 16 bytes. */
    UINTN device_bytes = PathBytes(device);
    UINTN name_bytes = (Length(name) + 1) * 2;
    UINTN total = device_bytes + 4 + name_bytes + 4;
    UINT8* path = 0;
    if (bs->AllocatePool(EFI_BOOT_SERVICES_DATA, total, (void**)&path) != EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    Copy(path, device, device_bytes);
    UINT8* node = path + device_bytes;
    node[0] = 4; /* media */
    node[1] = 4; /* file path */
    node[2] = (UINT8)(4 + name_bytes);
    node[3] = (UINT8)((4 + name_bytes) >> 8);
    Copy(node + 4, name, name_bytes);
    UINT8* end = node + 4 + name_bytes;
    end[0] = 0x7F;
    end[1] = 0xFF;
    end[2] = 4;
    end[3] = 0;
    EFI_HANDLE child = 0;
    /* With no source buffer given, the firmware reads the image through the path. The path is
       freed right after the call, so a failed load leaves nothing allocated. */
    EFI_STATUS status = bs->LoadImage(0, self, (EFI_DEVICE_PATH_PROTOCOL*)path, 0, 0, &child);
    bs->FreePool(path);
    if (status == EFI_SUCCESS) {
        UINTN exit_size = 0;
        CHAR16* exit_data = 0;
        /* From here the status is the child's own; when loading failed, the caller gets
           LoadImage's error instead. */
        status = bs->StartImage(child, &exit_size, &exit_data);
        /* Exit data arrives in pool memory that belongs to whoever started the image, so it is
           freed here. */
        if (exit_data != 0) {
            bs->FreePool(exit_data);
        }
    }
    return status;
}

EFI_STATUS EfiMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    gSystem = system;
    EFI_BOOT_SERVICES* bs = system->BootServices;
    EFI_RUNTIME_SERVICES* rt = system->RuntimeServices;
    const UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    Print(u"Loader: started\r\n");

    EFI_LOADED_IMAGE_PROTOCOL* loaded = 0;
    if (bs->HandleProtocol(image, &kLoadedImageGuid, (void**)&loaded) != EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    const CHAR16* options = (const CHAR16*)loaded->LoadOptions;
    /* Turns bytes into CHAR16 units. Null options give 0, and with that count Option never touches
       the pointer. */
    UINTN option_chars = options != 0 ? loaded->LoadOptionsSize / 2 : 0;
    /* SetVariable with a size of 0 deletes a variable, so it is called just when there are options
       to store. */
    if (loaded->LoadOptionsSize != 0 && loaded->LoadOptions != 0) {
        rt->SetVariable(LOADER_OPTIONS_VARIABLE, &kLoaderGuid, attributes, loaded->LoadOptionsSize, loaded->LoadOptions);
    }

    /* Stays null when the image has no device handle. PathBytes then returns 0 and the stored path
       begins with the file path. */
    EFI_DEVICE_PATH_PROTOCOL* device = 0;
    if (loaded->DeviceHandle != 0) {
        bs->HandleProtocol(loaded->DeviceHandle, &kDevicePathGuid, (void**)&device);
    }
    UINTN device_bytes = PathBytes(device);
    UINTN file_bytes = PathBytes(loaded->FilePath);
    UINT8* path = 0;
    /* Both paths are copied without their end nodes and closed by a single new one, hence the 4
       extra bytes. If the allocation fails, the path variable is not written and the loader goes
       on. */
    if (bs->AllocatePool(EFI_BOOT_SERVICES_DATA, device_bytes + file_bytes + 4, (void**)&path) == EFI_SUCCESS) {
        Copy(path, device, device_bytes);
        Copy(path + device_bytes, loaded->FilePath, file_bytes);
        UINT8* end = path + device_bytes + file_bytes;
        end[0] = 0x7F;
        end[1] = 0xFF;
        end[2] = 4;
        end[3] = 0;
        rt->SetVariable(LOADER_PATH_VARIABLE, &kLoaderGuid, attributes, device_bytes + file_bytes + 4, path);
        bs->FreePool(path);
    }

    /* One buffer serves all three options. Each lookup that succeeds overwrites it, so a value
       must be used up before the next call of Option. */
    CHAR16 value[128];
    if (Option(options, option_chars, "load", value, 128)) {
        EFI_STATUS child = StartSecond(image, device, value);
        rt->SetVariable(LOADER_CHILD_VARIABLE, &kLoaderGuid, attributes, sizeof(child), &child);
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (Option(options, option_chars, "status", value, 128)) {
        status = ParseHex(value);
    }
    Print(u"Loader: returning ");
    PrintHex(status);
    Print(u"\r\n");
    if (Option(options, option_chars, "exit", value, 128)) {
        UINTN size = (Length(value) + 1) * 2;
        CHAR16* data = 0;
        /* Exit data has to be pool memory, because the image that started this one frees it. Exit
           does not return when it succeeds; if the allocation fails, the plain return below hands
           back the same status without data. */
        if (bs->AllocatePool(EFI_BOOT_SERVICES_DATA, size, (void**)&data) == EFI_SUCCESS) {
            Copy(data, value, size);
            bs->Exit(image, status, size, data);
        }
    }
    return status;
}
