/*
 * Runs form browser sessions on the text screen. SendForm checks its arguments, loads a form set
 * and pushes the session onto sessions_; RunSession then opens the current form, draws it and
 * handles one key at a time until the session leaves or its history of places is empty. Keys move
 * the highlight, change values, submit or navigate. Driver callbacks can return requests, which
 * ProcessRequest turns into submits, discards or exits. These steps may pop places and free loaded
 * sets, so RunSession reads the history afresh on every pass.
 */
#include "hii/form_browser.h"

#include "devpath/device_path_text.h"
#include "dxe/device_path_size.h"
#include "dxe/dxe_core.h"
#include "hii/config_routing.h"
#include "hii/form_browser_data.h"
#include "hii/hii_database.h"

#include "Protocol/DevicePath.h"

#include <algorithm>
#include <cstring>

namespace simvm::hii {

namespace {

// SendForm without a form set GUID shows the form sets of the platform-setup class.
constexpr EFI_GUID kPlatformSetupClassGuid = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
constexpr unsigned kMinimumColumns = 40;
constexpr unsigned kMinimumRows = 10;

FormBrowser* g_browser = nullptr; // the extension's query takes no interface pointer

bool IsZero(const EFI_GUID& guid) {
    static const EFI_GUID zero{};
    return std::memcmp(&guid, &zero, sizeof(guid)) == 0;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

} // namespace

FormBrowser::FormBrowser(dxe::DxeCore& core, HiiDatabase& database, ConfigRouting& routing,
                         FormBrowserData& data)
    : core_(core), database_(database), routing_(routing), data_(data) {
    g_browser = this;
    // This has to be a plain function pointer, so the lambda captures nothing and reaches the
    // object through g_browser.
    extension_.IsResetRequired = []() EFIAPI -> BOOLEAN {
        return g_browser != nullptr && g_browser->ResetRequired() ? TRUE : FALSE;
    };
    data_.SetSendForm([this](EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* form_set, EFI_FORM_ID form,
                             const EFI_SCREEN_DESCRIPTOR* screen, EFI_BROWSER_ACTION_REQUEST* request) {
        return SendForm(handles, count, form_set, form, screen, request);
    });
}

// The handler in data_ captured this object, so it is withdrawn here. g_browser is cleared only
// while it still points here, since a browser constructed later may have taken it over.
FormBrowser::~FormBrowser() {
    data_.SetSendForm({});
    if (g_browser == this) {
        g_browser = nullptr;
    }
}

// Shows the innermost session, the last one pushed. An open popup takes precedence over the form
// beneath it, and without a session there is no view.
std::optional<FormView> FormBrowser::View() const {
    if (sessions_.empty()) {
        return std::nullopt;
    }
    Session& session = *sessions_.back();
    if (session.popup) {
        return session.popup;
    }
    if (session.places.empty()) {
        return std::nullopt;
    }
    return const_cast<FormBrowser*>(this)->BuildView(session, session.places.back(), nullptr);
}

EFI_STATUS FormBrowser::SendForm(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* form_set,
                                 EFI_FORM_ID form, const EFI_SCREEN_DESCRIPTOR* screen,
                                 EFI_BROWSER_ACTION_REQUEST* request) {
    BrowserCall call = BrowserCall::Of("SendForm", form_set != nullptr ? *form_set : EFI_GUID{});
    // Every return below goes through finish, so failed calls are recorded too. The record is
    // added at the end, which puts a nested call made by a callback before the call that contains
    // it.
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        calls_.push_back(call);
        return status;
    };
    // A prepared failure serves one call: it is cleared here and wins even over the argument
    // checks.
    if (fail_next_) {
        const EFI_STATUS status = *fail_next_;
        fail_next_.reset();
        return finish(status);
    }
    if (handles == nullptr || count == 0) {
        return finish(EFI_INVALID_PARAMETER);
    }
    Session session;
    TextScreen& text = core_.Screen();
    session.area = ScreenArea{0, 0, text.Columns(), text.Rows()};
    if (screen != nullptr) {
        // The order matters because the subtraction is unsigned: with left 5 and right 3 the width
        // would wrap to a huge number and pass the minimum test. The minimum itself is accepted,
        // so a window of 40 columns by 10 rows is valid.
        if (screen->LeftColumn >= screen->RightColumn || screen->TopRow >= screen->BottomRow ||
            screen->RightColumn > text.Columns() || screen->BottomRow > text.Rows() ||
            screen->RightColumn - screen->LeftColumn < kMinimumColumns ||
            screen->BottomRow - screen->TopRow < kMinimumRows) {
            return finish(EFI_INVALID_PARAMETER);
        }
        session.area =
            ScreenArea{static_cast<unsigned>(screen->LeftColumn), static_cast<unsigned>(screen->TopRow),
                       static_cast<unsigned>(screen->RightColumn - screen->LeftColumn),
                       static_cast<unsigned>(screen->BottomRow - screen->TopRow)};
    }
    // The caller's request is reset after the argument checks, so it keeps its old value when
    // those fail.
    if (request != nullptr) {
        *request = EFI_BROWSER_ACTION_REQUEST_NONE;
    }
    const EFI_GUID* wanted = form_set != nullptr ? form_set : &kPlatformSetupClassGuid;
    // Handles are tried in the caller's order, and the loop stops at the first one that yields a
    // matching form set.
    for (UINTN i = 0; i < count && session.sets.empty(); ++i) {
        if (auto set = LoadSet(handles[i], wanted)) {
            session.sets.push_back(std::move(set));
        }
    }
    if (session.sets.empty()) {
        return finish(EFI_NOT_FOUND);
    }
    LoadedSet* first = session.sets.front().get();
    const IfrForm* shown = first->ifr.Form(form);
    if (shown == nullptr) {
        // The guard below does not exist yet, so the stores opened by LoadSet are closed by hand
        // on this path.
        CloseStores(*first);
        return finish(EFI_NOT_FOUND);
    }
    // From here on the record names the set that was really loaded, which matters when the caller
    // gave no GUID.
    call.form_set = first->ifr.guid;

    // The session is the innermost one until it ends, also when a reset or a stop unwinds through it.
    struct Guard {
        FormBrowser& browser;
        Session& session;
        ~Guard() {
            // Covers the sets still loaded at the end; LeavePlace has already closed and removed
            // the ones it dropped.
            for (auto& set : session.sets) {
                browser.CloseStores(*set);
            }
            browser.sessions_.pop_back();
        }
    };
    // The push comes before the guard is made, because the guard's destructor pops exactly this
    // entry.
    sessions_.push_back(&session);
    Guard guard{*this, session};
    Place top;
    top.set = first;
    top.form = shown->id;
    session.places.push_back(top);
    const EFI_STATUS status = RunSession(session);
    if (request != nullptr && (session.reset || session.reset_required)) {
        *request = EFI_BROWSER_ACTION_REQUEST_RESET;
    }
    call.request = request != nullptr ? *request : EFI_BROWSER_ACTION_REQUEST_NONE;
    return finish(status);
}

// Returns when the session is told to leave, when the history runs empty or when no key can be
// read. Forms are opened here rather than where a place is pushed, so going back to an earlier
// form opens it again in the same way.
EFI_STATUS FormBrowser::RunSession(Session& session) {
    EFI_STATUS status = EFI_SUCCESS;
    while (!session.leave && !session.places.empty()) {
        if (!session.places.back().opened) {
            OpenForm(session);
            // Callbacks during opening may end the session or change the history, so the loop
            // condition is tested again before anything is drawn.
            continue;
        }
        Draw(session);
        auto key = ReadKey();
        if (!key) {
            status = EFI_DEVICE_ERROR; // no key will ever come
            break;
        }
        HandleFormKey(session, *key);
    }
    // Leaving through a request or a failed read can end the loop with the form still open; its
    // close callbacks run here, before the drivers are reconnected below.
    if (!session.places.empty() && session.places.back().opened) {
        CloseForm(session);
    }
    for (auto& set : session.sets) {
        if (set->reconnect) {
            Reconnect(*set);
        }
    }
    // Leave the screen as a console user expects it after the browser: cleared, light grey on black.
    TextScreen& text = core_.Screen();
    text.SetAttribute(0x07);
    text.Clear();
    return status;
}

// Reads first and waits afterwards, so a key already pending is returned without blocking. If the
// event fires but no key can be read, the loop waits again. Nothing is returned when there is no
// console input or when the wait fails.
std::optional<ScreenKey> FormBrowser::ReadKey() {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = core_.SystemTable()->ConIn;
    if (input == nullptr) {
        return std::nullopt;
    }
    for (;;) {
        EFI_INPUT_KEY key{};
        if (input->ReadKeyStroke(input, &key) == EFI_SUCCESS) {
            return ScreenKey{key.ScanCode, key.UnicodeChar};
        }
        UINTN index = 0;
        EFI_EVENT event = input->WaitForKey;
        if (core_.WaitForEvent(1, &event, &index) != EFI_SUCCESS) {
            return std::nullopt;
        }
    }
}

// Returns an index into visible. A nonzero highlight is matched by question id, which still works
// when statements above it appear or vanish; statements without an id are matched by their index.
// If the remembered one is gone, the first selectable statement takes its place, and with none
// selectable the result is empty.
std::optional<std::size_t> FormBrowser::Highlighted(Session& session, const std::vector<Visible>& visible) {
    Place& place = session.places.back();
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (!visible[i].selectable) {
            continue;
        }
        if (!first) {
            first = i;
        }
        const IfrStatement& s = *visible[i].statement;
        if (place.highlight != 0 ? s.question_id == place.highlight
                                 : visible[i].index == place.highlight_index) {
            return i;
        }
    }
    return first;
}

void FormBrowser::HandleFormKey(Session& session, const ScreenKey& key) {
    Place& place = session.places.back();
    LoadedSet& set = *place.set;
    const IfrForm* form = set.ifr.Form(place.form);
    // The form may have vanished in an update of the package list; its place is then left without
    // asking about changes.
    if (form == nullptr) {
        LeavePlace(session, false);
        return;
    }
    const std::vector<Visible> visible = VisibleStatements(set, *form);
    // Movement counts positions in this list, whose entries are indexes into visible, so
    // statements that cannot be selected are stepped over.
    std::vector<std::size_t> selectable;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (visible[i].selectable) {
            selectable.push_back(i);
        }
    }
    const auto current = Highlighted(session, visible);
    std::size_t position = 0;
    for (std::size_t i = 0; i < selectable.size(); ++i) {
        if (current && selectable[i] == *current) {
            position = i;
        }
    }
    auto move_to = [&](std::size_t to) {
        if (selectable.empty()) {
            return;
        }
        // Clamping here lets callers pass a position past the end: with three selectable
        // statements, Down on the last asks for 3 and gets 2.
        const Visible& target = visible[selectable[std::min(to, selectable.size() - 1)]];
        place.highlight = target.statement->question_id;
        place.highlight_index = target.index;
    };
    // Paging moves by as many selectable statements as the body has rows, so on a form with many
    // unselectable lines it covers more than one screen.
    const unsigned page_rows = BodyRows(session.area, FormPage{});
    switch (key.scan_code) {
    case SCAN_UP:
        move_to(position > 0 ? position - 1 : 0);
        return;
    case SCAN_DOWN:
        move_to(position + 1);
        return;
    case SCAN_PAGE_UP:
        move_to(position > page_rows ? position - page_rows : 0);
        return;
    case SCAN_PAGE_DOWN:
        move_to(position + page_rows);
        return;
    case SCAN_HOME:
        move_to(0);
        return;
    case SCAN_END:
        move_to(selectable.empty() ? 0 : selectable.size() - 1);
        return;
    case SCAN_F9:
        LoadDefaults(session, set, place.form, EFI_HII_DEFAULT_CLASS_STANDARD);
        return;
    case SCAN_F10:
        Submit(session, set, std::nullopt);
        return;
    case SCAN_ESC:
        LeavePlace(session, true);
        return;
    default:
        break;
    }
    // The keys handled so far work on a form with nothing selectable; those below need a
    // highlighted statement.
    if (!current) {
        return;
    }
    // A copy, because the callbacks started below may update the form and replace the statement it
    // came from.
    const IfrStatement statement = *visible[*current].statement;
    switch (key.unicode_char) {
    case CHAR_CARRIAGE_RETURN:
        Activate(session, statement);
        return;
    case u' ':
        if (statement.opcode == EFI_IFR_CHECKBOX_OP) {
            Activate(session, statement);
        }
        return;
    case u'+':
    case u'-': {
        const bool up = key.unicode_char == u'+';
        IfrValue value = Value(set, statement);
        if (statement.opcode == EFI_IFR_ONE_OF_OP) {
            std::vector<std::uint64_t> values;
            // The candidates are the visible options, so + and - cannot pick a hidden one.
            for (const IfrOption* option : VisibleOptions(set, statement)) {
                values.push_back(option->value);
            }
            auto at = std::find(values.begin(), values.end(), value.number);
            if (values.empty()) {
                return;
            }
            // A current value that matches no visible option counts as index 0. There is no
            // wrap-around: with values 1, 2, 5 a + on 5 stays on 5.
            std::size_t index = at == values.end() ? 0 : static_cast<std::size_t>(at - values.begin());
            index = up ? std::min(index + 1, values.size() - 1) : (index > 0 ? index - 1 : 0);
            ChangeValue(session, set, statement, IfrValue::Number(values[index]));
        } else if (statement.opcode == EFI_IFR_NUMERIC_OP && value.type == IfrValue::Type::Number) {
            const std::uint64_t step = statement.step == 0 ? 1 : statement.step;
            std::uint64_t next = up ? value.number + step : value.number - step;
            // Minimum and maximum both zero mean that there is no range.
            if (statement.minimum != 0 || statement.maximum != 0) {
                // The second test catches 64-bit wrap-around. With maximum 10 and step 4, + on 8
                // gives 12 and is cut to 10; with minimum 2, - on 3 wraps to a huge number and
                // becomes 2.
                if (up && (next > statement.maximum || next < value.number)) {
                    next = statement.maximum;
                } else if (!up && (next < statement.minimum || next > value.number)) {
                    next = statement.minimum;
                }
            }
            ChangeValue(session, set, statement, IfrValue::Number(next));
        }
        return;
    }
    default:
        return;
    }
}

// Carries out Enter on a statement according to its opcode. The statement is passed by value so
// that it survives a form update made by one of the callbacks below.
void FormBrowser::Activate(Session& session, IfrStatement statement) {
    LoadedSet& set = *session.places.back().set;
    switch (statement.opcode) {
    case EFI_IFR_ACTION_OP: {
        if ((statement.question_flags & EFI_IFR_FLAG_CALLBACK) != 0) {
            IfrValue value = IfrValue::Number(statement.question_config);
            EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
            const EFI_STATUS changing =
                Callback(session, set, EFI_BROWSER_ACTION_CHANGING, statement, &value, &request);
            // EFI_UNSUPPORTED means that the driver has no opinion on this action, so the press
            // goes on. Any other error cancels it before the driver's request is looked at, unlike
            // the reference case below, which processes the request first.
            if (changing != EFI_SUCCESS && changing != EFI_UNSUPPORTED) {
                return;
            }
            ProcessRequest(session, request);
            if (session.leave) {
                return;
            }
        }
        // The string behind this id is a configuration response, which is routed to its driver.
        // The routing status is not used, so the CHANGED callback follows either way.
        if (statement.question_config != 0) {
            std::u16string config = Text(set, statement.question_config);
            EFI_STRING progress = nullptr;
            routing_.RouteConfig(config.c_str(), &progress);
        }
        if ((statement.question_flags & EFI_IFR_FLAG_CALLBACK) != 0) {
            IfrValue value = IfrValue::Number(statement.question_config);
            EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
            Callback(session, set, EFI_BROWSER_ACTION_CHANGED, statement, &value, &request);
            ProcessRequest(session, request);
        }
        return;
    }
    case EFI_IFR_REF_OP: {
        if ((statement.question_flags & EFI_IFR_FLAG_CALLBACK) != 0) {
            IfrValue value;
            EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
            const EFI_STATUS changing =
                Callback(session, set, EFI_BROWSER_ACTION_CHANGING, statement, &value, &request);
            ProcessRequest(session, request);
            if ((changing != EFI_SUCCESS && changing != EFI_UNSUPPORTED) || session.leave) {
                return;
            }
            request = EFI_BROWSER_ACTION_REQUEST_NONE;
            Callback(session, set, EFI_BROWSER_ACTION_CHANGED, statement, &value, &request);
            ProcessRequest(session, request);
            if (session.leave) {
                return;
            }
        }
        // Reached when the driver did not refuse and no request ended the session.
        Goto(session, statement);
        return;
    }
    case EFI_IFR_CHECKBOX_OP: {
        const IfrValue value = Value(set, statement);
        ChangeValue(session, set, statement, IfrValue::Boolean(!value.IsTrue()));
        return;
    }
    case EFI_IFR_ONE_OF_OP: {
        std::vector<std::u16string> texts;
        std::vector<std::uint64_t> values;
        const IfrValue value = Value(set, statement);
        std::size_t current = 0;
        for (const IfrOption* option : VisibleOptions(set, statement)) {
            // The index is taken before the push and so points at the entry being added. If no
            // visible option holds the stored value, the first one is preselected.
            if (option->value == value.number) {
                current = values.size();
            }
            texts.push_back(Text(set, option->text));
            values.push_back(option->value);
        }
        if (values.empty()) {
            return;
        }
        if (auto chosen = ChooseOption(session, Text(set, statement.prompt), texts, current)) {
            ChangeValue(session, set, statement, IfrValue::Number(values[*chosen]));
        }
        return;
    }
    case EFI_IFR_NUMERIC_OP: {
        const bool hex = (statement.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX;
        // The largest 64-bit number takes 16 hexadecimal or 20 decimal digits.
        auto typed = Input(session, Text(set, statement.prompt), u"", false, hex ? 16 : 20);
        if (!typed || typed->empty()) {
            return;
        }
        std::uint64_t number = 0;
        for (char16_t c : *typed) {
            unsigned digit;
            if (c >= u'0' && c <= u'9') {
                digit = c - u'0';
            } else if (hex && c >= u'a' && c <= u'f') {
                digit = c - u'a' + 10;
            } else if (hex && c >= u'A' && c <= u'F') {
                digit = c - u'A' + 10;
            } else {
                Message(session, u"The value is not a number.");
                return;
            }
            // "2a" typed in hexadecimal gives 2, then 2 * 16 + 10 = 42.
            number = number * (hex ? 16 : 10) + digit;
        }
        if ((statement.minimum != 0 || statement.maximum != 0) &&
            (number < statement.minimum || number > statement.maximum)) {
            Message(session, u"The value is out of range.");
            return;
        }
        ChangeValue(session, set, statement, IfrValue::Number(number));
        return;
    }
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: {
        const bool password = statement.opcode == EFI_IFR_PASSWORD_OP;
        const IfrValue value = Value(set, statement);
        // A string starts from its current text; a password starts empty, so the stored one does
        // not appear.
        auto typed = Input(session, Text(set, statement.prompt), password ? u"" : value.text, password,
                           static_cast<std::size_t>(statement.maximum));
        if (!typed) {
            return;
        }
        if (typed->size() < statement.minimum) {
            Message(session, u"The text is too short.");
            return;
        }
        ChangeValue(session, set, statement, IfrValue::String(*typed));
        return;
    }
    case EFI_IFR_ORDERED_LIST_OP: {
        const IfrValue value = Value(set, statement);
        // The value is an array of equally wide entries, and the type of the first option sets the
        // width. The lower bound of 1 keeps the loop below advancing.
        const std::size_t width =
            statement.options.empty()
                ? 1
                : std::max<std::size_t>(1, IfrValueWidth(statement.options.front().type));
        std::vector<std::uint64_t> entries;
        std::vector<std::u16string> texts;
        for (std::size_t at = 0; at + width <= value.bytes.size(); at += width) {
            // Clearing the number first leaves the upper bytes zero when an entry is narrower than
            // 64 bits.
            std::uint64_t entry = 0;
            std::memcpy(&entry, value.bytes.data() + at, width);
            if (entry == 0) {
                break; // the list ends at the first zero entry
            }
            entries.push_back(entry);
            std::u16string text;
            for (const auto& option : statement.options) {
                if (option.value == entry) {
                    text = Text(set, option.text);
                }
            }
            // An entry without a matching option is added with an empty text, so that texts and
            // entries keep the same indexes.
            texts.push_back(text);
        }
        if (entries.empty()) {
            return;
        }
        if (auto order = Reorder(session, Text(set, statement.prompt), texts)) {
            // The buffer keeps its old size, and what follows the last entry stays zero. With
            // one-byte entries 03 01 00 00 and the order 1, 0 the result is 01 03 00 00.
            std::vector<std::uint8_t> bytes(value.bytes.size(), 0);
            for (std::size_t i = 0; i < order->size(); ++i) {
                std::memcpy(bytes.data() + i * width, &entries[(*order)[i]], width);
            }
            ChangeValue(session, set, statement, IfrValue::Buffer(std::move(bytes)));
        }
        return;
    }
    case EFI_IFR_RESET_BUTTON_OP:
        LoadDefaults(session, set, session.places.back().form, statement.reset_default);
        return;
    default:
        return; // dates and times are shown, not edited
    }
}

// Finds the target form of a reference and makes it the current place. The current set supplies
// the handle and GUID, and the reference overrides what it names. If the target cannot be found,
// the method returns without touching the history, so the user stays on the same form.
void FormBrowser::Goto(Session& session, const IfrStatement& statement) {
    LoadedSet& from = *session.places.back().set;
    EFI_HII_HANDLE handle = from.handle;
    EFI_GUID guid = from.ifr.guid;
    EFI_FORM_ID form = statement.ref_form;
    EFI_QUESTION_ID question = statement.ref_question;
    EFI_STRING_ID device_path = statement.ref_device_path;
    // Kind 5 takes its target from the question's value, which must hold a whole EFI_HII_REF. It
    // is copied out because the byte buffer need not be aligned for the structure.
    if (statement.ref_kind == 5) {
        const IfrValue target = Value(from, statement);
        if (target.type != IfrValue::Type::Buffer || target.bytes.size() < sizeof(EFI_HII_REF)) {
            return;
        }
        EFI_HII_REF ref;
        std::memcpy(&ref, target.bytes.data(), sizeof(ref));
        form = ref.FormId;
        question = ref.QuestionId;
        if (!IsZero(ref.FormSetGuid)) {
            guid = ref.FormSetGuid;
        }
        device_path = ref.DevicePath;
    } else if (statement.ref_kind >= 3 && !IsZero(statement.ref_form_set)) {
        guid = statement.ref_form_set;
    }
    // A device path decides the package list by itself; the GUID then selects the form set within
    // that list.
    if (device_path != 0) {
        handle = HandleOfDevicePath(Text(from, device_path));
    } else if (!SameGuid(guid, from.ifr.guid)) {
        // Another form set: in the same package list when it is there, else in any list that has it.
        handle = nullptr;
        std::vector<EFI_HII_HANDLE> handles = database_.Handles();
        // The own list goes first so that it wins when several lists have the set. It occurs again
        // later in the vector, which does no harm because the first match is kept.
        handles.insert(handles.begin(), from.handle);
        for (EFI_HII_HANDLE candidate : handles) {
            for (const auto& package : database_.FormsPackages(candidate)) {
                for (const auto& set : ParseFormSets(package).form_sets) {
                    if (handle == nullptr && SameGuid(set.guid, guid)) {
                        handle = candidate;
                    }
                }
            }
        }
    }
    if (handle == nullptr) {
        return;
    }
    LoadedSet* target = FindOrLoadSet(session, handle, &guid);
    // The form is checked before the history changes, so a reference to a form the set lacks does
    // nothing.
    if (target == nullptr || target->ifr.Form(form) == nullptr) {
        return;
    }
    Place place;
    place.set = target;
    place.form = target->ifr.Form(form)->id;
    place.highlight = question;
    EnterPlace(session, place);
}

void FormBrowser::EnterPlace(Session& session, Place place) {
    // A goto to the form shown refreshes it: the form is not closed and stays one step of the history.
    if (!session.places.empty() && session.places.back().set == place.set &&
        session.places.back().form == place.form) {
        if (place.highlight != 0) {
            session.places.back().highlight = place.highlight;
        }
        return;
    }
    // CloseForm works on the last place, so it must run before the new one is pushed. It also
    // clears opened, which makes RunSession open the old form again on return.
    if (!session.places.empty() && session.places.back().opened) {
        CloseForm(session);
    }
    session.places.push_back(place);
}

// Goes one step back in the history, which must not be empty. With ask set, the user can still
// stay on the form.
void FormBrowser::LeavePlace(Session& session, bool ask) {
    LoadedSet* leaving = session.places.back().set;
    LoadedSet* next = session.places.size() >= 2 ? session.places[session.places.size() - 2].set : nullptr;
    // Going back to another form of the same set keeps the edits pending, so the question comes up
    // when the set changes or the last place is left; next is null in that case.
    if (ask && leaving != next && HasUnsavedChanges(*leaving)) {
        const auto answer =
            Confirm(session, {u"The changes have not been saved.", u"Save them before leaving?"},
                    u"Y = save   N = discard   Esc = stay");
        if (!answer) {
            return;
        }
        if (*answer == u'y' || *answer == u'Y') {
            // If saving fails, the place is kept and so are the changes.
            if (!Submit(session, *leaving, std::nullopt)) {
                return;
            }
        } else {
            Discard(*leaving, std::nullopt);
        }
    }
    // The close callbacks need the place, so they run before it is popped.
    if (session.places.back().opened) {
        CloseForm(session);
    }
    session.places.pop_back();
    // A set can occur at several steps of the history. After going from set A to B and back to A,
    // leaving the last step must keep A loaded for the first.
    const bool still_used = std::any_of(session.places.begin(), session.places.end(),
                                        [&](const Place& p) { return p.set == leaving; });
    if (!still_used) {
        CloseStores(*leaving);
        if (leaving->reconnect) {
            Reconnect(*leaving);
        }
        // This destroys the set, so its stores are closed and its driver reconnected beforehand,
        // and leaving must not be followed afterwards.
        std::erase_if(session.sets, [&](const auto& set) { return set.get() == leaving; });
    }
    if (session.places.empty()) {
        session.leave = true;
    }
}

// Runs two rounds of callbacks for the last place: FORM_OPEN first, which may still change the
// form, then RETRIEVE to get the current values.
void FormBrowser::OpenForm(Session& session) {
    LoadedSet* set = session.places.back().set;
    const IfrForm* form = set->ifr.Form(session.places.back().form);
    if (form == nullptr) {
        LeavePlace(session, false);
        return;
    }
    // Callbacks may update the form; take the questions first and look each one up again.
    std::vector<EFI_QUESTION_ID> questions;
    for (const auto& statement : form->statements) {
        if (statement.is_question && (statement.question_flags & EFI_IFR_FLAG_CALLBACK) != 0 &&
            !IsDisabled(*set, statement)) {
            questions.push_back(statement.question_id);
        }
    }
    // Set before the callbacks run, so that the next pass of RunSession does not open the form a
    // second time.
    session.places.back().opened = true;
    for (EFI_QUESTION_ID id : questions) {
        if (const IfrStatement* question = set->ifr.Question(id)) {
            // The callback may replace the statements, which would leave a pointer into them
            // dangling.
            const IfrStatement copy = *question;
            IfrValue value = Value(*set, copy);
            Callback(session, *set, EFI_BROWSER_ACTION_FORM_OPEN, copy, &value, nullptr);
        }
    }
    // Values of the questions with the callback flag come from their driver.
    form = set->ifr.Form(session.places.back().form);
    if (form == nullptr) {
        LeavePlace(session, false);
        return;
    }
    // The list is built anew because FORM_OPEN may have added or removed questions. Actions and
    // references are left out of this round.
    questions.clear();
    for (const auto& statement : form->statements) {
        if (statement.is_question && (statement.question_flags & EFI_IFR_FLAG_CALLBACK) != 0 &&
            statement.opcode != EFI_IFR_ACTION_OP && statement.opcode != EFI_IFR_REF_OP) {
            questions.push_back(statement.question_id);
        }
    }
    for (EFI_QUESTION_ID id : questions) {
        const IfrStatement* question = set->ifr.Question(id);
        if (question == nullptr) {
            continue;
        }
        const IfrStatement copy = *question;
        IfrValue value = Value(*set, copy);
        // On any other status the value already in the browser stays as it is.
        if (Callback(session, *set, EFI_BROWSER_ACTION_RETRIEVE, copy, &value, nullptr) == EFI_SUCCESS) {
            SetValue(*set, copy, value);
            if (StoreState* state = State(*set, copy.varstore)) {
                if (auto* edit = EditCopy(*set, copy.varstore)) {
                    state->committed = *edit; // a retrieved value is what the store holds, not a change
                }
            }
        }
    }
}

// Tells the drivers of the last place's callback questions that the form closes. The place itself
// stays in the history; removing it is up to LeavePlace.
void FormBrowser::CloseForm(Session& session) {
    Place& place = session.places.back();
    // Cleared first, so that the check at the end of RunSession does not close the same form
    // again.
    place.opened = false;
    LoadedSet* set = place.set;
    const IfrForm* form = set->ifr.Form(place.form);
    if (form == nullptr) {
        return;
    }
    std::vector<EFI_QUESTION_ID> questions;
    for (const auto& statement : form->statements) {
        if (statement.is_question && (statement.question_flags & EFI_IFR_FLAG_CALLBACK) != 0) {
            questions.push_back(statement.question_id);
        }
    }
    for (EFI_QUESTION_ID id : questions) {
        if (const IfrStatement* question = set->ifr.Question(id)) {
            const IfrStatement copy = *question;
            IfrValue value = Value(*set, copy);
            Callback(session, *set, EFI_BROWSER_ACTION_FORM_CLOSE, copy, &value, nullptr);
        }
    }
}

// Carries out what a driver asked for in a callback, on the form and set current at that moment.
void FormBrowser::ProcessRequest(Session& session, EFI_BROWSER_ACTION_REQUEST request) {
    // An earlier request may already have left the last place.
    if (session.places.empty()) {
        return;
    }
    LoadedSet& set = *session.places.back().set;
    const EFI_FORM_ID form = session.places.back().form;
    switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
        // The flags just end the loop; SendForm passes the reset on to its caller.
        session.reset = true;
        session.leave = true;
        return;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
        // A failed submit keeps the session open.
        if (Submit(session, set, std::nullopt)) {
            session.leave = true;
        }
        return;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
        Discard(set, std::nullopt);
        session.leave = true;
        return;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
        if (Submit(session, set, form)) {
            // This goes one step back, and the session ends only if that was the last place. The
            // user is not asked, since the request already settled what happens to the changes.
            LeavePlace(session, false);
        }
        return;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
        Discard(set, form);
        LeavePlace(session, false);
        return;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    // A request for a single question is handled as one for its whole form.
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
        Submit(session, set, form);
        return;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
        Discard(set, form);
        return;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
        // The driver is still in use by the open form, so the set is just marked; the reconnect
        // follows when the set is dropped or the session ends.
        set.reconnect = true;
        return;
    default:
        return;
    }
}

FormBrowser::LoadedSet* FormBrowser::FindOrLoadSet(Session& session, EFI_HII_HANDLE handle,
                                                   const EFI_GUID* guid) {
    // Reusing a loaded set keeps its unsaved edits, and it keeps one address per set, on which the
    // pointer comparisons in EnterPlace and LeavePlace rely. Both handle and GUID must match, as
    // several package lists can hold the same form set.
    for (auto& set : session.sets) {
        if (set->handle == handle && SameGuid(set->ifr.guid, *guid)) {
            return set.get();
        }
    }
    auto set = LoadSet(handle, guid);
    if (!set) {
        return nullptr;
    }
    session.sets.push_back(std::move(set));
    return session.sets.back().get();
}

EFI_HII_HANDLE FormBrowser::HandleOfDevicePath(const std::u16string& text) const {
    // Characters are narrowed one by one, which is exact for ASCII. The comparison below is exact
    // too, so the text must be spelled as PathToText writes it.
    const std::string wanted(text.begin(), text.end());
    for (EFI_HII_HANDLE handle : database_.Handles()) {
        EFI_HANDLE driver = nullptr;
        void* path = nullptr;
        // Package lists without a driver handle or without a device path on it cannot match and
        // are passed over.
        if (database_.GetPackageListHandle(handle, &driver) != EFI_SUCCESS || driver == nullptr ||
            core_.HandleProtocol(driver, gEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) {
            continue;
        }
        auto path_text = devpath::PathToText(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path));
        if (path_text && *path_text == wanted) {
            return handle;
        }
    }
    return nullptr;
}

// Parses sets again whose package list has a new generation number. Pointers to forms or
// statements taken before this call must be looked up again. If the list is gone from the
// database, the set stays as last parsed.
void FormBrowser::ReloadIfUpdated(Session& session) {
    for (auto& set : session.sets) {
        const PackageListRecord* record = database_.Find(set->handle);
        if (record != nullptr && record->generation != set->generation) {
            // Copied so that the pointer given to ParseSet does not lead into the very set being
            // parsed again.
            const EFI_GUID guid = set->ifr.guid;
            ParseSet(*set, &guid);
        }
    }
}

void FormBrowser::Reconnect(LoadedSet& set) {
    // Cleared first, so one request leads to one reconnect even though both LeavePlace and
    // RunSession check the flag.
    set.reconnect = false;
    // The handle may have disappeared since the set was loaded.
    if (set.driver == nullptr || !core_.IsHandle(set.driver)) {
        return;
    }
    BrowserCall call = BrowserCall::Of("Reconnect", set.ifr.guid);
    core_.DisconnectController(set.driver, nullptr, nullptr);
    // The recorded status is that of the connect; the result of the disconnect is not kept. The
    // final true asks for a recursive connect, which reaches the child controllers as well.
    call.status = core_.ConnectController(set.driver, nullptr, nullptr, true);
    calls_.push_back(call);
}

} // namespace simvm::hii
