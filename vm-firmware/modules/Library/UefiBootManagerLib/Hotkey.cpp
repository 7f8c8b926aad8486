// Hot keys: sequences of up to three keys bound to a boot option or to "continue", matched key by key in the
// key notifications of the text input devices, and the stop of the service when the boot manager menu is
// booted. FrontMenu adds no sequence; the matching works on whatever the list holds.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

#include "InternalBm.h"

// Matches key notifications against a list of key sequences and, when one is complete, signals an
// event and loads the boot option bound to it. BmHotkeyCallback advances the progress counter kept
// in each list entry and puts the loaded option into mBmHotkeyBootOption, whose number also tells
// whether a sequence has fired. HotkeyServiceStop takes the callback off the input devices and
// empties the list. Both walk the list under mBmHotkeyLock, as both change its entries.
ListLink mBmHotkeyList = {&mBmHotkeyList, &mBmHotkeyList};
TplLock mBmHotkeyLock = TplLockInit(TPL_NOTIFY);
// An unassigned number means that no boot option has been chosen yet; the callback relies on this
// starting value.
LoadOptionRecord mBmHotkeyBootOption = {
    LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot, 0, NULL, NULL, NULL, 0, {}, EFI_SUCCESS, NULL, 0};
EFI_EVENT mBmHotkeyTriggered = NULL;

namespace {

BOOLEAN KeyMatches(CONST EFI_KEY_DATA* Pressed, CONST EFI_KEY_DATA* Expected) {
    if (Pressed->Key.ScanCode != Expected->Key.ScanCode ||
        Pressed->Key.UnicodeChar != Expected->Key.UnicodeChar) {
        return FALSE;
    }
    // Without the valid bit the pressed key says nothing about its shift state: scan code and character
    // decide.
    return (Pressed->KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) == 0 ||
           Pressed->KeyState.KeyShiftState == Expected->KeyState.KeyShiftState;
}

} // namespace

EFI_STATUS EFIAPI BmHotkeyCallback(IN EFI_KEY_DATA* KeyData) {
    // A continue key leaves the number unassigned, so keys are still matched after it; only a
    // loaded boot option ends the matching.
    if (mBmHotkeyBootOption.OptionNumber != LOAD_OPTION_NUMBER_UNASSIGNED) {
        return EFI_SUCCESS; // a sequence already fired
    }
    DEBUG(
        (DEBUG_INFO, "[Bds]BmHotkeyCallback: %04x:%04x\n", KeyData->Key.ScanCode, KeyData->Key.UnicodeChar));
    LockTake(&mBmHotkeyLock);
    for (ListLink* Link = ListFirstNode(&mBmHotkeyList); !ListIsNull(&mBmHotkeyList, Link);
         Link = ListNextNode(&mBmHotkeyList, Link)) {
        BM_HOTKEY* Hotkey = CR(Link, BM_HOTKEY, Link, BM_HOTKEY_SIGNATURE);
        ASSERT(Hotkey->WaitingKey < (sizeof(Hotkey->KeyData) / sizeof(Hotkey->KeyData[0])));
        // A wrong key sends this sequence back to its first key, while the other sequences keep
        // their own progress.
        if (!KeyMatches(KeyData, &Hotkey->KeyData[Hotkey->WaitingKey])) {
            Hotkey->WaitingKey = 0;
            continue;
        }
        // For a sequence of two keys the first match makes this 1, which is below KeyCount, and
        // the second makes it 2, which completes the sequence.
        Hotkey->WaitingKey++;
        if (Hotkey->WaitingKey < Hotkey->KeyCount) {
            continue;
        }
        Hotkey->WaitingKey = 0;
        EFI_STATUS Status = gBS->SignalEvent(mBmHotkeyTriggered);
        ASSERT_EFI_ERROR(Status);
        if (!Hotkey->ContinueKey) {
            CHAR16 Name[BM_OPTION_NAME_SIZE / sizeof(CHAR16)];
            LoadOptionVariableName(LoadOptionTypeBoot, Hotkey->OptionNumber, Name, sizeof(Name));
            Status = LoadOptionVariableRead(Name, &gEfiGlobalVariableGuid, &mBmHotkeyBootOption);
            DEBUG((DEBUG_INFO, "[Bds]Hotkey for %s pressed - %r\n", Name, Status));
            if (EFI_ERROR(Status)) {
                // A read that runs short of memory can leave a zeroed record, and 0 is a valid
                // option number. Without this reset the check at the top would take it for a fired
                // sequence.
                mBmHotkeyBootOption.OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
            }
        } else {
            DEBUG((DEBUG_INFO, "[Bds]Continue key pressed!\n"));
        }
    }
    LockGive(&mBmHotkeyLock);
    return EFI_SUCCESS;
}

// Removes each entry only after its keys have been taken off the devices, because the key data
// needed for that lives in the entry.
VOID EFIAPI HotkeyServiceStop() {
    LockTake(&mBmHotkeyLock);
    for (ListLink* Link = ListFirstNode(&mBmHotkeyList); !ListIsNull(&mBmHotkeyList, Link);) {
        BM_HOTKEY* Hotkey = CR(Link, BM_HOTKEY, Link, BM_HOTKEY_SIGNATURE);
        // The console-input device when the system table has one that can notify, else every such device.
        EFI_HANDLE Single = gST->ConsoleInHandle;
        EFI_HANDLE* Handles = NULL;
        UINTN Count = 0;
        if (Single != NULL &&
            !EFI_ERROR(gBS->OpenProtocol(Single, const_cast<EFI_GUID*>(&gEfiSimpleTextInputExProtocolGuid),
                                         NULL, gImageHandle, NULL, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
            // Handles points at a local variable here, not at pool memory, which is why the
            // release below tests for it.
            Handles = &Single;
            Count = 1;
        } else if (EFI_ERROR(gBS->LocateHandleBuffer(
                       ByProtocol, const_cast<EFI_GUID*>(&gEfiSimpleTextInputExProtocolGuid), NULL, &Count,
                       &Handles))) {
            Count = 0;
            Handles = NULL;
        }
        for (UINTN Index = 0; Index < Count; Index++) {
            EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* TextInEx = NULL;
            EFI_STATUS Status =
                gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiSimpleTextInputExProtocolGuid),
                                    reinterpret_cast<VOID**>(&TextInEx));
            ASSERT_EFI_ERROR(Status);
            if (EFI_ERROR(Status)) {
                continue;
            }
            for (UINTN Key = 0; Key < Hotkey->KeyCount; Key++) {
                VOID* NotifyHandle = NULL;
                // UnregisterKeyNotify needs a notify handle, and none is at hand here. Registering
                // the same key with the same callback yields one, which is then given up at once.
                if (!EFI_ERROR(TextInEx->RegisterKeyNotify(TextInEx, &Hotkey->KeyData[Key], BmHotkeyCallback,
                                                           &NotifyHandle))) {
                    Status = TextInEx->UnregisterKeyNotify(TextInEx, NotifyHandle);
                    DEBUG((DEBUG_INFO, "[Bds]UnregisterKeyNotify: %04x/%04x %r\n",
                           Hotkey->KeyData[Key].Key.ScanCode, Hotkey->KeyData[Key].Key.UnicodeChar, Status));
                }
            }
        }
        if (Handles != NULL && Handles != &Single) {
            PoolFree(Handles);
        }
        // The next link is read before the entry is freed, since it is stored inside the entry.
        Link = ListNextNode(&mBmHotkeyList, Link);
        ListRemoveEntry(&Hotkey->Link);
        PoolFree(Hotkey);
    }
    LockGive(&mBmHotkeyLock);
}
