// What the test PEIMs record about each call, one GUID HOB each (the runner and the tests read them back).
#pragma once

#include "Base.h"

#include <cstddef>

inline constexpr GUID gTestProbePeiRecordGuid = {
    0x5B7D3E19, 0x2A4C, 0x4F86, {0x8E, 0x1B, 0x9C, 0x0D, 0x7A, 0x6F, 0x4B, 0x23}};

inline constexpr UINT32 TEST_PEIM_RECORD_ENTRY = 1;  // A: boot mode, B: the PEI services pointer below the IDT
inline constexpr UINT32 TEST_PEIM_RECORD_STATUS = 2; // A: which order, B: its status

struct TEST_PEIM_RECORD {
    UINT32 Kind;
    UINT32 Call;
    UINT64 File;
    UINT64 Entry;
    UINT64 Services;
    UINT64 A;
    UINT64 B;
    GUID Guid;
};
static_assert(sizeof(TEST_PEIM_RECORD) == 64 && offsetof(TEST_PEIM_RECORD, Guid) == 48);
