// The changed actions of the callback that work on the varstore copies: edit flags, the commit and discard
// buttons of the description forms and of the generated pages, and the delete marks.
#include "BmmMenu.h"

#include "Library/BaseMemoryLib.h"

namespace {

inline constexpr UINT16 kDeleteBootPage = 0x1003;
inline constexpr UINT16 kBootOrderPage = 0x1004;
inline constexpr UINT16 kDeleteDriverPage = 0x1006;
inline constexpr UINT16 kDriverOrderPage = 0x1007;
inline constexpr UINT16 kDriverDescriptionPage = 0x100E;
inline constexpr UINT16 kHandleOptionPage = 0x1010;

inline constexpr EFI_QUESTION_ID kCommitGenerated = 0x110B;
inline constexpr EFI_QUESTION_ID kDiscardGenerated = 0x110C;
inline constexpr EFI_QUESTION_ID kBootLabel = 0x110F;
inline constexpr EFI_QUESTION_ID kBootData = 0x1110;
inline constexpr EFI_QUESTION_ID kDriverLabel = 0x1111;
inline constexpr EFI_QUESTION_ID kDriverData = 0x1112;
inline constexpr EFI_QUESTION_ID kCommitBoot = 0x1113;
inline constexpr EFI_QUESTION_ID kDiscardBoot = 0x1114;
inline constexpr EFI_QUESTION_ID kCommitDriver = 0x1115;
inline constexpr EFI_QUESTION_ID kDiscardDriver = 0x1116;
inline constexpr EFI_QUESTION_ID kBootDeleteBase = 0x185C;
inline constexpr EFI_QUESTION_ID kDriverDeleteBase = 0x18C0;

// Clears Del[i] in both copies where Mark[i] is not set.
VOID ClearUnmarked(UINT8* FakeDel, UINT8* SavedDel, CONST UINT8* Mark, UINTN Count) {
    for (UINTN Index = 0; Index < Count && Index < BMM_MAX_MENU_NUMBER; Index++) {
        if (FakeDel[Index] != 0 && Mark[Index] == 0) {
            FakeDel[Index] = 0;
            SavedDel[Index] = 0;
        }
    }
}

} // namespace

VOID UnmarkedDeletesClear(IN OUT BMM_FAKE_NV_DATA* Fake, IN OUT BMM_FAKE_NV_DATA* Saved,
                          IN UINT16 PreviousPageId) {
    if (PreviousPageId != kDeleteBootPage) {
        ClearUnmarked(Fake->BootOptionDel, Saved->BootOptionDel, Fake->BootDeleteMark,
                      BootOptionMenu.MenuNumber);
    }
    if (PreviousPageId == kDeleteDriverPage) {
        return;
    }
    ClearUnmarked(Fake->DriverOptionDel, Saved->DriverOptionDel, Fake->DriverDeleteMark,
                  DriverOptionMenu.MenuNumber);
}

VOID BmmChangedAction(IN OUT BMM_FAKE_NV_DATA* Fake, IN OUT BMM_FAKE_NV_DATA* Saved, IN UINT16 PreviousPageId,
                      IN EFI_QUESTION_ID QuestionId, IN BOOLEAN BooleanValue,
                      OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (QuestionId == kBootLabel || QuestionId == kBootData) {
        Fake->BootEditFlag = 1;
    } else if (QuestionId == kDriverLabel || QuestionId == kDriverData) {
        Fake->DriverEditFlag = 1;
    }
    if (QuestionId == kCommitBoot || QuestionId == kCommitDriver) {
        UnmarkedDeletesClear(Fake, Saved, PreviousPageId);
        if (QuestionId == kCommitBoot) {
            Fake->BootEditFlag = 0;
        } else {
            Fake->DriverEditFlag = 0;
        }
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
    } else if (QuestionId == kDiscardBoot) {
        SetMem(Fake->NewBootData, sizeof(Fake->NewBootData), 0);
        SetMem(Fake->NewBootLabel, sizeof(Fake->NewBootLabel), 0);
        SetMem(Saved->NewBootData, sizeof(Saved->NewBootData), 0);
        SetMem(Saved->NewBootLabel, sizeof(Saved->NewBootLabel), 0);
        Fake->BootEditFlag = 0;
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
    } else if (QuestionId == kDiscardDriver) {
        SetMem(Fake->NewDriverData, sizeof(Fake->NewDriverData), 0);
        SetMem(Fake->NewDriverLabel, sizeof(Fake->NewDriverLabel), 0);
        SetMem(Saved->NewDriverData, sizeof(Saved->NewDriverData), 0);
        SetMem(Saved->NewDriverLabel, sizeof(Saved->NewDriverLabel), 0);
        Fake->DriverEditFlag = 0;
        Fake->ReconnectFlag = 1;
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
    } else if (QuestionId == kCommitGenerated) {
        UnmarkedDeletesClear(Fake, Saved, PreviousPageId);
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
    } else if (QuestionId == kDiscardGenerated) {
        if (PreviousPageId == kDeleteBootPage) {
            for (UINTN Index = 0; Index < BootOptionMenu.MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
                Fake->BootOptionDel[Index] = 0;
            }
        } else if (PreviousPageId == kBootOrderPage) {
            CopyMem(Fake->BootOptionOrder, Saved->BootOptionOrder, sizeof(Fake->BootOptionOrder));
        } else if (PreviousPageId == kDeleteDriverPage) {
            for (UINTN Index = 0; Index < DriverOptionMenu.MenuNumber && Index < BMM_MAX_MENU_NUMBER;
                 Index++) {
                Fake->DriverOptionDel[Index] = 0;
            }
        } else if (PreviousPageId == kDriverOrderPage) {
            CopyMem(Fake->DriverOptionOrder, Saved->DriverOptionOrder, sizeof(Fake->DriverOptionOrder));
        } else if (PreviousPageId >= kDriverDescriptionPage && PreviousPageId <= kHandleOptionPage) {
            Fake->HandleOptionLabel[0] = 0;
            Fake->HandleOptionData[0] = 0;
        }
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
    }
    if (QuestionId >= kBootDeleteBase && QuestionId < kBootDeleteBase + BMM_MAX_MENU_NUMBER) {
        Fake->BootDeleteMark[QuestionId - kBootDeleteBase] = BooleanValue ? 1 : 0;
    } else if (QuestionId >= kDriverDeleteBase && QuestionId < kDriverDeleteBase + BMM_MAX_MENU_NUMBER) {
        Fake->DriverDeleteMark[QuestionId - kDriverDeleteBase] = BooleanValue ? 1 : 0;
    }
}
