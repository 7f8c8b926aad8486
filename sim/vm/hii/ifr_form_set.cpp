/*
 * Turns the opcode stream of a UEFI forms package into form sets that can be searched by form,
 * store and question id. ParseFormSets gives the package to a one-shot Parser, whose Run cuts it
 * into opcodes and passes them to Step in package order. An opcode with its scope bit set pushes a
 * frame and END pops one, so the open frames tell a new statement, option or check what it belongs
 * to and which conditions surround it. Expression opcodes are gathered unevaluated while the top
 * frame is collecting. The first malformed opcode ends the parse with an error and no form sets.
 */
#include "hii/ifr_form_set.h"

#include <cstring>

namespace simvm::hii {

namespace {

// Guid() looks only into opcodes that carry this GUID; from GUID opcodes with another one nothing
// but the scope is kept.
constexpr EFI_GUID kLabelGuid = {
    0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
constexpr std::uint8_t kBannerExtension = 1;
// The 18 bytes of header and GUID, then the extension byte at 18, the text id at 19, the line at
// 21 and the alignment at 23: 24 bytes in total.
constexpr std::size_t kBannerLength = 18 + 1 + 2 + 2 + 1;

// Opcode fields can sit at odd offsets, so they are copied out with memcpy instead of being read
// through a cast pointer. The caller must have checked that the bytes exist.
std::uint16_t Read16(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

std::uint32_t Read32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Copies `width` bytes into the low end of a zeroed 64-bit value, which relies on a little-endian
// host: the bytes 34 12 with width 2 give 0x1234. Width 0 gives 0; a width above 8 would write
// past the value.
std::uint64_t ReadWidth(const std::uint8_t* at, std::size_t width) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, width);
    return value;
}

EFI_GUID ReadGuid(const std::uint8_t* at) {
    EFI_GUID guid;
    std::memcpy(&guid, at, sizeof(guid));
    return guid;
}

// The name ends at its 0 byte or at the end of the opcode, whichever comes first, so an
// unterminated name cannot lead the read outside the opcode.
std::u16string AsciiName(const std::uint8_t* name, std::size_t available) {
    std::u16string out;
    for (std::size_t i = 0; i < available && name[i] != 0; i++) {
        out.push_back(name[i]);
    }
    return out;
}

// The kind steers End and the searches through the open frames. Check, Value, Rule and
// ExpressionScope are never tested by kind; they work through the collecting flag. Other is a
// scope that only needs its END matched.
enum class FrameKind {
    FormSet,
    Form,
    Question,
    Condition,
    Check,
    Default,
    Value,
    Rule,
    Group,
    ExpressionScope,
    Other
};

// One open scope. Frames are built by position in braces, so the order of the fields matters. They
// refer to statements and expressions by index because the vectors holding those can reallocate
// while the scope is open.
struct Frame {
    FrameKind kind;
    bool collecting = false;    // the frame's expression is still being read
    std::size_t expression = 0; // the frame's expression
    std::size_t statement = 0;  // Question: index in the current form; Default: the question's too
    std::size_t entry = 0;      // Condition: the kind; Check and Default: index in the question's list
};

class Parser {
public:
    explicit Parser(const std::vector<std::uint8_t>& package) : package_(package) {}

    IfrParseResult Run() {
        IfrParseResult result;
        if (package_.size() < sizeof(EFI_HII_PACKAGE_HEADER)) {
            result.error = "the package is shorter than its header";
            return result;
        }
        // The low 24 bits of the header word are the length and the top 8 the type, which is not
        // examined here: 0x02000040 gives 64 bytes. Bytes after that length are ignored.
        const std::size_t length = Read32(package_.data()) & 0xFFFFFF;
        if (length > package_.size() || length < sizeof(EFI_HII_PACKAGE_HEADER)) {
            result.error = "the package length does not match its bytes";
            return result;
        }
        for (std::size_t at = sizeof(EFI_HII_PACKAGE_HEADER); at < length;) {
            if (length - at < sizeof(EFI_IFR_OP_HEADER)) {
                return Fail(at, "an opcode header runs past the package");
            }
            const std::uint8_t* op = package_.data() + at;
            // The second byte holds the length in its low 7 bits and the scope flag in the top
            // one: 0x8E is an opcode of 14 bytes that opens a scope.
            const std::size_t op_length = op[1] & 0x7F;
            // A length of 0 would leave `at` in place and loop forever, and one past the package
            // would let the handlers read outside it. They rely on this check and compare their
            // fields only with the opcode's own length.
            if (op_length < sizeof(EFI_IFR_OP_HEADER) || op_length > length - at) {
                return Fail(at, "an opcode's length is below its header or past the package");
            }
            if (!Step(op, op_length, (op[1] & 0x80) != 0)) {
                return Fail(at, error_);
            }
            at += op_length;
        }
        result.form_sets = std::move(sets_);
        return result;
    }

private:
    // Builds a fresh result, so form sets that were already complete are not returned along with
    // the error.
    IfrParseResult Fail(std::size_t at, const std::string& why) {
        IfrParseResult result;
        result.error = "at byte " + std::to_string(at) + ": " + why;
        return result;
    }

    // Returns false so that a handler can record the reason and leave in one statement; Run adds
    // the byte offset.
    bool Error(const char* why) {
        error_ = why;
        return false;
    }

    // Null between form sets, although sets_ still holds the finished ones. The pointer is good
    // until FormSet appends the next set.
    IfrFormSet* Set() { return sets_.empty() || !in_set_ ? nullptr : &sets_.back(); }
    IfrForm* CurrentForm() {
        return in_form_ && Set() != nullptr && !Set()->forms.empty() ? &Set()->forms.back() : nullptr;
    }

    Frame* Top() { return frames_.empty() ? nullptr : &frames_.back(); }

    // The innermost open question frame, if any.
    Frame* QuestionFrame() {
        // The result points into frames_, so a caller must be done with it before pushing a frame.
        // Statement refuses to nest questions, so at most one such frame is open.
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (it->kind == FrameKind::Question) {
                return &*it;
            }
        }
        return nullptr;
    }

    // The conditions of the open frames, from `from` on.
    std::vector<IfrCondition> Conditions(std::size_t from) const {
        std::vector<IfrCondition> out;
        for (std::size_t i = from; i < frames_.size(); ++i) {
            // A frame that is still collecting is left out, since its expression is not complete
            // yet. The entry field holds the ConditionKind as a number and is cast back here.
            if (frames_[i].kind == FrameKind::Condition && !frames_[i].collecting) {
                out.push_back({static_cast<ConditionKind>(frames_[i].entry), frames_[i].expression});
            }
        }
        return out;
    }

    unsigned GroupDepth() const {
        unsigned depth = 0;
        for (const auto& frame : frames_) {
            depth += frame.kind == FrameKind::Group ? 1 : 0;
        }
        return depth;
    }

    // Needs an open form set. The index counts within that form set's own list and stays valid
    // when the list grows, which a reference would not.
    std::size_t NewExpression() {
        Set()->expressions.emplace_back();
        return Set()->expressions.size() - 1;
    }

    void Push(bool scope, Frame frame) {
        // An opcode without the scope bit has no END of its own; a frame for it would swallow the
        // END meant for the scope around it.
        if (scope) {
            frames_.push_back(frame);
        }
    }

    // Ends the expression that the top frame collects when a non-expression opcode comes.
    void EndCollecting() {
        // This is one-way: expression opcodes that come later in the same scope are no longer
        // added and reach the default case of Step.
        if (Frame* top = Top(); top != nullptr && top->collecting) {
            top->collecting = false;
        }
    }

    bool Step(const std::uint8_t* op, std::size_t length, bool scope) {
        const std::uint8_t code = op[0];
        Frame* top = Top();
        if (code == EFI_IFR_END_OP) {
            return End();
        }
        if (top != nullptr && top->collecting && IsExpressionOpCode(code)) {
            if (Set() == nullptr) {
                return Error("an expression outside a form set");
            }
            Set()->expressions[top->expression].ops.emplace_back(op, op + length);
            // The nested scope shares the expression index, so opcodes inside it are appended to
            // the same list. Its END pops just this frame, is not stored in the expression, and
            // lets the frame below go on collecting.
            if (scope) {
                frames_.push_back({FrameKind::ExpressionScope, true, top->expression});
            }
            return true;
        }
        // Must run before the handlers, because Conditions() skips collecting frames. For
        // suppress-if, true, check box, the check box ends the collecting here and then finds the
        // suppress-if among its conditions; otherwise it would lose it.
        EndCollecting();
        if (code == EFI_IFR_FORM_SET_OP) {
            return FormSet(op, length, scope);
        }
        if (Set() == nullptr) {
            return Error("an opcode outside a form set");
        }
        switch (code) {
        case EFI_IFR_FORM_OP:
        case EFI_IFR_FORM_MAP_OP:
            return Form(op, length, scope);
        case EFI_IFR_VARSTORE_OP:
        case EFI_IFR_VARSTORE_EFI_OP:
        case EFI_IFR_VARSTORE_NAME_VALUE_OP:
            return Store(op, length, scope);
        case EFI_IFR_DEFAULTSTORE_OP:
            if (length < 6) {
                return Error("a default store is too short");
            }
            // The default id follows the 2-byte header and the 2-byte string id of the name.
            Set()->default_stores.push_back(Read16(op + 4));
            Push(scope, {FrameKind::Other});
            return true;
        case EFI_IFR_SUPPRESS_IF_OP:
        case EFI_IFR_GRAY_OUT_IF_OP:
        case EFI_IFR_DISABLE_IF_OP: {
            if (!scope) {
                return Error("a condition without a scope");
            }
            const ConditionKind kind = code == EFI_IFR_SUPPRESS_IF_OP   ? ConditionKind::Suppress
                                       : code == EFI_IFR_GRAY_OUT_IF_OP ? ConditionKind::GreyOut
                                                                        : ConditionKind::Disable;
            // The expression starts empty and is filled by the opcodes that follow. The kind
            // travels in the entry field until Conditions() reads it.
            frames_.push_back(
                {FrameKind::Condition, true, NewExpression(), 0, static_cast<std::size_t>(kind)});
            return true;
        }
        case EFI_IFR_INCONSISTENT_IF_OP:
        case EFI_IFR_NO_SUBMIT_IF_OP:
        case EFI_IFR_WARNING_IF_OP:
            return Check(op, length, scope);
        case EFI_IFR_DEFAULT_OP:
            return Default(op, length, scope);
        case EFI_IFR_VALUE_OP: {
            if (!scope) {
                return Error("a value opcode without a scope");
            }
            const std::size_t expression = NewExpression();
            if (top != nullptr && top->kind == FrameKind::Default) {
                if (IfrStatement* question = StatementAt(top->statement)) {
                    question->defaults[top->entry].expression = expression;
                }
            }
            frames_.push_back({FrameKind::Value, true, expression});
            return true;
        }
        case EFI_IFR_RULE_OP:
            if (length < 3 || !scope) {
                return Error("a rule is too short or has no scope");
            }
            // The rule's list entry and its frame share one index, so what the frame collects is
            // what the rule id leads to.
            Set()->rules.emplace_back(op[2], NewExpression());
            frames_.push_back({FrameKind::Rule, true, Set()->rules.back().second});
            return true;
        case EFI_IFR_ONE_OF_OPTION_OP:
            return Option(op, length, scope);
        case EFI_IFR_GUID_OP:
            return Guid(op, length, scope);
        case EFI_IFR_SUBTITLE_OP:
        case EFI_IFR_TEXT_OP:
        case EFI_IFR_RESET_BUTTON_OP:
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_CHECKBOX_OP:
        case EFI_IFR_NUMERIC_OP:
        case EFI_IFR_PASSWORD_OP:
        case EFI_IFR_ACTION_OP:
        case EFI_IFR_REF_OP:
        case EFI_IFR_STRING_OP:
        case EFI_IFR_ORDERED_LIST_OP:
        case EFI_IFR_DATE_OP:
        case EFI_IFR_TIME_OP:
            return Statement(op, length, scope);
        default:
            // Opcodes the browser shows nothing of (refresh, locked, images, animations, security, modal,
            // stray expressions): their scope is transparent.
            Push(scope, {FrameKind::Other});
            return true;
        }
    }

    bool End() {
        if (frames_.empty()) {
            return Error("an END without an open scope");
        }
        // Copied because pop_back destroys the original. Popping a collecting frame also completes
        // its expression; only form sets and forms have a flag to clear, so that the next one may
        // open.
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.kind == FrameKind::FormSet) {
            in_set_ = false;
        } else if (frame.kind == FrameKind::Form) {
            in_form_ = false;
        }
        return true;
    }

    bool FormSet(const std::uint8_t* op, std::size_t length, bool scope) {
        if (in_set_) {
            return Error("a form set inside a form set");
        }
        if (length < sizeof(EFI_IFR_FORM_SET)) {
            return Error("a form set opcode is too short");
        }
        IfrFormSet set;
        set.guid = ReadGuid(op + 2);
        set.title = Read16(op + 18);
        set.help = Read16(op + 20);
        // Only the class GUIDs inside the opcode count, whatever the flags announce.
        const std::size_t announced = op[22] & 3;
        // Each class needs its whole 16 bytes inside the opcode: with 2 announced and a length of
        // 39, the first ends at 39 and is read, the second would end at 55 and is not.
        for (std::size_t i = 0; i < announced && 23 + 16 * (i + 1) <= length; ++i) {
            set.classes.push_back(ReadGuid(op + 23 + 16 * i));
        }
        sets_.push_back(std::move(set));
        // A form set without a scope is kept, but Set() stays null after it, so only another form
        // set may follow.
        in_set_ = scope;
        Push(scope, {FrameKind::FormSet});
        return true;
    }

    bool Form(const std::uint8_t* op, std::size_t length, bool scope) {
        if (in_form_) {
            return Error("a form inside a form");
        }
        // A form map may stop after its id, at 4 bytes, and then has title 0; a plain form must
        // also hold its title.
        if (length < 4 || (op[0] == EFI_IFR_FORM_OP && length < sizeof(EFI_IFR_FORM))) {
            return Error("a form opcode is too short");
        }
        IfrForm form;
        form.id = Read16(op + 2);
        form.title = length >= 6 ? Read16(op + 4) : 0; // a form map's first method title
        Set()->forms.push_back(std::move(form));
        in_form_ = scope;
        Push(scope, {FrameKind::Form});
        return true;
    }

    bool Store(const std::uint8_t* op, std::size_t length, bool scope) {
        IfrVarStore store;
        // The layouts differ: a buffer store has its GUID at 2 and its id at 18, while the other
        // two have the id at 2 and the GUID at 4. A name/value store has no size or name here.
        if (op[0] == EFI_IFR_VARSTORE_OP) {
            if (length < 22) {
                return Error("a buffer store opcode is too short");
            }
            store.kind = StoreKind::Buffer;
            store.guid = ReadGuid(op + 2);
            store.id = Read16(op + 18);
            store.size = Read16(op + 20);
            store.name = AsciiName(op + 22, length - 22);
        } else if (op[0] == EFI_IFR_VARSTORE_EFI_OP) {
            if (length < 26) {
                return Error("a variable store opcode is too short");
            }
            store.kind = StoreKind::Variable;
            store.id = Read16(op + 2);
            store.guid = ReadGuid(op + 4);
            store.attributes = Read32(op + 20);
            store.size = Read16(op + 24);
            store.name = AsciiName(op + 26, length - 26);
        } else {
            if (length < sizeof(EFI_IFR_VARSTORE_NAME_VALUE)) {
                return Error("a name/value store opcode is too short");
            }
            store.kind = StoreKind::NameValue;
            store.id = Read16(op + 2);
            store.guid = ReadGuid(op + 4);
        }
        // A question with store id 0 is taken to have no store, so a store with that id could
        // never be referred to.
        if (store.id == 0) {
            return Error("a variable store with id 0");
        }
        Set()->stores.push_back(std::move(store));
        Push(scope, {FrameKind::Other});
        return true;
    }

    // Looks in the open form only, and gives null when there is none or the index is past its
    // statements. The pointer is good until a statement is added to that form.
    IfrStatement* StatementAt(std::size_t index) {
        IfrForm* form = CurrentForm();
        return form != nullptr && index < form->statements.size() ? &form->statements[index] : nullptr;
    }

    bool Check(const std::uint8_t* op, std::size_t length, bool scope) {
        Frame* question = QuestionFrame();
        const std::size_t needed = op[0] == EFI_IFR_WARNING_IF_OP ? 5 : 4;
        if (length < needed || !scope) {
            return Error("a check opcode is too short or has no scope");
        }
        IfrCheck check;
        check.kind = op[0] == EFI_IFR_INCONSISTENT_IF_OP ? CheckKind::Inconsistent
                     : op[0] == EFI_IFR_NO_SUBMIT_IF_OP  ? CheckKind::NoSubmit
                                                         : CheckKind::Warning;
        check.message = Read16(op + 2);
        check.timeout = op[0] == EFI_IFR_WARNING_IF_OP ? op[4] : 0;
        // Made even when no question is open and the check itself is dropped, since the frame
        // still needs a place for the opcodes it collects.
        check.expression = NewExpression();
        if (question != nullptr) {
            if (IfrStatement* statement = StatementAt(question->statement)) {
                statement->checks.push_back(check);
            }
        }
        frames_.push_back({FrameKind::Check, true, check.expression});
        return true;
    }

    bool Default(const std::uint8_t* op, std::size_t length, bool scope) {
        Frame* question = QuestionFrame();
        if (length < 5) {
            return Error("a default opcode is too short");
        }
        IfrDefault value;
        value.id = Read16(op + 2);
        value.type = op[4];
        // With a scope the opcode's own value is not read and stays 0; a value opcode inside the
        // scope supplies an expression instead.
        if (!scope) {
            // A string value is a 2-byte string id, for which IfrValueWidth returns 0. A 16-bit
            // number needs 5 + 2 = 7 bytes; other types of width 0 are accepted with value 0.
            const std::size_t width = value.type == EFI_IFR_TYPE_STRING ? 2 : IfrValueWidth(value.type);
            if (length < 5 + width) {
                return Error("a default's value runs past the opcode");
            }
            value.value = ReadWidth(op + 5, width);
        }
        std::size_t statement = 0;
        std::size_t entry = 0;
        if (question != nullptr) {
            if (IfrStatement* target = StatementAt(question->statement)) {
                target->defaults.push_back(value);
                // Both indexes go into the frame so that a value opcode inside the default's scope
                // can find this entry again.
                statement = question->statement;
                entry = target->defaults.size() - 1;
            }
        }
        Push(scope, {FrameKind::Default, false, 0, statement, entry});
        return true;
    }

    bool Option(const std::uint8_t* op, std::size_t length, bool scope) {
        if (length < 6) {
            return Error("a one-of option is too short");
        }
        IfrOption option;
        option.text = Read16(op + 2);
        option.flags = op[4];
        option.type = op[5];
        const std::size_t width = option.type == EFI_IFR_TYPE_STRING ? 2 : IfrValueWidth(option.type);
        if (length < 6 + width) {
            return Error("a one-of option's value runs past the opcode");
        }
        option.value = ReadWidth(op + 6, width);
        Frame* question = QuestionFrame();
        if (question != nullptr) {
            // Starts just after the question's frame, because conditions further out are already
            // on the statement. With the frames form set, form, condition, question, condition,
            // the question is at 3, so only the condition at 4 goes to the option.
            const std::size_t from = static_cast<std::size_t>(question - frames_.data()) + 1;
            option.conditions = Conditions(from);
            if (IfrStatement* statement = StatementAt(question->statement)) {
                statement->options.push_back(std::move(option));
            }
        }
        Push(scope, {FrameKind::Other});
        return true;
    }

    bool Guid(const std::uint8_t* op, std::size_t length, bool scope) {
        if (length < sizeof(EFI_IFR_GUID)) {
            return Error("a GUID opcode is too short");
        }
        const EFI_GUID guid = ReadGuid(op + 2);
        // The length is compared before op[18] is read, since the check above guarantees only 18
        // bytes. A banner line outside a form is dropped.
        if (std::memcmp(&guid, &kLabelGuid, sizeof(guid)) == 0 && length >= kBannerLength &&
            op[18] == kBannerExtension) {
            if (IfrForm* form = CurrentForm()) {
                form->banner.push_back({Read16(op + 19), Read16(op + 21), op[23]});
            }
        }
        Push(scope, {FrameKind::Other});
        return true;
    }

    // Covers the fixed fields, so that Statement can read them without further checks. The
    // question header takes 13 bytes. For one-of and numeric the 14 reaches only to the flags; the
    // range behind them depends on its width and is checked in Statement.
    static std::size_t MinimumLength(std::uint8_t code) {
        switch (code) {
        case EFI_IFR_SUBTITLE_OP:
            return sizeof(EFI_IFR_SUBTITLE);
        case EFI_IFR_TEXT_OP:
            return sizeof(EFI_IFR_TEXT);
        case EFI_IFR_RESET_BUTTON_OP:
            return 8;
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_NUMERIC_OP:
            return 14;
        case EFI_IFR_STRING_OP:
            return 16;
        case EFI_IFR_PASSWORD_OP:
            return 17;
        case EFI_IFR_ORDERED_LIST_OP:
            return 15;
        case EFI_IFR_CHECKBOX_OP:
        case EFI_IFR_DATE_OP:
        case EFI_IFR_TIME_OP:
            return 14;
        default: // action and goto: the question header
            return 13;
        }
    }

    bool Statement(const std::uint8_t* op, std::size_t length, bool scope) {
        IfrForm* form = CurrentForm();
        if (form == nullptr) {
            return Error("a statement outside a form");
        }
        // Options, defaults and checks attach to the open question, so a second one inside it
        // would make their owner unclear.
        if (QuestionFrame() != nullptr) {
            return Error("a statement inside a question");
        }
        const std::uint8_t code = op[0];
        if (length < MinimumLength(code)) {
            return Error("a statement opcode is too short");
        }
        IfrStatement s;
        s.opcode = code;
        s.prompt = Read16(op + 2);
        s.help = Read16(op + 4);
        // Taken before this statement's own scope opens: a subtitle gets the depth of the groups
        // around it, and the statements inside it get one more.
        s.depth = GroupDepth();
        // Counted from the outermost frame, so conditions around the form itself are included too.
        s.conditions = Conditions(0);
        s.is_question =
            code != EFI_IFR_SUBTITLE_OP && code != EFI_IFR_TEXT_OP && code != EFI_IFR_RESET_BUTTON_OP;
        if (s.is_question) {
            s.question_id = Read16(op + 6);
            s.varstore = Read16(op + 8);
            s.var_offset = Read16(op + 10);
            s.question_flags = op[12];
        }
        switch (code) {
        case EFI_IFR_SUBTITLE_OP:
            s.flags = op[6];
            break;
        case EFI_IFR_TEXT_OP:
            s.text_two = Read16(op + 6);
            break;
        case EFI_IFR_RESET_BUTTON_OP:
            s.reset_default = Read16(op + 6);
            break;
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_NUMERIC_OP: {
            s.flags = op[13];
            // The size bits give 1, 2, 4 or 8 bytes. Size 2 means width 4: minimum at 14, maximum
            // at 18, step at 22, and an opcode of at least 26 bytes.
            const std::size_t width = std::size_t{1} << (s.flags & EFI_IFR_NUMERIC_SIZE);
            if (length < 14 + 3 * width) {
                return Error("a one-of or numeric range runs past the opcode");
            }
            s.minimum = ReadWidth(op + 14, width);
            s.maximum = ReadWidth(op + 14 + width, width);
            s.step = ReadWidth(op + 14 + 2 * width, width);
            break;
        }
        case EFI_IFR_CHECKBOX_OP:
            s.flags = op[13];
            break;
        case EFI_IFR_STRING_OP:
            s.minimum = op[13];
            s.maximum = op[14];
            s.flags = op[15];
            break;
        case EFI_IFR_PASSWORD_OP:
            s.minimum = Read16(op + 13);
            s.maximum = Read16(op + 15);
            break;
        case EFI_IFR_ORDERED_LIST_OP:
            s.maximum = op[13];
            s.flags = op[14];
            break;
        case EFI_IFR_ACTION_OP:
            // An action may end after the question header; its config string is then 0.
            s.question_config = length >= sizeof(EFI_IFR_ACTION) ? Read16(op + 13) : 0;
            break;
        case EFI_IFR_REF_OP:
            // The goto variants share one opcode and are told apart by length alone, so the
            // longest is tested first. 17 to 32 bytes give kind 2; 13 or 14 bytes hold no target
            // and give kind 5.
            s.ref_kind = length >= 35 ? 4 : length >= 33 ? 3 : length >= 17 ? 2 : length >= 15 ? 1 : 5;
            if (s.ref_kind != 5) {
                s.ref_form = Read16(op + 13);
            }
            if (s.ref_kind >= 2 && s.ref_kind <= 4) {
                s.ref_question = Read16(op + 15);
            }
            if (s.ref_kind == 3 || s.ref_kind == 4) {
                s.ref_form_set = ReadGuid(op + 17);
            }
            if (s.ref_kind == 4) {
                s.ref_device_path = Read16(op + 33);
            }
            break;
        default:
            break;
        }
        // The lookup sees only the stores read so far, so a store must be declared before the
        // first question that uses it.
        if (s.is_question && s.varstore != 0 && Set()->Store(s.varstore) == nullptr) {
            return Error("a question names a variable store the form set does not declare");
        }
        form->statements.push_back(std::move(s));
        if (scope) {
            // Only a question's frame keeps the statement's index, which is the last one as it was
            // just appended. A subtitle opens a group that deepens what follows; a text or reset
            // button only needs its END matched.
            if (code == EFI_IFR_SUBTITLE_OP) {
                frames_.push_back({FrameKind::Group});
            } else if (form->statements.back().is_question) {
                frames_.push_back({FrameKind::Question, false, 0, form->statements.size() - 1});
            } else {
                frames_.push_back({FrameKind::Other});
            }
        }
        return true;
    }

    // Held by reference, so the package must outlive the parser.
    const std::vector<std::uint8_t>& package_;
    std::vector<IfrFormSet> sets_;
    std::vector<Frame> frames_;
    // These flags are needed because finished form sets and forms stay at the back of their
    // vectors, where they would look like open ones.
    bool in_set_ = false;
    bool in_form_ = false;
    std::string error_;
};

} // namespace

bool IsExpressionOpCode(std::uint8_t opcode) {
    switch (opcode) {
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_EQ_ID_ID_OP:
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
    case EFI_IFR_AND_OP:
    case EFI_IFR_OR_OP:
    case EFI_IFR_NOT_OP:
    case EFI_IFR_TO_LOWER_OP:
    case EFI_IFR_TO_UPPER_OP:
    case EFI_IFR_MAP_OP:
    case EFI_IFR_VERSION_OP:
    case EFI_IFR_MATCH_OP:
    case EFI_IFR_GET_OP:
    case EFI_IFR_SET_OP:
    case EFI_IFR_READ_OP:
    case EFI_IFR_WRITE_OP:
    case EFI_IFR_CATENATE_OP:
    case EFI_IFR_MATCH2_OP:
        return true;
    default:
        // Compares against a contiguous run of opcode numbers; the cases above lie outside it.
        // Step uses the answer only while a frame is collecting.
        return opcode >= EFI_IFR_EQUAL_OP && opcode <= EFI_IFR_SPAN_OP;
    }
}

// The 0 also covers strings, whose 2-byte id the callers handle themselves, and never exceeding 8
// keeps ReadWidth within its 64-bit value.
std::size_t IfrValueWidth(std::uint8_t type) {
    switch (type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
        return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
        return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
        return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
        return 8;
    default:
        return 0;
    }
}

const IfrForm* IfrFormSet::Form(EFI_FORM_ID id) const {
    if (id == 0) {
        return forms.empty() ? nullptr : &forms.front();
    }
    for (const auto& form : forms) {
        if (form.id == id) {
            return &form;
        }
    }
    return nullptr;
}

// Should two stores share an id, the first declared is returned. Null means the id is unknown,
// which the parser uses to refuse a question.
const IfrVarStore* IfrFormSet::Store(EFI_VARSTORE_ID id) const {
    for (const auto& store : stores) {
        if (store.id == id) {
            return &store;
        }
    }
    return nullptr;
}

const IfrStatement* IfrFormSet::Question(EFI_QUESTION_ID id) const {
    for (const auto& form : forms) {
        for (const auto& statement : form.statements) {
            // is_question has to be tested because subtitles, texts and reset buttons leave
            // question_id at 0 and would match a search for 0.
            if (statement.is_question && statement.question_id == id) {
                return &statement;
            }
        }
    }
    return nullptr;
}

IfrParseResult ParseFormSets(const std::vector<std::uint8_t>& forms_package) {
    return Parser(forms_package).Run();
}

} // namespace simvm::hii
