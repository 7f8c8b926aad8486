"""What pefile says about a PE image, for the loader tests.

    pefile_oracle.py IMAGE               the header fields as one JSON object
    pefile_oracle.py IMAGE BASE OUTPUT   the image relocated to BASE and mapped as it lies in memory
                                         (SizeOfImage bytes), written to OUTPUT
"""
import json
import sys

import pefile


def main():
    pe = pefile.PE(sys.argv[1])
    if len(sys.argv) == 2:
        print(json.dumps({
            "SizeOfImage": pe.OPTIONAL_HEADER.SizeOfImage,
            "SectionAlignment": pe.OPTIONAL_HEADER.SectionAlignment,
            "SizeOfHeaders": pe.OPTIONAL_HEADER.SizeOfHeaders,
            "AddressOfEntryPoint": pe.OPTIONAL_HEADER.AddressOfEntryPoint,
            "Machine": pe.FILE_HEADER.Machine,
            "Subsystem": pe.OPTIONAL_HEADER.Subsystem,
            "RelocationsStripped": bool(pe.FILE_HEADER.Characteristics & 0x0001),
        }))
        return
    pe.relocate_image(int(sys.argv[2], 0))
    relocated = pefile.PE(data=bytes(pe.write()))
    image = relocated.get_memory_mapped_image()
    size = relocated.OPTIONAL_HEADER.SizeOfImage
    image = bytearray(image[:size] + b"\0" * (size - len(image)))
    # pefile maps each section's whole raw data; a PE/COFF loader maps VirtualSize bytes and zero-fills the
    # rest of the section's pages, where the linker's file padding lies.
    for section in relocated.sections:
        if section.Misc_VirtualSize and section.Misc_VirtualSize < section.SizeOfRawData:
            start = section.VirtualAddress + section.Misc_VirtualSize
            end = min(section.VirtualAddress + section.SizeOfRawData, size)
            image[start:end] = b"\0" * (end - start)
    with open(sys.argv[3], "wb") as out:
        out.write(bytes(image))


main()
