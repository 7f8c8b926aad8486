/* What the test loader (a PE32+ EFI application) and the tests that boot it agree on: the variables in which
 * it leaves what it saw, and the options it understands. C, so that both the freestanding loader and the C++
 * tests include it. */
#ifndef VM_LOADER_ABI_H
#define VM_LOADER_ABI_H

/* The loader's vendor GUID 7A3F2C61-94D8-4B1E-8E07-3C5D1A9B6F24, byte by byte as a GUID is stored. */
#define LOADER_VENDOR_GUID_BYTES                                                                             \
    { 0x61, 0x2C, 0x3F, 0x7A, 0xD8, 0x94, 0x1E, 0x4B, 0x8E, 0x07, 0x3C, 0x5D, 0x1A, 0x9B, 0x6F, 0x24 }

/* Boot-service and runtime variables (not non-volatile), written at every start:
 *   "LoaderOptions": the load options the image was given, byte for byte (absent when it got none);
 *   "LoaderPath": the device path of the device the image came from, then its file path, one path;
 *   "LoaderChild": the 64-bit status of the second image, when the options asked for one. */
#define LOADER_OPTIONS_VARIABLE u"LoaderOptions"
#define LOADER_PATH_VARIABLE u"LoaderPath"
#define LOADER_CHILD_VARIABLE u"LoaderChild"

/* Options (UCS-2 text, words separated by spaces):
 *   status=HEX    the status the loader exits with (default 0)
 *   exit=TEXT     exit data (UCS-2, with its terminator) handed back through Exit
 *   load=PATH     a second image on the same device, loaded by path and started before the loader exits
 * The loader prints "Loader: started" and, before it returns, "Loader: returning " and the status in hex. */

#endif
