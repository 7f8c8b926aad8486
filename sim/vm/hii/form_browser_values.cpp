// The browser's stores and question values: reading stores when a form set is loaded, the values questions
// show and take, callbacks with the value types of the UEFI specification, defaults, saving and discarding.
#include "hii/form_browser.h"
#include "hii/form_browser_environment.h"

#include "dxe/device_path_size.h"
#include "dxe/dxe_core.h"
#include "hii/config_routing.h"
#include "hii/config_text.h"
#include "hii/form_browser_data.h"
#include "hii/hii_database.h"

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

#include <algorithm>
#include <cstring>

namespace simvm::hii {

namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// A form set can be asked for by its own GUID or by one of its class GUIDs.
bool Matches(const IfrFormSet& set, const EFI_GUID& guid) {
    if (SameGuid(set.guid, guid)) {
        return true;
    }
    return std::any_of(set.classes.begin(), set.classes.end(),
                       [&](const EFI_GUID& c) { return SameGuid(c, guid); });
}

// Without a form, questions of every form are returned. The pointers lead into set.ifr and dangle
// once ParseSet replaces it, so code that calls drivers while iterating copies the statements
// first.
std::vector<const IfrStatement*> QuestionsOf(const IfrFormSet& set, std::optional<EFI_FORM_ID> form) {
    std::vector<const IfrStatement*> out;
    for (const auto& f : set.forms) {
        if (form && f.id != *form) {
            continue;
        }
        for (const auto& statement : f.statements) {
            if (statement.is_question) {
                out.push_back(&statement);
            }
        }
    }
    return out;
}

std::uint64_t Masked(std::uint64_t value, std::size_t width) {
    // The width test comes first because shifting a 64-bit value by 64 is undefined. With width 1
    // the mask is 0xFF, so 0x1234 becomes 0x34.
    return width >= 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
}

} // namespace

// ---- Loading ----

std::unique_ptr<FormBrowser::LoadedSet> FormBrowser::LoadSet(EFI_HII_HANDLE handle, const EFI_GUID* guid) {
    // Gives null for an unknown handle or when no form set matches. A missing driver handle,
    // device path or config access is no failure: buffer stores are then not read through routing,
    // and Callback answers EFI_UNSUPPORTED.
    if (database_.Find(handle) == nullptr) {
        return nullptr;
    }
    auto set = std::make_unique<LoadedSet>();
    set->handle = handle;
    if (!ParseSet(*set, guid)) {
        return nullptr;
    }
    if (database_.GetPackageListHandle(handle, &set->driver) == EFI_SUCCESS && set->driver != nullptr) {
        void* path = nullptr;
        if (core_.HandleProtocol(set->driver, gEfiDevicePathProtocolGuid, &path) == EFI_SUCCESS) {
            const auto* bytes = static_cast<const std::uint8_t*>(path);
            // The path is copied into the set, with a bound on how far its nodes are followed, so
            // later requests do not depend on the driver's memory.
            if (auto size = dxe::BoundedDevicePathSize(bytes, dxe::kMaxDevicePathBytes)) {
                set->driver_path.assign(bytes, bytes + *size);
            }
        }
        void* access = nullptr;
        if (core_.HandleProtocol(set->driver, gEfiHiiConfigAccessProtocolGuid, &access) == EFI_SUCCESS) {
            set->access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
        }
    }
    // Has to follow the device path lookup, because LoadStores puts driver_path into the request
    // headers.
    LoadStores(*set);
    return set;
}

// Takes the first form set that matches, or simply the first one when guid is null. On failure
// set.ifr is left as it was. The generation is noted together with the parsed forms, so it tells
// which state of the package list they came from.
bool FormBrowser::ParseSet(LoadedSet& set, const EFI_GUID* guid) {
    const PackageListRecord* record = database_.Find(set.handle);
    if (record == nullptr) {
        return false;
    }
    for (const auto& package : database_.FormsPackages(set.handle)) {
        // A malformed package shows nothing of its form sets.
        for (auto& parsed : ParseFormSets(package).form_sets) {
            if (guid == nullptr || Matches(parsed, *guid)) {
                set.ifr = std::move(parsed);
                set.generation = record->generation;
                return true;
            }
        }
    }
    return false;
}

// Each store starts as zeros of its declared size and is read from the driver through routing or
// from the variable services, according to its kind. The bytes are then pushed to data_, where
// drivers see them through BrowserCallback.
void FormBrowser::LoadStores(LoadedSet& set) {
    for (const auto& declared : set.ifr.stores) {
        std::vector<std::uint8_t> bytes(declared.size, 0);
        bool read = false;
        if (declared.kind == StoreKind::Buffer && !set.driver_path.empty()) {
            // Asks for the whole store as one block: 16 bytes become offset 0 and width 0x10. The
            // header carries the device path, so without one this branch is not taken.
            const std::u16string request = BuildConfigHeader(declared.guid, declared.name,
                                                             set.driver_path.data(), set.driver_path.size()) +
                                           u"&OFFSET=0&WIDTH=" + FormatHexNumber(declared.size, 4);
            EFI_STRING progress = nullptr;
            EFI_STRING results = nullptr;
            if (routing_.ExtractConfig(request.c_str(), &progress, &results) == EFI_SUCCESS &&
                results != nullptr) {
                // The store's own section, without the alternative configurations routing appends.
                std::u16string text(results);
                core_.FreePool(results);
                // The search starts at index 1 so that a header at the very beginning is not taken
                // for the start of the next section.
                const auto alternatives = text.find(u"&GUID=", 1);
                if (alternatives != std::u16string::npos) {
                    text.resize(alternatives);
                }
                UINTN size = bytes.size();
                read = routing_.ConfigToBlock(text.c_str(), bytes.data(), &size, &progress) == EFI_SUCCESS;
            }
        } else if (declared.kind == StoreKind::Variable) {
            UINTN size = bytes.size();
            UINT32 attributes = 0;
            read = core_.Variables().Get(declared.name.c_str(), &declared.guid, &attributes, &size,
                                         bytes.data()) == EFI_SUCCESS;
        }
        set.stores.push_back(StoreState{declared, {}});
        data_.PushStore(declared.guid, declared.name, bytes);
        if (!read) {
            ApplyStoreDefaults(set, declared.id);
        }
        // The committed bytes start out equal to the browser's copy, so HasUnsavedChanges is false
        // for a set just loaded. MutableStore cannot give null here, as the store was pushed a few
        // lines above.
        set.stores.back().committed = *data_.MutableStore(declared.guid, declared.name);
    }
    set.stores_open = true;
}

void FormBrowser::CloseStores(LoadedSet& set) {
    // Makes a second call harmless: without the flag it would pop stores of the same name that
    // belong to an outer form set.
    if (!set.stores_open) {
        return;
    }
    // Undoes the pushes in reverse. PopStore removes the newest match, so nested form sets that
    // share a store must be closed innermost first.
    for (auto it = set.stores.rbegin(); it != set.stores.rend(); ++it) {
        data_.PopStore(it->declared.guid, it->declared.name);
    }
    set.stores_open = false;
}

FormBrowser::StoreState* FormBrowser::State(LoadedSet& set, EFI_VARSTORE_ID id) {
    for (auto& state : set.stores) {
        if (state.declared.id == id) {
            return &state;
        }
    }
    return nullptr;
}

// Gives the bytes being edited, as opposed to StoreState::committed, which holds what was last
// loaded or saved. Null means an unknown id, closed stores or a name/value store; Value and
// SetValue then use set.values instead. Fetch the pointer again after anything that may open or
// close stores, since it leads into a vector owned by data_.
std::vector<std::uint8_t>* FormBrowser::EditCopy(LoadedSet& set, EFI_VARSTORE_ID id) {
    StoreState* state = State(set, id);
    if (state == nullptr || !set.stores_open || state->declared.kind == StoreKind::NameValue) {
        return nullptr;
    }
    return data_.MutableStore(state->declared.guid, state->declared.name);
}

// ---- Values ----

std::size_t FormBrowser::ValueWidth(const LoadedSet&, const IfrStatement& question) const {
    // The number of bytes a question takes up in its store. Zero means it has no stored form, and
    // Value and SetValue then leave the store alone.
    switch (question.opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
        // The low flag bits hold the size as a power of two: 0, 1, 2 and 3 give 1, 2, 4 and 8
        // bytes.
        return std::size_t{1} << (question.flags & EFI_IFR_NUMERIC_SIZE);
    case EFI_IFR_CHECKBOX_OP:
        return 1;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
        // The maximum counts UTF-16 units, so a limit of 20 takes 40 bytes. No room is added for a
        // terminator.
        return static_cast<std::size_t>(question.maximum) * 2;
    case EFI_IFR_ORDERED_LIST_OP: {
        // All entries share the type of the first option, so five 16-bit entries take 5 * 2 = 10
        // bytes. With no options, or a type of width 0, an entry counts as one byte.
        const std::size_t entry =
            question.options.empty() ? 1
                                     : std::max<std::size_t>(1, IfrValueWidth(question.options.front().type));
        return static_cast<std::size_t>(question.maximum) * entry;
    }
    case EFI_IFR_DATE_OP:
        return sizeof(EFI_HII_DATE);
    case EFI_IFR_TIME_OP:
        return sizeof(EFI_HII_TIME);
    case EFI_IFR_REF_OP:
        return question.ref_kind == 5 ? sizeof(EFI_HII_REF) : 0;
    default:
        return 0;
    }
}

IfrValue FormBrowser::Value(LoadedSet& set, const IfrStatement& question) {
    // Questions without an editable store keep their value in set.values, filled on first use; the
    // others are decoded from the browser's copy on each call, so a change a driver applies
    // through BrowserCallback shows at once.
    const std::vector<std::uint8_t>* edit =
        question.varstore != 0 ? EditCopy(set, question.varstore) : nullptr;
    if (edit == nullptr) {
        auto found = set.values.find(question.question_id);
        if (found != set.values.end()) {
            return found->second;
        }
        IfrValue initial;
        // The null session keeps DefaultOf from calling the driver, so merely reading a value has
        // no side effects there.
        if (auto value = DefaultOf(nullptr, set, question, EFI_HII_DEFAULT_CLASS_STANDARD)) {
            initial = *value;
        } else {
            // With no default declared, the question still needs a value of the right type: the
            // first option, the minimum, an empty string or zero bytes.
            switch (question.opcode) {
            case EFI_IFR_ONE_OF_OP:
                initial = IfrValue::Number(question.options.empty() ? 0 : question.options.front().value);
                break;
            case EFI_IFR_NUMERIC_OP:
                initial = IfrValue::Number(question.minimum);
                break;
            // Reached only when a default expression evaluates to undefined, because DefaultOf
            // otherwise has an answer for every checkbox.
            case EFI_IFR_CHECKBOX_OP:
                initial = IfrValue::Boolean(false);
                break;
            case EFI_IFR_STRING_OP:
            case EFI_IFR_PASSWORD_OP:
                initial = IfrValue::String(u"");
                break;
            case EFI_IFR_ORDERED_LIST_OP:
            case EFI_IFR_DATE_OP:
            case EFI_IFR_TIME_OP:
                initial = IfrValue::Buffer(std::vector<std::uint8_t>(ValueWidth(set, question), 0));
                break;
            default:
                break;
            }
        }
        // Remembered, so later reads give the same value even if what the default was computed
        // from has changed since.
        set.values[question.question_id] = initial;
        return initial;
    }
    const std::size_t width = ValueWidth(set, question);
    // Subtracting after the first test avoids an overflow in offset + width. With 8 bytes, offset
    // 6 and width 4, only 2 bytes remain, so the result is an undefined value.
    if (width == 0 || question.var_offset > edit->size() || width > edit->size() - question.var_offset) {
        return {};
    }
    const std::uint8_t* at = edit->data() + question.var_offset;
    switch (question.opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP: {
        std::uint64_t number = 0;
        // Width is at most 8 for these opcodes. The bytes land in the low end of a zeroed number,
        // as the platform is little-endian: 34 12 reads as 0x1234.
        std::memcpy(&number, at, width);
        return IfrValue::Number(number);
    }
    case EFI_IFR_CHECKBOX_OP:
        return IfrValue::Boolean(*at != 0);
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: {
        std::u16string text;
        // Ends at a terminator or at the end of the field, since text of maximum length is stored
        // without one.
        for (std::size_t i = 0; 2 * i + 2 <= width; ++i) {
            char16_t c;
            std::memcpy(&c, at + 2 * i, 2);
            if (c == 0) {
                break;
            }
            text.push_back(c);
        }
        return IfrValue::String(text);
    }
    default:
        return IfrValue::Buffer(std::vector<std::uint8_t>(at, at + width));
    }
}

// The counterpart of Value, using the same choice between store and set.values and the same bounds
// test. A value that does not fit inside the store is dropped without an error.
void FormBrowser::SetValue(LoadedSet& set, const IfrStatement& question, const IfrValue& value) {
    std::vector<std::uint8_t>* edit = question.varstore != 0 ? EditCopy(set, question.varstore) : nullptr;
    if (edit == nullptr) {
        set.values[question.question_id] = value;
        return;
    }
    const std::size_t width = ValueWidth(set, question);
    if (width == 0 || question.var_offset > edit->size() || width > edit->size() - question.var_offset) {
        return;
    }
    std::uint8_t* at = edit->data() + question.var_offset;
    // The type of the value decides the encoding, not the opcode of the question, so callers must
    // pass a value of the kind the question takes.
    switch (value.type) {
    case IfrValue::Type::Number:
    case IfrValue::Type::Boolean: {
        const std::uint64_t number = value.number;
        // Stores the low bytes only: 0x12345 in a 2-byte question becomes 45 23. Fields wider than
        // 8 bytes keep their remaining bytes.
        std::memcpy(at, &number, std::min<std::size_t>(width, sizeof(number)));
        return;
    }
    case IfrValue::Type::String:
        // Cleared first so that the tail of a longer old text does not remain. Text beyond the
        // width is cut: six characters in a field for four keep the first four and get no
        // terminator.
        std::memset(at, 0, width);
        for (std::size_t i = 0; i < value.text.size() && (i + 1) * 2 <= width; ++i) {
            std::memcpy(at + 2 * i, &value.text[i], 2);
        }
        return;
    case IfrValue::Type::Buffer:
        // A shorter buffer is padded with zeros and a longer one is cut to the width.
        std::memset(at, 0, width);
        std::memcpy(at, value.bytes.data(), std::min(width, value.bytes.size()));
        return;
    default:
        return;
    }
}

// Carries out one edit in the order asking the driver, storing, checking, telling the driver. It
// returns false when the edit is refused. Question and value are taken by value: the callbacks may
// lead to a reload that replaces the statements, and the driver may alter the value before it is
// stored.
bool FormBrowser::ChangeValue(Session& session, LoadedSet& set, IfrStatement question, IfrValue value) {
    const IfrValue old = Value(set, question);
    if (value == old) {
        return true;
    }
    const bool callback = (question.question_flags & EFI_IFR_FLAG_CALLBACK) != 0;
    if (callback) {
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        const EFI_STATUS status =
            Callback(session, set, EFI_BROWSER_ACTION_CHANGING, question, &value, &request);
        // EFI_UNSUPPORTED counts as consent, because Callback returns it for a form set with no
        // config access; otherwise such questions could not be edited.
        if (status != EFI_SUCCESS && status != EFI_UNSUPPORTED) {
            return false;
        }
        ProcessRequest(session, request);
        // Nothing has been stored yet at this point, so leaving the form needs no rollback.
        if (session.leave) {
            return false;
        }
    }
    SetValue(set, question, value);
    // The expression reads the question through Environment, which looks at the current values.
    // The new value therefore has to be stored before the check and put back if the check fails.
    if (CheckFails(session, set, question, CheckKind::Inconsistent)) {
        SetValue(set, question, old);
        return false;
    }
    // Without a store there are no committed bytes to compare with, so the change is recorded by
    // id for Submit.
    if (question.varstore == 0) {
        set.changed.insert(question.question_id);
    }
    if (callback) {
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        const EFI_STATUS status =
            Callback(session, set, EFI_BROWSER_ACTION_CHANGED, question, &value, &request);
        if (status != EFI_SUCCESS && status != EFI_UNSUPPORTED) {
            // An error from the driver at this stage undoes a value that has already been stored.
            SetValue(set, question, old);
            return false;
        }
        if (question.varstore == 0) {
            SetValue(set, question, value); // the driver may have changed it
        }
        ProcessRequest(session, request);
    }
    // A warning only shows its message; the result is ignored and the edit stands.
    CheckFails(session, set, question, CheckKind::Warning);
    return true;
}

// Packs the value into the form the driver expects, calls it, and unpacks what it left there into
// *value. The unpacking happens even if the driver returned an error, so callers must look at the
// status before using the value. The request pointer may be null.
EFI_STATUS FormBrowser::Callback(Session& session, LoadedSet& set, EFI_BROWSER_ACTION action,
                                 const IfrStatement& question, IfrValue* value,
                                 EFI_BROWSER_ACTION_REQUEST* request) {
    if (set.access == nullptr || set.access->Callback == nullptr) {
        return EFI_UNSUPPORTED;
    }
    EFI_IFR_TYPE_VALUE raw{};
    std::vector<std::uint8_t> buffer;
    UINT8 type = EFI_IFR_TYPE_UNDEFINED;
    void* pointer = &raw;
    const std::size_t width = ValueWidth(set, question);
    switch (question.opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
        // The size bits are also the type codes for 8 to 64 bit numbers, so no translation is
        // needed.
        type = question.flags & EFI_IFR_NUMERIC_SIZE;
        raw.u64 = value->number;
        break;
    case EFI_IFR_CHECKBOX_OP:
        type = EFI_IFR_TYPE_BOOLEAN;
        raw.b = value->IsTrue() ? TRUE : FALSE;
        break;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: {
        type = EFI_IFR_TYPE_STRING;
        // The value travels as a string of the form set's package list.
        const PackageListRecord* record = database_.Find(set.handle);
        if (record != nullptr && !record->languages.empty()) {
            EFI_STRING_ID id = 0;
            if (database_.NewString(set.handle, &id, record->languages.front().language.c_str(),
                                    value->text.c_str()) == EFI_SUCCESS) {
                // The same text is set for each language of the list, so a lookup of the id finds
                // it whatever language is asked for. If no string could be made, the id stays 0.
                for (const auto& language : record->languages) {
                    database_.SetString(set.handle, id, language.language.c_str(), value->text.c_str());
                }
                raw.string = id;
            }
        }
        break;
    }
    case EFI_IFR_ORDERED_LIST_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
        type = question.opcode == EFI_IFR_ORDERED_LIST_OP ? EFI_IFR_TYPE_BUFFER
               : question.opcode == EFI_IFR_DATE_OP       ? EFI_IFR_TYPE_DATE
                                                          : EFI_IFR_TYPE_TIME;
        buffer = value->bytes;
        // The driver receives a pointer to EFI_IFR_TYPE_VALUE, so the buffer is at least that
        // large even for a three-byte time. The pointer is taken after the resize, which may move
        // the data.
        buffer.resize(std::max(buffer.size(), sizeof(EFI_IFR_TYPE_VALUE)), 0);
        pointer = buffer.data();
        break;
    case EFI_IFR_ACTION_OP:
        // Actions and references send data from the statement itself, and the incoming *value is
        // neither sent nor updated.
        type = EFI_IFR_TYPE_ACTION;
        raw.string = question.question_config;
        break;
    case EFI_IFR_REF_OP:
        type = EFI_IFR_TYPE_REF;
        raw.ref.QuestionId = question.ref_question;
        raw.ref.FormId = question.ref_form;
        raw.ref.FormSetGuid = question.ref_form_set;
        raw.ref.DevicePath = question.ref_device_path;
        break;
    default:
        break;
    }
    EFI_BROWSER_ACTION_REQUEST local = EFI_BROWSER_ACTION_REQUEST_NONE;
    // The driver gets a valid place for its request even when the caller does not want the answer.
    EFI_BROWSER_ACTION_REQUEST* answer = request != nullptr ? request : &local;
    BrowserCall call = BrowserCall::Of("Callback", set.ifr.guid, question.question_id, action);
    const EFI_STATUS status = set.access->Callback(set.access, action, question.question_id, type,
                                                   static_cast<EFI_IFR_TYPE_VALUE*>(pointer), answer);
    call.request = *answer;
    call.status = status;
    // Logged after the call, so the entry holds the driver's status and request.
    calls_.push_back(call);
    switch (type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_NUM_SIZE_32:
    case EFI_IFR_TYPE_NUM_SIZE_64:
        *value = IfrValue::Number(Masked(raw.u64, width));
        break;
    case EFI_IFR_TYPE_BOOLEAN:
        *value = IfrValue::Boolean(raw.b != FALSE);
        break;
    case EFI_IFR_TYPE_STRING:
        // Id 0 means no string, in which case *value keeps the text it came with.
        if (raw.string != 0) {
            *value = IfrValue::String(Text(set, raw.string));
        }
        break;
    case EFI_IFR_TYPE_BUFFER:
    case EFI_IFR_TYPE_DATE:
    case EFI_IFR_TYPE_TIME:
        // Removes the padding added for the call, so the value has the question's own width again.
        buffer.resize(width);
        *value = IfrValue::Buffer(buffer);
        break;
    default:
        break;
    }
    // Comes last because the driver may have changed its forms during the call, and the result
    // should be read back before they are reloaded. Afterwards, pointers into set.ifr must be
    // taken as stale.
    ReloadIfUpdated(session);
    return status;
}

// ---- Defaults ----

std::optional<IfrValue> FormBrowser::DefaultOf(Session* session, LoadedSet& set, const IfrStatement& question,
                                               EFI_DEFAULT_ID id) {
    // Looks for a default in order of precedence: the driver's answer, an entry in the question's
    // default list, then the flags of a one-of option or checkbox. A null session skips the
    // driver. No value means the question has no default of this id.
    if (session != nullptr && (question.question_flags & EFI_IFR_FLAG_CALLBACK) != 0) {
        IfrValue value = Value(set, question);
        // The action codes for defaults follow the default ids, so id 0 asks for the standard
        // default and id 1 for the manufacturing one. Any status other than success falls through
        // to the declared defaults.
        if (Callback(*session, set, EFI_BROWSER_ACTION_DEFAULT_STANDARD + id, question, &value, nullptr) ==
            EFI_SUCCESS) {
            return value;
        }
    }
    for (const auto& entry : question.defaults) {
        if (entry.id != id) {
            continue;
        }
        if (entry.expression) {
            Environment environment(*this, set, question.question_id);
            IfrValue value = EvaluateIfrExpression(set.ifr, *entry.expression, environment);
            // An expression that gives no value ends the search; the option and checkbox flags are
            // not tried after it.
            return value.type == IfrValue::Type::Undefined ? std::nullopt : std::optional<IfrValue>(value);
        }
        if (entry.type == EFI_IFR_TYPE_STRING) {
            return IfrValue::String(Text(set, static_cast<EFI_STRING_ID>(entry.value)));
        }
        // Checkboxes give a boolean even if the entry is typed as a number, so that comparing it
        // with the result of Value works.
        if (entry.type == EFI_IFR_TYPE_BOOLEAN || question.opcode == EFI_IFR_CHECKBOX_OP) {
            return IfrValue::Boolean(entry.value != 0);
        }
        return IfrValue::Number(entry.value);
    }
    if (question.opcode == EFI_IFR_ONE_OF_OP) {
        // Only the standard and manufacturing classes have a flag. For other ids the flag is 0,
        // which no option can match.
        const std::uint8_t flag = id == EFI_HII_DEFAULT_CLASS_STANDARD        ? EFI_IFR_OPTION_DEFAULT
                                  : id == EFI_HII_DEFAULT_CLASS_MANUFACTURING ? EFI_IFR_OPTION_DEFAULT_MFG
                                                                              : 0;
        for (const auto& option : question.options) {
            if ((option.flags & flag) != 0) {
                return IfrValue::Number(option.value);
            }
        }
    }
    if (question.opcode == EFI_IFR_CHECKBOX_OP) {
        const std::uint8_t flag = id == EFI_HII_DEFAULT_CLASS_STANDARD        ? EFI_IFR_CHECKBOX_DEFAULT
                                  : id == EFI_HII_DEFAULT_CLASS_MANUFACTURING ? EFI_IFR_CHECKBOX_DEFAULT_MFG
                                                                              : 0;
        // A clear flag is an answer too, so an enabled checkbox is reset to false when nothing
        // else declares a default for it.
        return IfrValue::Boolean((question.flags & flag) != 0);
    }
    return std::nullopt;
}

void FormBrowser::LoadDefaults(Session& session, LoadedSet& set, EFI_FORM_ID form, EFI_DEFAULT_ID id) {
    // Copies, because DefaultOf may call the driver and a reload can replace the statements. Which
    // questions are disabled is settled here, before a new default can alter the conditions.
    std::vector<IfrStatement> questions;
    for (const IfrStatement* question : QuestionsOf(set.ifr, form)) {
        if (!IsDisabled(set, *question)) {
            questions.push_back(*question);
        }
    }
    for (const auto& question : questions) {
        // Values equal to their default are skipped, so storeless questions are not marked as
        // changed without reason.
        if (auto value = DefaultOf(&session, set, question, id); value && !(*value == Value(set, question))) {
            SetValue(set, question, *value);
            if (question.varstore == 0) {
                set.changed.insert(question.question_id);
            }
        }
    }
}

void FormBrowser::ApplyStoreDefaults(LoadedSet& set, EFI_VARSTORE_ID store) {
    for (const IfrStatement* question : QuestionsOf(set.ifr, std::nullopt)) {
        if (question->varstore == store) {
            // The null session keeps the driver from being called while its form set is still
            // loading. Questions that declare no default are passed over.
            if (auto value = DefaultOf(nullptr, set, *question, EFI_HII_DEFAULT_CLASS_STANDARD)) {
                SetValue(set, *question, *value);
            }
        }
    }
}

// ---- Checks, saving and discarding ----

bool FormBrowser::CheckFails(Session& session, LoadedSet& set, const IfrStatement& question, CheckKind kind) {
    // A check fails when its expression holds. The first failing check of the kind shows its
    // message and ends the search, so the user sees at most one message per call.
    for (const auto& check : question.checks) {
        if (check.kind != kind) {
            continue;
        }
        Environment environment(*this, set, question.question_id);
        if (IfrConditionHolds(set.ifr, check.expression, environment)) {
            Message(session, Text(set, check.message));
            return true;
        }
    }
    return false;
}

bool FormBrowser::HasUnsavedChanges(LoadedSet& set) {
    for (auto& state : set.stores) {
        const auto* edit = EditCopy(set, state.declared.id);
        // Compares whole stores, so an edit that is later set back to its old value no longer
        // counts as unsaved. Storeless questions are not considered here.
        if (edit != nullptr && *edit != state.committed) {
            return true;
        }
    }
    return false;
}

// Saves one form, or the whole set when form is empty. The steps are the checks, finding what
// changed, writing the stores, clearing the change marks and telling the driver. The enabled
// questions are copied up front because the SUBMITTED callbacks may cause a reload.
bool FormBrowser::Submit(Session& session, LoadedSet& set, std::optional<EFI_FORM_ID> form) {
    std::vector<IfrStatement> questions;
    for (const IfrStatement* question : QuestionsOf(set.ifr, form)) {
        if (!IsDisabled(set, *question)) {
            questions.push_back(*question);
        }
    }
    // All checks run before the first write, so a refused submit leaves the stores as they were.
    for (const auto& question : questions) {
        if (CheckFails(session, set, question, CheckKind::NoSubmit)) {
            return false;
        }
    }
    // Which saved questions ask for a reset or a reconnect: those whose value differs from the store's.
    bool reset = false;
    std::set<EFI_VARSTORE_ID> touched;
    // Must happen before the saving loop, which makes committed equal to the edits and so erases
    // the difference looked for here.
    for (const auto& question : questions) {
        bool changed = false;
        if (question.varstore == 0) {
            changed = set.changed.count(question.question_id) != 0;
        } else if (StoreState* state = State(set, question.varstore)) {
            touched.insert(question.varstore);
            const auto* edit = EditCopy(set, question.varstore);
            const std::size_t width = ValueWidth(set, question);
            changed = edit != nullptr && question.var_offset + width <= edit->size() &&
                      question.var_offset + width <= state->committed.size() &&
                      std::memcmp(edit->data() + question.var_offset,
                                  state->committed.data() + question.var_offset, width) != 0;
        }
        if (changed && (question.question_flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) {
            reset = true;
        }
        if (changed && (question.question_flags & EFI_IFR_FLAG_RECONNECT_REQUIRED) != 0) {
            set.reconnect = true;
        }
    }
    // Saving the whole set also covers stores that no enabled question refers to, for example ones
    // changed only through BrowserCallback.
    if (!form) {
        for (const auto& state : set.stores) {
            touched.insert(state.declared.id);
        }
    }
    for (EFI_VARSTORE_ID id : touched) {
        StoreState* state = State(set, id);
        std::vector<std::uint8_t>* edit = EditCopy(set, id);
        // Stores without edits are not written, so the driver is not asked to route settings that
        // did not change.
        if (state == nullptr || edit == nullptr || *edit == state->committed) {
            continue;
        }
        EFI_STATUS status = EFI_UNSUPPORTED;
        if (state->declared.kind == StoreKind::Buffer) {
            // A store is sent as one block, so edits made in other forms that share it are saved
            // along with this one.
            const std::u16string request = BuildConfigHeader(state->declared.guid, state->declared.name,
                                                             set.driver_path.data(), set.driver_path.size()) +
                                           u"&OFFSET=0&WIDTH=" + FormatHexNumber(edit->size(), 4);
            EFI_STRING config = nullptr;
            EFI_STRING progress = nullptr;
            status = routing_.BlockToConfig(request.c_str(), edit->data(), edit->size(), &config, &progress);
            if (status == EFI_SUCCESS) {
                // Routing runs only if the conversion succeeded, and config is allocated only in
                // that case, so it is also freed here.
                status = routing_.RouteConfig(config, &progress);
                core_.FreePool(config);
            }
        } else if (state->declared.kind == StoreKind::Variable) {
            status = core_.Variables().Set(state->declared.name.c_str(), &state->declared.guid,
                                           state->declared.attributes, edit->size(), edit->data());
        }
        BrowserCall call = BrowserCall::Of("Submit", state->declared.guid);
        call.status = status;
        calls_.push_back(call);
        // Stops at the first failure. Stores written earlier in the loop stay saved and committed,
        // while this one keeps its edits for another try.
        if (status != EFI_SUCCESS) {
            Message(session, u"The settings could not be saved.");
            return false;
        }
        state->committed = *edit;
    }
    for (const auto& question : questions) {
        set.changed.erase(question.question_id);
    }
    // Sent only after every store has been written. The value is a temporary, so whatever the
    // driver puts in it is dropped, and its status is ignored too.
    for (const auto& question : questions) {
        if ((question.question_flags & EFI_IFR_FLAG_CALLBACK) != 0 && question.opcode != EFI_IFR_ACTION_OP &&
            question.opcode != EFI_IFR_REF_OP) {
            IfrValue value = Value(set, question);
            Callback(session, set, EFI_BROWSER_ACTION_SUBMITTED, question, &value, nullptr);
        }
    }
    // Reported only once everything is saved; a submit that failed above does not ask for a reset.
    if (reset) {
        session.reset_required = true;
        reset_required_ = true;
    }
    return true;
}

void FormBrowser::Discard(LoadedSet& set, std::optional<EFI_FORM_ID> form) {
    std::set<EFI_VARSTORE_ID> touched;
    // Disabled questions are included here, unlike in Submit, so their stores are rolled back as
    // well.
    for (const IfrStatement* question : QuestionsOf(set.ifr, form)) {
        if (question->varstore != 0) {
            touched.insert(question->varstore);
        }
        set.changed.erase(question->question_id);
    }
    if (!form) {
        for (const auto& state : set.stores) {
            touched.insert(state.declared.id);
        }
    }
    for (EFI_VARSTORE_ID id : touched) {
        StoreState* state = State(set, id);
        // The whole store returns to its last loaded or saved bytes, including edits that other
        // forms made in it. Name/value stores have no edit copy and are passed over.
        if (auto* edit = EditCopy(set, id); state != nullptr && edit != nullptr) {
            *edit = state->committed;
        }
    }
}

// ---- Strings ----

std::u16string FormBrowser::Text(const LoadedSet& set, EFI_STRING_ID id) const {
    // Id 0 stands for no string. Unknown handles and ids without a text in any of the languages
    // also give an empty string, so callers need no error path.
    if (id == 0) {
        return u"";
    }
    const PackageListRecord* record = database_.Find(set.handle);
    if (record == nullptr) {
        return u"";
    }
    // The platform language first, then the languages of the list in their order.
    static const EFI_GUID kGlobalVariableGuid = {
        0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
    std::vector<std::string> languages;
    if (const auto* platform = core_.Variables().Find(u"PlatformLang", kGlobalVariableGuid)) {
        std::string code(platform->data.begin(), platform->data.end());
        // The variable's bytes may end in a terminator, which must not become part of the code:
        // "en-US" plus a zero byte gives "en-US". If there is none, find returns npos and the
        // whole text is kept.
        code = code.substr(0, code.find('\0'));
        languages.push_back(code);
    }
    for (const auto& language : record->languages) {
        languages.push_back(language.language);
    }
    // The platform language may come up again from the list; the second lookup merely fails the
    // same way.
    for (const auto& language : languages) {
        if (auto text = database_.String(set.handle, language, id)) {
            return *text;
        }
    }
    return u"";
}

} // namespace simvm::hii
