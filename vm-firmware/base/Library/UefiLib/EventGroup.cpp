/*
 * Signals a whole event group by creating a temporary event that belongs to it, signalling that
 * event and closing it again.
 */
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

VOID EFIAPI EmptyEventNotify(IN EFI_EVENT, IN VOID*) {}

VOID EFIAPI EventGroupSignal(IN CONST EFI_GUID* EventGroup) {
    EFI_EVENT Event = NULL;
    if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyEventNotify, NULL, EventGroup, &Event))) {
        return;
    }
    gBS->SignalEvent(Event);
    gBS->CloseEvent(Event);
}
