// The form browser stand-in: SendForm of the form browser 2 protocol. It parses the form sets' IFR from the
// HII database and shows a form on the text screen (form_screen.h), reads keys from the system table's
// console input, and behaves as the UEFI specification describes a forms processor:
// - conditions: suppress-if hides a statement, grey-out-if shows it without letting it change, disable-if
//   removes it (its question is neither shown nor saved);
// - values: buffer stores are read through configuration routing (ExtractConfig) and written back
//   (RouteConfig); UEFI variable stores are read and written as variables; questions without a store hold
//   their value in the browser; questions with the callback flag get FORM_OPEN before their form is shown,
//   RETRIEVE for their value, CHANGING and CHANGED around a change, SUBMITTED after a save, FORM_CLOSE when
//   their form is left;
// - the browser's copy of every store is the one the browser-data interface (BrowserCallback) hands out;
// - gotos to a form of the same form set, to another form set by GUID, or to the form set of the driver whose
//   device path text the goto names; Esc goes back;
// - action requests of callbacks (reset, submit, exit, form submit/discard/apply, reconnect, question apply);
//   a reset request, or a saved question that requires a reset, is returned to the SendForm caller;
// - the browser extension's reset-required query answers whether any saved question required a reset.
// A callback may call SendForm again; the inner form is shown until it is left.
#pragma once

#include "hii/form_screen.h"
#include "hii/ifr_expression.h"
#include "hii/ifr_form_set.h"

#include "Protocol/FormBrowser2.h"
#include "Protocol/FormBrowserExtension.h"
#include "Protocol/HiiConfigAccess.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simvm {
struct ScreenKey;
}

namespace simvm::dxe {
class DxeCore;
}

namespace simvm::hii {

class ConfigRouting;
class FormBrowserData;
class HiiDatabase;

// What the browser shows, for tests and the runner: the current form (or the pop-up over it) as items.
struct ViewItem {
    // "subtitle", "text", "one-of", "checkbox", "numeric", "string", "password", "ordered-list", "action",
    // "goto", "date", "time", "reset-button"; in pop-ups "option" or "line".
    std::string kind;
    EFI_QUESTION_ID question = 0;
    std::u16string prompt;
    std::u16string value;
    bool hidden = false;
    bool grey = false;
    bool selectable = false;
    bool highlighted = false;
};

struct FormView {
    std::string kind; // "form", "options" (a list to choose from), "input" (a field to type into), "message"
    EFI_GUID form_set{};
    EFI_FORM_ID form = 0;
    std::u16string title;
    std::vector<ViewItem> items;
    std::u16string field; // input pop-ups: the text typed so far
};

// A call the browser made or answered, in order.
struct BrowserCall {
    std::string event; // "SendForm", "Callback", "Submit", "Reconnect"
    EFI_GUID form_set{};
    EFI_QUESTION_ID question = 0;
    EFI_BROWSER_ACTION action = 0;
    EFI_BROWSER_ACTION_REQUEST request = 0;
    EFI_STATUS status = EFI_SUCCESS;

    static BrowserCall Of(std::string event, const EFI_GUID& form_set, EFI_QUESTION_ID question = 0,
                          EFI_BROWSER_ACTION action = 0) {
        BrowserCall call;
        call.event = std::move(event);
        call.form_set = form_set;
        call.question = question;
        call.action = action;
        return call;
    }
};

class FormBrowser {
public:
    FormBrowser(dxe::DxeCore& core, HiiDatabase& database, ConfigRouting& routing, FormBrowserData& data);
    ~FormBrowser();
    FormBrowser(const FormBrowser&) = delete;
    FormBrowser& operator=(const FormBrowser&) = delete;

    EFI_STATUS SendForm(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* form_set, EFI_FORM_ID form,
                        const EFI_SCREEN_DESCRIPTOR* screen, EFI_BROWSER_ACTION_REQUEST* request);

    FORM_BROWSER_EXTENSION_PROTOCOL* Extension() { return &extension_; }
    // A question whose flags require a reset was saved since the browser was made.
    bool ResetRequired() const { return reset_required_; }

    // The form or pop-up shown by the innermost SendForm; nothing while no form is shown.
    std::optional<FormView> View() const;
    // How many SendForm calls are running (nested ones count).
    std::size_t Depth() const { return sessions_.size(); }
    const std::vector<BrowserCall>& Calls() const { return calls_; }
    // Fault injection: the next SendForm answers this status without showing anything.
    void FailNextSendForm(EFI_STATUS status) { fail_next_ = status; }

private:
    struct StoreState {
        IfrVarStore declared;
        std::vector<std::uint8_t> committed; // what the store holds; the browser-data copy is the edit copy
    };
    struct LoadedSet {
        EFI_HII_HANDLE handle = nullptr;
        EFI_HANDLE driver = nullptr;
        std::vector<std::uint8_t> driver_path;
        EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
        IfrFormSet ifr;
        std::uint64_t generation = 0;
        std::vector<StoreState> stores;
        std::map<EFI_QUESTION_ID, IfrValue> values; // questions without a store
        std::set<EFI_QUESTION_ID> changed;          // questions without a store changed since the last save
        bool reconnect = false;
        bool stores_open = false; // its stores are pushed into the browser data
    };
    struct Place {
        LoadedSet* set = nullptr;
        EFI_FORM_ID form = 0;
        EFI_QUESTION_ID highlight = 0;   // the highlighted question, or
        std::size_t highlight_index = 0; // its statement index when it has no id
        std::size_t scroll = 0;
        bool opened = false; // FORM_OPEN sent
    };
    // A statement of the current form with what its conditions make of it.
    struct Visible {
        const IfrStatement* statement;
        std::size_t index; // in the form
        bool hidden;
        bool grey;
        bool selectable;
    };
    struct Session {
        std::vector<std::unique_ptr<LoadedSet>> sets;
        std::vector<Place> places;
        ScreenArea area;
        bool leave = false;
        bool reset = false;          // a callback asked for a reset
        bool reset_required = false; // a saved question requires one
        std::optional<FormView> popup;
    };
    class Environment;
    friend class Environment;

    // form_browser.cpp: sessions, navigation and keys.
    EFI_STATUS RunSession(Session& session);
    std::optional<ScreenKey> ReadKey();
    void HandleFormKey(Session& session, const ScreenKey& key);
    void Activate(Session& session, IfrStatement statement);
    void Goto(Session& session, const IfrStatement& statement);
    std::optional<std::size_t> Highlighted(Session& session, const std::vector<Visible>& visible);
    void EnterPlace(Session& session, Place place);
    void LeavePlace(Session& session, bool ask);
    void OpenForm(Session& session);
    void CloseForm(Session& session);
    void ProcessRequest(Session& session, EFI_BROWSER_ACTION_REQUEST request);
    LoadedSet* FindOrLoadSet(Session& session, EFI_HII_HANDLE handle, const EFI_GUID* guid);
    EFI_HII_HANDLE HandleOfDevicePath(const std::u16string& text) const;
    void ReloadIfUpdated(Session& session);
    void Reconnect(LoadedSet& set);

    // form_browser_values.cpp: stores, values, callbacks, defaults, saving.
    std::unique_ptr<LoadedSet> LoadSet(EFI_HII_HANDLE handle, const EFI_GUID* guid);
    bool ParseSet(LoadedSet& set, const EFI_GUID* guid);
    void LoadStores(LoadedSet& set);
    void CloseStores(LoadedSet& set);
    std::vector<std::uint8_t>* EditCopy(LoadedSet& set, EFI_VARSTORE_ID id);
    StoreState* State(LoadedSet& set, EFI_VARSTORE_ID id);
    std::size_t ValueWidth(const LoadedSet& set, const IfrStatement& question) const;
    IfrValue Value(LoadedSet& set, const IfrStatement& question);
    void SetValue(LoadedSet& set, const IfrStatement& question, const IfrValue& value);
    bool ChangeValue(Session& session, LoadedSet& set, IfrStatement question, IfrValue value);
    EFI_STATUS Callback(Session& session, LoadedSet& set, EFI_BROWSER_ACTION action,
                        const IfrStatement& question, IfrValue* value, EFI_BROWSER_ACTION_REQUEST* request);
    // A callback is asked first when there is a session to ask it in.
    std::optional<IfrValue> DefaultOf(Session* session, LoadedSet& set, const IfrStatement& question,
                                      EFI_DEFAULT_ID id);
    void LoadDefaults(Session& session, LoadedSet& set, EFI_FORM_ID form, EFI_DEFAULT_ID id);
    void ApplyStoreDefaults(LoadedSet& set, EFI_VARSTORE_ID store);
    bool Submit(Session& session, LoadedSet& set, std::optional<EFI_FORM_ID> form);
    void Discard(LoadedSet& set, std::optional<EFI_FORM_ID> form);
    bool HasUnsavedChanges(LoadedSet& set);
    bool CheckFails(Session& session, LoadedSet& set, const IfrStatement& question, CheckKind kind);
    std::u16string Text(const LoadedSet& set, EFI_STRING_ID id) const;

    // form_browser_view.cpp: what the form shows, and the pop-ups.
    std::vector<Visible> VisibleStatements(LoadedSet& set, const IfrForm& form);
    FormView BuildView(Session& session, Place& place, FormPage* page);
    void Draw(Session& session);
    void DrawPopupOver(Session& session, const PopupPage& popup);
    std::optional<std::size_t> ChooseOption(Session& session, const std::u16string& title,
                                            const std::vector<std::u16string>& options, std::size_t current);
    std::optional<std::u16string> Input(Session& session, const std::u16string& title,
                                        const std::u16string& start, bool hidden, std::size_t max_length);
    std::optional<std::vector<std::size_t>> Reorder(Session& session, const std::u16string& title,
                                                    const std::vector<std::u16string>& entries);
    void Message(Session& session, const std::u16string& text);
    std::optional<char16_t> Confirm(Session& session, const std::vector<std::u16string>& lines,
                                    const std::u16string& keys);
    std::u16string ValueText(LoadedSet& set, const IfrStatement& statement);
    bool IsDisabled(LoadedSet& set, const IfrStatement& statement);
    std::vector<const IfrOption*> VisibleOptions(LoadedSet& set, const IfrStatement& statement);

    dxe::DxeCore& core_;
    HiiDatabase& database_;
    ConfigRouting& routing_;
    FormBrowserData& data_;
    FORM_BROWSER_EXTENSION_PROTOCOL extension_{};
    std::vector<Session*> sessions_;
    std::vector<BrowserCall> calls_;
    bool reset_required_ = false;
    std::optional<EFI_STATUS> fail_next_;
};

} // namespace simvm::hii
