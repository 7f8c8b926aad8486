/* The few UEFI types the test images use, laid out as the UEFI specification orders the tables, for
 * freestanding C built for the Microsoft x64 convention (clang's Windows target), which is EFIAPI. */
#ifndef VM_EFI_MINIMAL_H
#define VM_EFI_MINIMAL_H

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
/* long has 32 bits on the Windows target, so the 64-bit type must be long long. */
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
/* The element type of u"" literals on this target, so they can be passed as strings directly. */
typedef UINT16 CHAR16;
typedef UINT64 EFI_STATUS;
typedef void* EFI_HANDLE;

/* The bytes stand in memory order, so the first three fields of a GUID are written low byte first. */
typedef struct {
    UINT8 Bytes[16];
} EFI_GUID;

typedef struct {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    /* Holds the place of an unused function, so that OutputString stays at offset 8. */
    void* Reset;
    EFI_STATUS (*OutputString)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
} EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef struct {
    UINT8 Type;
    UINT8 SubType;
    /* A little-endian length kept as two bytes, so a node is 4 bytes long and needs no alignment. */
    UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

/* Firmware fills this table, so a member's position is what counts. The void* members stand for
   services that are not called through this header, and dropping one would shift those after it:
   HandleProtocol is the 17th pointer, at 24 + 16 * 8 = 152. */
typedef struct {
    EFI_TABLE_HEADER Hdr;
    void* RaiseTPL;
    void* RestoreTPL;
    void* AllocatePages;
    void* FreePages;
    void* GetMemoryMap;
    EFI_STATUS (*AllocatePool)(UINT32 PoolType, UINTN Size, void** Buffer);
    EFI_STATUS (*FreePool)(void* Buffer);
    void* CreateEvent;
    void* SetTimer;
    void* WaitForEvent;
    void* SignalEvent;
    void* CloseEvent;
    void* CheckEvent;
    void* InstallProtocolInterface;
    void* ReinstallProtocolInterface;
    void* UninstallProtocolInterface;
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
    void* Reserved;
    void* RegisterProtocolNotify;
    void* LocateHandle;
    void* LocateDevicePath;
    void* InstallConfigurationTable;
    EFI_STATUS (*LoadImage)
    (UINT8 BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL* Path, void* Source, UINTN Size,
     EFI_HANDLE* Image);
    EFI_STATUS (*StartImage)(EFI_HANDLE Image, UINTN* ExitDataSize, CHAR16** ExitData);
    EFI_STATUS (*Exit)(EFI_HANDLE Image, EFI_STATUS Status, UINTN ExitDataSize, CHAR16* ExitData);
} EFI_BOOT_SERVICES;

typedef struct {
    EFI_TABLE_HEADER Hdr;
    void* GetTime;
    void* SetTime;
    void* GetWakeupTime;
    void* SetWakeupTime;
    void* SetVirtualAddressMap;
    void* ConvertPointer;
    void* GetVariable;
    void* GetNextVariableName;
    /* Ninth pointer after the 24-byte header, at offset 24 + 8 * 8 = 88. */
    EFI_STATUS (*SetVariable)
    (const CHAR16* Name, const EFI_GUID* Vendor, UINT32 Attributes, UINTN Size, const void* Data);
} EFI_RUNTIME_SERVICES;

typedef struct {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    /* Four bytes of padding follow, which put ConsoleInHandle at offset 40 and ConOut at 64. */
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    void* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
} EFI_SYSTEM_TABLE;

typedef struct {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    /* Counts bytes, not characters; padding follows here too, as it does after Revision. */
    UINT32 LoadOptionsSize;
    void* LoadOptions;
} EFI_LOADED_IMAGE_PROTOCOL;

#define EFI_SUCCESS 0ull
/* The top bit marks a status as an error; the low bits hold the code, here 9. */
#define EFI_OUT_OF_RESOURCES 0x8000000000000009ull
#define EFI_BOOT_SERVICES_DATA 4u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 2u
/* UEFI accepts runtime access only together with boot-service access, so the two are combined as 2
   | 4 = 6. */
#define EFI_VARIABLE_RUNTIME_ACCESS 4u

#endif
