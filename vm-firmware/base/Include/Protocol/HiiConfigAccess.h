// HII configuration access protocol (UEFI specification): installed by a driver on the handle of its forms so
// that configuration routing and the form browser can read, store and react to its settings.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"

// Lets a forms driver answer the browser through three entry points found under this GUID.
// ExtractConfig and RouteConfig carry settings as strings out of and into the driver, while
// Callback reports an event on a single question. The Action value says what happened, and the
// driver may write an ActionRequest to tell the browser what to do next. A driver that ignores an
// action has to tell it apart by value, as the same Callback serves them all.
inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};

// Declared ahead of its body because the function types below take a pointer to it, and the body
// in turn uses those types.
struct EFI_HII_CONFIG_ACCESS_PROTOCOL;

using EFI_BROWSER_ACTION = UINTN;
// CHANGING comes while a new value can still be refused by the callback's status; CHANGED comes
// after the value was accepted.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGED = 1;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_RETRIEVE = 2;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_OPEN = 3;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_CLOSE = 4;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_SUBMITTED = 5;
// Default requests start at 0x1000, apart from the event codes 0 to 5. The low part is the
// default's number: 0x1001 is 0x1000 plus 1, for manufacturing.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_STANDARD = 0x1000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING = 0x1001;

using EFI_BROWSER_ACTION_REQUEST = UINTN;
// Requests are plain numbers, not bits to combine: 1 | 2 would give 3, which means EXIT and not
// reset plus submit.
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RESET = 1;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_SUBMIT = 2;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_EXIT = 3;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT = 4;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT = 5;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_APPLY = 6;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD = 7;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RECONNECT = 8;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY = 9;

using EFI_HII_ACCESS_EXTRACT_CONFIG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                          const EFI_STRING Request, EFI_STRING* Progress,
                                                          EFI_STRING* Results);
using EFI_HII_ACCESS_ROUTE_CONFIG = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                        const EFI_STRING Configuration, EFI_STRING* Progress);
using EFI_HII_ACCESS_FORM_CALLBACK = EFI_STATUS(EFIAPI*)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                         EFI_BROWSER_ACTION Action,
                                                         EFI_QUESTION_ID QuestionId, UINT8 Type,
                                                         EFI_IFR_TYPE_VALUE* Value,
                                                         EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// Callers reach the functions by position, so the order of the three pointers must stay. Each gets
// This, from which a driver can find its own data when it embeds the structure in a larger one.
struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
    EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
    EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
    EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
