// The CPU I/O PPI and the PCI configuration PPI (PI specification) that the PEI services table points to.
#pragma once

#include "Pi/PiPeiCis.h"

// Two tables of function pointers give PEI code its access to I/O ports, memory-mapped I/O and PCI
// configuration space. The CPU table offers each address space in two ways: counted transfers
// through a buffer, whose width is an argument, and single-value calls whose width is part of the
// function type. The PCI table moves one value per call and can also change chosen bits. Callers
// reach members by offset, so the order of the fields is a binary contract.
enum EFI_PEI_CPU_IO_PPI_WIDTH : UINT32 {
    EfiPeiCpuIoWidthUint8,
    EfiPeiCpuIoWidthUint16,
    EfiPeiCpuIoWidthUint32,
    EfiPeiCpuIoWidthUint64,
};

struct EFI_PEI_CPU_IO_PPI;
using EFI_PEI_CPU_IO_PPI_IO_MEM = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                      IN CONST EFI_PEI_CPU_IO_PPI* This,
                                                      IN EFI_PEI_CPU_IO_PPI_WIDTH Width, IN UINT64 Address,
                                                      IN UINTN Count, IN OUT VOID* Buffer);
struct EFI_PEI_CPU_IO_PPI_ACCESS {
    EFI_PEI_CPU_IO_PPI_IO_MEM Read;
    EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};

// Pastes the width into both names and both value types: 8 yields an EFI_PEI_CPU_IO_PPI_IO_READ8
// that returns UINT8 and a WRITE8 that takes one. Neither returns a status, so these calls cannot
// report a failure.
#define PEI_CPU_IO_READ_TYPE(Bits)                                                                           \
    using EFI_PEI_CPU_IO_PPI_IO_READ##Bits = UINT##Bits(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,    \
                                                                 IN CONST EFI_PEI_CPU_IO_PPI* This,          \
                                                                 IN UINT64 Address);                         \
    using EFI_PEI_CPU_IO_PPI_IO_WRITE##Bits = VOID(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,         \
                                                            IN CONST EFI_PEI_CPU_IO_PPI* This,               \
                                                            IN UINT64 Address, IN UINT##Bits Data);
PEI_CPU_IO_READ_TYPE(8)
PEI_CPU_IO_READ_TYPE(16)
PEI_CPU_IO_READ_TYPE(32)
PEI_CPU_IO_READ_TYPE(64)
#undef PEI_CPU_IO_READ_TYPE

struct EFI_PEI_CPU_IO_PPI {
    EFI_PEI_CPU_IO_PPI_ACCESS Mem;
    EFI_PEI_CPU_IO_PPI_ACCESS Io;
    EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
    EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
    EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
    EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;
    EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
    EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
    EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
    EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;
    // The memory accessors share their types with the I/O ones, so swapping two of the same width
    // would still compile and keep the size.
    EFI_PEI_CPU_IO_PPI_IO_READ8 MemRead8;
    EFI_PEI_CPU_IO_PPI_IO_READ16 MemRead16;
    EFI_PEI_CPU_IO_PPI_IO_READ32 MemRead32;
    EFI_PEI_CPU_IO_PPI_IO_READ64 MemRead64;
    EFI_PEI_CPU_IO_PPI_IO_WRITE8 MemWrite8;
    EFI_PEI_CPU_IO_PPI_IO_WRITE16 MemWrite16;
    EFI_PEI_CPU_IO_PPI_IO_WRITE32 MemWrite32;
    EFI_PEI_CPU_IO_PPI_IO_WRITE64 MemWrite64;
};
// Two read/write pairs and sixteen accessors make 20 pointers, 160 bytes.
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 20 * 8);

enum EFI_PEI_PCI_CFG_PPI_WIDTH : UINT32 {
    EfiPeiPciCfgWidthUint8,
    EfiPeiPciCfgWidthUint16,
    EfiPeiPciCfgWidthUint32,
    EfiPeiPciCfgWidthUint64,
};

struct EFI_PEI_PCI_CFG2_PPI;
using EFI_PEI_PCI_CFG2_PPI_IO = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                    IN CONST EFI_PEI_PCI_CFG2_PPI* This,
                                                    IN EFI_PEI_PCI_CFG_PPI_WIDTH Width, IN UINT64 Address,
                                                    IN OUT VOID* Buffer);
using EFI_PEI_PCI_CFG2_PPI_RW = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                    IN CONST EFI_PEI_PCI_CFG2_PPI* This,
                                                    IN EFI_PEI_PCI_CFG_PPI_WIDTH Width, IN UINT64 Address,
                                                    IN VOID* SetBits, IN VOID* ClearBits);
struct EFI_PEI_PCI_CFG2_PPI {
    EFI_PEI_PCI_CFG2_PPI_IO Read;
    EFI_PEI_PCI_CFG2_PPI_IO Write;
    // Both masks are untyped pointers; Width tells how many bytes each must supply.
    EFI_PEI_PCI_CFG2_PPI_RW Modify;
    UINT16 Segment;
};
// Three pointers take 24 bytes, Segment two, and six of padding restore 8-byte alignment.
static_assert(sizeof(EFI_PEI_PCI_CFG2_PPI) == 32);
