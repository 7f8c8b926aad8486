/*
 * Sorts an array of fixed-size elements in place, using the last element of each range as the
 * pivot. Elements are moved through the caller's BufferOneElement, which must hold one element and
 * is shared by all recursion levels. The order of equal elements is not kept.
 */
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/SmmCpuBaseLib.h"

VOID EFIAPI QuickSort(IN OUT VOID* BufferToSort, IN CONST UINTN Count, IN CONST UINTN ElementSize,
                      IN BASE_SORT_COMPARE CompareFunction, OUT VOID* BufferOneElement) {
    if (BufferToSort == NULL) {
        ReportAssert(__FILE__, __LINE__, "BufferToSort != ((void *) 0)");
        return;
    }
    auto* Base = static_cast<UINT8*>(BufferToSort);
    UINTN Remaining = Count;
    // Recursion on the front part, iteration on the part behind the pivot.
    while (Remaining > 1) {
        UINT8* Pivot = Base + (Remaining - 1) * ElementSize;
        UINTN NextSwapLocation = 0;
        // Elements before NextSwapLocation are not greater than the pivot. With 3, 9, 1, 5 the
        // pivot is 5: 3 stays, 1 trades places with 9, and the pivot then goes to index 2.
        for (UINTN Index = 0; Index < Remaining - 1; ++Index) {
            UINT8* Element = Base + Index * ElementSize;
            if (CompareFunction(Element, Pivot) <= 0) {
                UINT8* Swap = Base + NextSwapLocation * ElementSize;
                if (Swap != Element) {
                    CopyMem(BufferOneElement, Swap, ElementSize);
                    CopyMem(Swap, Element, ElementSize);
                    CopyMem(Element, BufferOneElement, ElementSize);
                }
                ++NextSwapLocation;
            }
        }
        UINT8* PivotPlace = Base + NextSwapLocation * ElementSize;
        if (PivotPlace != Pivot) {
            CopyMem(BufferOneElement, PivotPlace, ElementSize);
            CopyMem(PivotPlace, Pivot, ElementSize);
            CopyMem(Pivot, BufferOneElement, ElementSize);
        }
        // The pivot is in its final place and belongs to neither part, so both parts shrink and
        // the loop ends.
        QuickSort(Base, NextSwapLocation, ElementSize, CompareFunction, BufferOneElement);
        Base = PivotPlace + ElementSize;
        Remaining = Remaining - NextSwapLocation - 1;
    }
}
