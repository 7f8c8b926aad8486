// Simple text input extended protocol (UEFI specification): keys with their shift and toggle state, and
// notification functions for chosen keys.
#pragma once

#include "Uefi/UefiSpec.h"

// Declares the table for reading keys together with the modifier and toggle keys held at the time.
// A caller either waits on WaitForKeyEx and then calls ReadKeyStrokeEx, or registers a function to
// be called for a given key. Both ways deliver an EFI_KEY_DATA.
inline constexpr EFI_GUID gEfiSimpleTextInputExProtocolGuid = {
    0xDD9E7534, 0x7762, 0x4698, {0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA}};

// Shift state: bit 31 says the other bits are valid.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000u;
inline constexpr UINT32 EFI_RIGHT_SHIFT_PRESSED = 0x00000001u;
inline constexpr UINT32 EFI_LEFT_SHIFT_PRESSED = 0x00000002u;
inline constexpr UINT32 EFI_RIGHT_CONTROL_PRESSED = 0x00000004u;
// With the valid bit set, left control alone reads 0x80000008. Left and right keys have separate
// bits, so a test for either control key uses the mask 0x0000000C.
inline constexpr UINT32 EFI_LEFT_CONTROL_PRESSED = 0x00000008u;
inline constexpr UINT32 EFI_RIGHT_ALT_PRESSED = 0x00000010u;
inline constexpr UINT32 EFI_LEFT_ALT_PRESSED = 0x00000020u;

using EFI_KEY_TOGGLE_STATE = UINT8;
// As with the shift state, the top bit says whether the other bits mean anything.
inline constexpr EFI_KEY_TOGGLE_STATE EFI_TOGGLE_STATE_VALID = 0x80;

struct EFI_KEY_STATE {
    UINT32 KeyShiftState;
    EFI_KEY_TOGGLE_STATE KeyToggleState;
};

struct EFI_KEY_DATA {
    EFI_INPUT_KEY Key;
    EFI_KEY_STATE KeyState;
};
static_assert(offsetof(EFI_KEY_DATA, KeyState) == 4);
// The key takes 4 bytes and the state 8: a UINT32, one byte and 3 bytes of padding.
static_assert(sizeof(EFI_KEY_DATA) == 12);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

using EFI_KEY_NOTIFY_FUNCTION = EFI_STATUS(EFIAPI*)(IN EFI_KEY_DATA* KeyData);

using EFI_INPUT_RESET_EX = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                               IN BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY_EX = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                  OUT EFI_KEY_DATA* KeyData);
using EFI_SET_STATE = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                          IN EFI_KEY_TOGGLE_STATE* KeyToggleState);
using EFI_REGISTER_KEYSTROKE_NOTIFY = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                          IN EFI_KEY_DATA* KeyData,
                                                          IN EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          OUT VOID** NotifyHandle);
using EFI_UNREGISTER_KEYSTROKE_NOTIFY = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                            IN VOID* NotificationHandle);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
    EFI_INPUT_RESET_EX Reset;
    EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
    // An event to wait on or check; it shows that a key is available but does not remove it.
    EFI_EVENT WaitForKeyEx;
    EFI_SET_STATE SetState;
    // The caller must keep the NotifyHandle it receives, since UnregisterKeyNotify takes that and
    // not the key.
    EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
    EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};
