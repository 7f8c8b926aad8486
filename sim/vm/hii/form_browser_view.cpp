// What the browser shows: the statements of the current form with their conditions evaluated, the view
// handed to tests and the runner, and the pop-ups (option lists, input fields, reordering, messages).
#include "hii/form_browser.h"
#include "hii/form_browser_environment.h"

#include "dxe/dxe_core.h"

#include <algorithm>
#include <cstring>

namespace simvm::hii {

namespace {

// Maps an opcode to the string BuildView stores in ViewItem::kind. An opcode without a case of its
// own becomes "statement" rather than an error, so every statement gets a kind.
const char* KindOf(std::uint8_t opcode) {
    switch (opcode) {
    case EFI_IFR_SUBTITLE_OP:
        return "subtitle";
    case EFI_IFR_TEXT_OP:
        return "text";
    case EFI_IFR_ONE_OF_OP:
        return "one-of";
    case EFI_IFR_CHECKBOX_OP:
        return "checkbox";
    case EFI_IFR_NUMERIC_OP:
        return "numeric";
    case EFI_IFR_STRING_OP:
        return "string";
    case EFI_IFR_PASSWORD_OP:
        return "password";
    case EFI_IFR_ORDERED_LIST_OP:
        return "ordered-list";
    case EFI_IFR_ACTION_OP:
        return "action";
    case EFI_IFR_REF_OP:
        return "goto";
    case EFI_IFR_DATE_OP:
        return "date";
    case EFI_IFR_TIME_OP:
        return "time";
    case EFI_IFR_RESET_BUTTON_OP:
        return "reset-button";
    default:
        return "statement";
    }
}

// Takes digits from the lowest up, inserting each at the front, then pads with zeros: 5 in base 10
// with width 2 gives "05". The width is a minimum, so longer numbers are not cut. The digit table
// covers bases up to 16.
std::u16string Digits(std::uint64_t value, unsigned base, unsigned width = 1) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out;
    // The test comes last so that zero still yields one digit, "0", instead of an empty string.
    do {
        out.insert(out.begin(), kDigits[value % base]);
        value /= base;
    } while (value != 0);
    while (out.size() < width) {
        out.insert(out.begin(), u'0');
    }
    return out;
}

constexpr char16_t kGotoMark = u'\u25BA';

ViewItem OptionItem(const std::u16string& text, bool highlighted) {
    ViewItem item;
    item.kind = "option";
    item.prompt = text;
    item.selectable = true;
    item.highlighted = highlighted;
    return item;
}

// Unlike OptionItem, this leaves selectable and highlighted at their defaults. Confirm uses it for
// text that is only read.
ViewItem LineItem(const std::u16string& text) {
    ViewItem item;
    item.kind = "line";
    item.prompt = text;
    return item;
}

PopupPage Popup(const std::u16string& title, std::vector<std::u16string> lines, std::size_t highlighted,
                const std::u16string& footer) {
    PopupPage popup;
    popup.title = title;
    popup.lines = std::move(lines);
    popup.highlighted = highlighted;
    popup.footer = footer;
    return popup;
}

// The largest size_t, so it matches no line index and DrawPopup highlights nothing.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Keeps a pop-up in the view for as long as it is shown, also when a reset unwinds through it.
struct PopupScope {
    // Refers into the session, so the session has to outlive this scope.
    std::optional<FormView>& slot;
    ~PopupScope() { slot.reset(); }
};

} // namespace

// One Disable condition that holds is enough. Conditions of other kinds are not evaluated here;
// VisibleStatements looks at all kinds.
bool FormBrowser::IsDisabled(LoadedSet& set, const IfrStatement& statement) {
    for (const auto& condition : statement.conditions) {
        if (condition.kind == ConditionKind::Disable) {
            Environment environment(*this, set, statement.question_id);
            if (IfrConditionHolds(set.ifr, condition.expression, environment)) {
                return true;
            }
        }
    }
    return false;
}

// Keeps the order of the options and drops those with a holding condition of any kind but GreyOut;
// a greyed option stays in the list. The pointers refer into statement.options, so they are valid
// only while that vector is left unchanged.
std::vector<const IfrOption*> FormBrowser::VisibleOptions(LoadedSet& set, const IfrStatement& statement) {
    std::vector<const IfrOption*> out;
    for (const auto& option : statement.options) {
        bool hidden = false;
        for (const auto& condition : option.conditions) {
            Environment environment(*this, set, statement.question_id);
            // Testing hidden first means that once one condition has hidden the option, its
            // remaining expressions are not evaluated.
            hidden = hidden || (condition.kind != ConditionKind::GreyOut &&
                                IfrConditionHolds(set.ifr, condition.expression, environment));
        }
        if (!hidden) {
            out.push_back(&option);
        }
    }
    return out;
}

// Returns one entry per statement, hidden ones included, so a position in the result is also the
// index in form.statements. BuildView compares the highlighted position with these positions, so
// leaving entries out here would shift the highlight. Callers that want only what is on screen
// must test hidden themselves.
std::vector<FormBrowser::Visible> FormBrowser::VisibleStatements(LoadedSet& set, const IfrForm& form) {
    std::vector<Visible> out;
    for (std::size_t i = 0; i < form.statements.size(); ++i) {
        const IfrStatement& statement = form.statements[i];
        bool hidden = false;
        bool grey = false;
        // There is no early exit: hidden and grey are gathered independently, and a statement can
        // end up with both set.
        for (const auto& condition : statement.conditions) {
            Environment environment(*this, set, statement.question_id);
            if (!IfrConditionHolds(set.ifr, condition.expression, environment)) {
                continue;
            }
            if (condition.kind == ConditionKind::GreyOut) {
                grey = true;
            } else {
                hidden = true;
            }
        }
        // The reset button is admitted by its opcode, whether or not it counts as a question.
        const bool editable = statement.is_question || statement.opcode == EFI_IFR_RESET_BUTTON_OP;
        // Read-only, date and time questions keep their normal look and show a value, but cannot
        // be selected. So selectable can be false while grey is false too.
        const bool selectable = editable && !hidden && !grey &&
                                (statement.question_flags & EFI_IFR_FLAG_READ_ONLY) == 0 &&
                                statement.opcode != EFI_IFR_DATE_OP && statement.opcode != EFI_IFR_TIME_OP;
        out.push_back(Visible{&statement, i, hidden, grey, selectable});
    }
    return out;
}

// Gives the bare value; BuildView adds the brackets for the page. Statements that are neither text
// nor a question have no value and return an empty string before Value is asked.
std::u16string FormBrowser::ValueText(LoadedSet& set, const IfrStatement& statement) {
    if (statement.opcode == EFI_IFR_TEXT_OP) {
        return Text(set, statement.text_two);
    }
    if (!statement.is_question) {
        return u"";
    }
    const IfrValue value = Value(set, statement);
    switch (statement.opcode) {
    case EFI_IFR_ONE_OF_OP:
        // Searches all options without evaluating their conditions, so a stored value keeps its
        // text even while its option is hidden from the choice list. The first match wins; without
        // a match the text is empty and the page shows "<>".
        for (const auto& option : statement.options) {
            if (option.value == value.number) {
                return Text(set, option.text);
            }
        }
        return u"";
    case EFI_IFR_CHECKBOX_OP:
        return value.IsTrue() ? u"X" : u" ";
    case EFI_IFR_NUMERIC_OP:
        if ((statement.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX) {
            return u"0x" + Digits(value.number, 16);
        }
        if ((statement.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC) {
            // The size bits are the power of two of the byte width: 0 means 1 byte, 3 means 8. For
            // one byte, sign is 0x80; the value 0xFE has that bit set, so the magnitude is 0x100 -
            // 0xFE = 2 and the text is "-2". Eight bytes use the two's complement directly, as
            // 2^64 does not fit the type. Values without the sign bit fall through to plain
            // decimal.
            const std::size_t width = std::size_t{1} << (statement.flags & EFI_IFR_NUMERIC_SIZE);
            const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
            if ((value.number & sign) != 0) {
                const std::uint64_t magnitude = width == 8 ? ~value.number + 1 : (sign << 1) - value.number;
                return u"-" + Digits(magnitude, 10);
            }
        }
        return Digits(value.number, 10);
    case EFI_IFR_STRING_OP:
        return value.text;
    case EFI_IFR_PASSWORD_OP:
        // Only the length of the password reaches the view and the page.
        return std::u16string(value.text.size(), u'*');
    case EFI_IFR_ORDERED_LIST_OP: {
        std::u16string out;
        // All entries are read with the width of the first option's type. The lower bound of 1
        // keeps the loop below advancing if that type has no width.
        const std::size_t width =
            statement.options.empty()
                ? 1
                : std::max<std::size_t>(1, IfrValueWidth(statement.options.front().type));
        // With width 1, the bytes 2, 1, 0, 0 give the texts of option 2 and then option 1; the
        // first zero entry ends the list. Leftover bytes that do not fill an entry are ignored.
        for (std::size_t at = 0; at + width <= value.bytes.size(); at += width) {
            // Zeroed first because memcpy fills only the low width bytes, and the rest must not
            // disturb the comparison with option.value.
            std::uint64_t entry = 0;
            std::memcpy(&entry, value.bytes.data() + at, width);
            if (entry == 0) {
                break;
            }
            // An entry that matches no option adds nothing to the text.
            for (const auto& option : statement.options) {
                if (option.value == entry) {
                    out += (out.empty() ? u"" : u", ") + Text(set, option.text);
                }
            }
        }
        return out;
    }
    case EFI_IFR_DATE_OP:
        // A buffer shorter than the structure gives an empty text instead of a read past its end.
        // The padding yields forms such as 2024/03/09.
        if (value.bytes.size() >= sizeof(EFI_HII_DATE)) {
            EFI_HII_DATE date;
            std::memcpy(&date, value.bytes.data(), sizeof(date));
            return Digits(date.Year, 10, 4) + u"/" + Digits(date.Month, 10, 2) + u"/" +
                   Digits(date.Day, 10, 2);
        }
        return u"";
    case EFI_IFR_TIME_OP:
        if (value.bytes.size() >= sizeof(EFI_HII_TIME)) {
            EFI_HII_TIME time;
            std::memcpy(&time, value.bytes.data(), sizeof(time));
            return Digits(time.Hour, 10, 2) + u":" + Digits(time.Minute, 10, 2) + u":" +
                   Digits(time.Second, 10, 2);
        }
        return u"";
    default:
        return u"";
    }
}

// Fills the view and, when page is not null, the drawable page in the same pass, so both rest on
// one evaluation of the conditions. The view keeps hidden statements and marks them; the page
// leaves them out. If the set has no such form, the view carries only its kind and identifiers,
// and the page stays untouched.
FormView FormBrowser::BuildView(Session& session, Place& place, FormPage* page) {
    LoadedSet& set = *place.set;
    FormView view;
    view.kind = "form";
    view.form_set = set.ifr.guid;
    view.form = place.form;
    const IfrForm* form = set.ifr.Form(place.form);
    if (form == nullptr) {
        return view;
    }
    view.title = Text(set, form->title);
    const auto visible = VisibleStatements(set, *form);
    const auto highlighted = Highlighted(session, visible);
    if (page != nullptr) {
        page->title = view.title;
        for (const auto& line : form->banner) {
            page->banner.push_back(BannerText{line.line, line.alignment, Text(set, line.text)});
        }
    }
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const IfrStatement& statement = *visible[i].statement;
        ViewItem item;
        item.kind = KindOf(statement.opcode);
        item.question = statement.is_question ? statement.question_id : 0;
        item.prompt = Text(set, statement.prompt);
        item.value = ValueText(set, statement);
        item.hidden = visible[i].hidden;
        item.grey = visible[i].grey;
        item.selectable = visible[i].selectable;
        item.highlighted = highlighted && *highlighted == i;
        if (page != nullptr && !item.hidden) {
            PageItem shown;
            // The mark is added for the screen only; the view keeps the plain prompt.
            shown.prompt =
                statement.opcode == EFI_IFR_REF_OP ? std::u16string(1, kGotoMark) + item.prompt : item.prompt;
            shown.indent = statement.depth;
            // Grey is tested before subtitle, so a greyed subtitle loses its subtitle style and
            // LayoutOf indents it like an ordinary item.
            shown.style = item.grey                                 ? LineStyle::Grey
                          : statement.opcode == EFI_IFR_SUBTITLE_OP ? LineStyle::Subtitle
                                                                    : LineStyle::Normal;
            shown.highlighted = item.highlighted;
            switch (statement.opcode) {
            case EFI_IFR_ONE_OF_OP:
                shown.value.push_back(u"<" + item.value + u">");
                break;
            case EFI_IFR_CHECKBOX_OP:
                shown.value.push_back(u"[" + item.value + u"]");
                break;
            case EFI_IFR_NUMERIC_OP:
            case EFI_IFR_STRING_OP:
            case EFI_IFR_PASSWORD_OP:
            case EFI_IFR_DATE_OP:
            case EFI_IFR_TIME_OP:
                shown.value.push_back(u"[" + item.value + u"]");
                break;
            case EFI_IFR_ORDERED_LIST_OP: {
                std::u16string rest = item.value;
                // Splits the joined text back into one page row per entry: "A, B" becomes "<A>"
                // and "<B>". When no separator is left, substr takes the whole rest and the loop
                // ends.
                while (!rest.empty()) {
                    const auto comma = rest.find(u", ");
                    shown.value.push_back(u"<" + rest.substr(0, comma) + u">");
                    rest = comma == std::u16string::npos ? u"" : rest.substr(comma + 2);
                }
                break;
            }
            case EFI_IFR_TEXT_OP:
                // An empty value is not pushed, because LayoutOf gives the prompt the full left
                // width only when the value list is empty.
                if (!item.value.empty()) {
                    shown.value.push_back(item.value);
                }
                break;
            default:
                break;
            }
            if (item.highlighted) {
                page->help = Text(set, statement.help);
            }
            page->items.push_back(std::move(shown));
        }
        view.items.push_back(std::move(item));
    }
    return view;
}

// Draws the last entry of places, the current form. The scroll position lives in that place and
// DrawFormPage updates it, so it carries over from one redraw to the next.
void FormBrowser::Draw(Session& session) {
    if (session.places.empty()) {
        return;
    }
    Place& place = session.places.back();
    FormPage page;
    BuildView(session, place, &page);
    DrawFormPage(core_.Screen(), session.area, page, &place.scroll);
}

// The form is redrawn first to wipe the previous box. Without that, a box that shrinks, as when a
// long input field loses characters, would leave its old edges on the screen.
void FormBrowser::DrawPopupOver(Session& session, const PopupPage& popup) {
    Draw(session);
    DrawPopup(core_.Screen(), session.area, popup);
}

// Returns the index into options, or nothing on Esc or when ReadKey yields no key. The highlight
// stops at both ends instead of wrapping around.
std::optional<std::size_t> FormBrowser::ChooseOption(Session& session, const std::u16string& title,
                                                     const std::vector<std::u16string>& options,
                                                     std::size_t current) {
    PopupScope scope{session.popup};
    // A current index past the end starts on the last option: with three options, kNone gives 2.
    std::size_t at = std::min(current, options.size() - 1);
    for (;;) {
        FormView view;
        view.kind = "options";
        view.title = title;
        for (std::size_t i = 0; i < options.size(); ++i) {
            view.items.push_back(OptionItem(options[i], i == at));
        }
        // Stored before ReadKey, so the session already holds the current state of the pop-up
        // while a key is awaited.
        session.popup = view;
        DrawPopupOver(session, Popup(title, options, at, u""));
        auto key = ReadKey();
        if (!key || key->scan_code == SCAN_ESC) {
            return std::nullopt;
        }
        if (key->scan_code == SCAN_UP && at > 0) {
            --at;
        } else if (key->scan_code == SCAN_DOWN && at + 1 < options.size()) {
            ++at;
        } else if (key->unicode_char == CHAR_CARRIAGE_RETURN) {
            return at;
        }
    }
}

// Edits a copy of start, so cancelling changes nothing and an accepted empty field differs from no
// result. The hidden flag masks only what is shown; the returned text is the real one. A
// max_length of 0 means no limit.
std::optional<std::u16string> FormBrowser::Input(Session& session, const std::u16string& title,
                                                 const std::u16string& start, bool hidden,
                                                 std::size_t max_length) {
    PopupScope scope{session.popup};
    std::u16string field = start;
    for (;;) {
        FormView view;
        view.kind = "input";
        view.title = title;
        view.field = hidden ? std::u16string(field.size(), u'*') : field;
        session.popup = view;
        PopupPage popup = Popup(title, {}, kNone, u"Enter = accept   Esc = cancel");
        popup.has_field = true;
        popup.field = view.field;
        DrawPopupOver(session, popup);
        auto key = ReadKey();
        if (!key || key->scan_code == SCAN_ESC) {
            return std::nullopt;
        }
        if (key->unicode_char == CHAR_CARRIAGE_RETURN) {
            return field;
        }
        if (key->unicode_char == CHAR_BACKSPACE) {
            if (!field.empty()) {
                field.pop_back();
            }
        } else if (key->unicode_char >= u' ' && (max_length == 0 || field.size() < max_length)) {
            field.push_back(key->unicode_char);
        }
    }
}

// Each element of the result is the original index of the entry now at that position. With A, B, C
// and the highlight on A, pressing "-" gives 1, 0, 2, which reads B, A, C.
std::optional<std::vector<std::size_t>> FormBrowser::Reorder(Session& session, const std::u16string& title,
                                                             const std::vector<std::u16string>& entries) {
    PopupScope scope{session.popup};
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::size_t at = 0;
    for (;;) {
        FormView view;
        view.kind = "options";
        view.title = title;
        std::vector<std::u16string> lines;
        for (std::size_t i = 0; i < order.size(); ++i) {
            lines.push_back(entries[order[i]]);
            view.items.push_back(OptionItem(entries[order[i]], i == at));
        }
        session.popup = view;
        DrawPopupOver(session, Popup(title, lines, at, u"+ = up   - = down   Enter = accept"));
        auto key = ReadKey();
        if (!key || key->scan_code == SCAN_ESC) {
            return std::nullopt;
        }
        if (key->scan_code == SCAN_UP && at > 0) {
            --at;
        } else if (key->scan_code == SCAN_DOWN && at + 1 < order.size()) {
            ++at;
        } else if (key->unicode_char == u'+' && at > 0) {
            // The highlight moves along with the swapped entry, so repeated presses carry the same
            // entry further.
            std::swap(order[at], order[at - 1]);
            --at;
        } else if (key->unicode_char == u'-' && at + 1 < order.size()) {
            std::swap(order[at], order[at + 1]);
            ++at;
        } else if (key->unicode_char == CHAR_CARRIAGE_RETURN) {
            return order;
        }
    }
}

// Leaves ten columns for the frame and margins, so 80 columns wrap at 70. The comparison keeps the
// unsigned subtraction from wrapping around in a narrow area.
void FormBrowser::Message(Session& session, const std::u16string& text) {
    Confirm(session, WrapText(text, session.area.columns > 10 ? session.area.columns - 10 : 1),
            u"Press Enter to continue");
}

// Waits for an answer and returns the character as typed, so callers must accept both "y" and "Y".
// Esc or a missing key returns nothing; other keys just redraw the box.
std::optional<char16_t> FormBrowser::Confirm(Session& session, const std::vector<std::u16string>& lines,
                                             const std::u16string& keys) {
    PopupScope scope{session.popup};
    FormView view;
    view.kind = "message";
    for (const auto& line : lines) {
        view.items.push_back(LineItem(line));
    }
    // The key hint is the last item of the view, while on the screen it is the footer of the box.
    view.items.push_back(LineItem(keys));
    session.popup = view;
    // The hint text selects the mode. It must stay identical to the string in Message; otherwise
    // Enter would no longer close a message and only y or n would.
    const bool message = keys == u"Press Enter to continue";
    for (;;) {
        DrawPopupOver(session, Popup(u"", lines, kNone, keys));
        auto key = ReadKey();
        if (!key || key->scan_code == SCAN_ESC) {
            return std::nullopt;
        }
        const char16_t c = key->unicode_char;
        if (message && c == CHAR_CARRIAGE_RETURN) {
            return c;
        }
        if (!message && (c == u'y' || c == u'Y' || c == u'n' || c == u'N')) {
            return c;
        }
    }
}

} // namespace simvm::hii
