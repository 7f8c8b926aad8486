// IFR opcodes for the browser's tests, built at run time from their fields.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace simvm::hii::testing {

using Bytes = std::vector<std::uint8_t>;

// The parts are joined in the order given with nothing put between them, so nesting is the
// caller's work: an opcode that opens a scope, its contents, then End().
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Collects one opcode: two header bytes, then the fields in the order the calls are chained. The
// length is not known before the last field, so it stays 0 in bytes_ and Done puts it into its
// copy.
class OpWriter {
public:
    OpWriter(std::uint8_t code, bool scope) : bytes_{code, 0}, scope_(scope) {}
    OpWriter& U8(std::uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    // Raw copies the value as it lies in memory, so on a little-endian host the low byte comes
    // first, as IFR stores it.
    OpWriter& U16(std::uint16_t value) { return Raw(&value, 2); }
    OpWriter& U32(std::uint32_t value) { return Raw(&value, 4); }
    OpWriter& U64(std::uint64_t value) { return Raw(&value, 8); }
    // Takes the first width bytes of the value, on a little-endian host the low ones: 0x1234 with
    // width 1 gives 0x34. The width must not exceed 8, the size of the value.
    OpWriter& N(std::uint64_t value, std::size_t width) { return Raw(&value, width); }
    OpWriter& Guid(const EFI_GUID& guid) { return Raw(&guid, 16); }
    OpWriter& Ascii(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return *this;
    }
    // Question header: prompt, help, question id, store, offset, flags.
    OpWriter& Question(std::uint16_t prompt, std::uint16_t help, std::uint16_t id, std::uint16_t store,
                       std::uint16_t offset, std::uint8_t flags) {
        // Five 16-bit fields and one byte make 11 bytes, so after the two header bytes an opcode's
        // own fields start at offset 13.
        return U16(prompt).U16(help).U16(id).U16(store).U16(offset).U8(flags);
    }
    Bytes Done() const {
        Bytes out = bytes_;
        // The low seven bits hold the length, header included, and the top bit opens a scope: a
        // Form has 2 + 2 + 2 = 6 bytes and gets 0x86. An opcode must stay within 127 bytes, or its
        // size would run into the scope bit.
        out[1] = static_cast<std::uint8_t>(out.size() | (scope_ ? 0x80 : 0));
        return out;
    }
    // Lets the helpers below return a chain of calls, or a named writer, as finished Bytes.
    operator Bytes() const { return Done(); }

private:
    OpWriter& Raw(const void* data, std::size_t size) {
        const auto* at = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), at, at + size);
        return *this;
    }
    Bytes bytes_;
    bool scope_;
};

inline Bytes End() {
    return OpWriter(EFI_IFR_END_OP, false);
}
inline Bytes FormSet(const EFI_GUID& guid, std::uint16_t title, std::uint16_t help,
                     std::initializer_list<EFI_GUID> classes = {}) {
    OpWriter op(EFI_IFR_FORM_SET_OP, true);
    // The class count lands at offset 2 + 16 + 2 + 2 = 22 and the GUIDs follow from 23. UEFI keeps
    // this count in two bits, so three classes are the limit.
    op.Guid(guid).U16(title).U16(help).U8(static_cast<std::uint8_t>(classes.size()));
    for (const auto& c : classes) {
        op.Guid(c);
    }
    return op;
}
inline Bytes Form(std::uint16_t id, std::uint16_t title) {
    return OpWriter(EFI_IFR_FORM_OP, true).U16(id).U16(title);
}
// With scope set, the subtitle groups the statements that follow, and the caller owes it an End().
inline Bytes Subtitle(std::uint16_t prompt, bool scope = false) {
    return OpWriter(EFI_IFR_SUBTITLE_OP, scope).U16(prompt).U16(0).U8(0);
}
inline Bytes Text(std::uint16_t prompt, std::uint16_t help, std::uint16_t two) {
    return OpWriter(EFI_IFR_TEXT_OP, false).U16(prompt).U16(help).U16(two);
}
inline Bytes BufferStore(const EFI_GUID& guid, std::uint16_t id, std::uint16_t size,
                         const std::string& name) {
    return OpWriter(EFI_IFR_VARSTORE_OP, false).Guid(guid).U16(id).U16(size).Ascii(name);
}
inline Bytes VariableStore(std::uint16_t id, const EFI_GUID& guid, std::uint32_t attributes,
                           std::uint16_t size, const std::string& name) {
    // The id goes before the GUID here, while BufferStore writes the GUID first: the two opcodes
    // order their fields differently.
    return OpWriter(EFI_IFR_VARSTORE_EFI_OP, false).U16(id).Guid(guid).U32(attributes).U16(size).Ascii(name);
}
// A one-of (or numeric) of 1 << size bytes; scope opened for its options and defaults.
inline Bytes OneOf(std::uint16_t id, std::uint16_t store, std::uint16_t offset, std::uint16_t prompt,
                   std::uint16_t help, std::uint8_t flags, std::uint8_t size = 0,
                   std::uint8_t code = EFI_IFR_ONE_OF_OP, std::uint64_t min = 0, std::uint64_t max = 0,
                   std::uint64_t step = 0) {
    // The low two bits of size choose the width: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes. The other
    // bits reach the flags byte without affecting it. With size 2 the limits take 12 bytes and the
    // opcode 2 + 11 + 1 + 12 = 26.
    const std::size_t width = std::size_t{1} << (size & EFI_IFR_NUMERIC_SIZE);
    return OpWriter(code, true)
        .Question(prompt, help, id, store, offset, flags)
        .U8(size)
        .N(min, width)
        .N(max, width)
        .N(step, width);
}
inline Bytes Numeric(std::uint16_t id, std::uint16_t store, std::uint16_t offset, std::uint16_t prompt,
                     std::uint16_t help, std::uint8_t flags, std::uint8_t numeric_flags, std::uint64_t min,
                     std::uint64_t max, std::uint64_t step) {
    // The scope is opened here too, so a numeric needs its End() even when nothing is nested in
    // it.
    return OneOf(id, store, offset, prompt, help, flags, numeric_flags, EFI_IFR_NUMERIC_OP, min, max, step);
}
inline Bytes Option(std::uint16_t text, std::uint8_t flags, std::uint8_t type, std::uint64_t value) {
    // The value's width follows from its type; a type other than the four named here gets 8 bytes.
    const std::size_t width = type == EFI_IFR_TYPE_NUM_SIZE_8 || type == EFI_IFR_TYPE_BOOLEAN ? 1
                              : type == EFI_IFR_TYPE_NUM_SIZE_16                              ? 2
                              : type == EFI_IFR_TYPE_NUM_SIZE_32                              ? 4
                                                                                              : 8;
    return OpWriter(EFI_IFR_ONE_OF_OPTION_OP, false).U16(text).U8(flags).U8(type).N(value, width);
}
inline Bytes CheckBox(std::uint16_t id, std::uint16_t store, std::uint16_t offset, std::uint16_t prompt,
                      std::uint16_t help, std::uint8_t flags, std::uint8_t box_flags = 0,
                      bool scope = false) {
    return OpWriter(EFI_IFR_CHECKBOX_OP, scope)
        .Question(prompt, help, id, store, offset, flags)
        .U8(box_flags);
}
inline Bytes String(std::uint16_t id, std::uint16_t store, std::uint16_t offset, std::uint16_t prompt,
                    std::uint16_t help, std::uint8_t flags, std::uint8_t min, std::uint8_t max) {
    return OpWriter(EFI_IFR_STRING_OP, false)
        .Question(prompt, help, id, store, offset, flags)
        .U8(min)
        .U8(max)
        .U8(0);
}
inline Bytes OrderedList(std::uint16_t id, std::uint16_t store, std::uint16_t offset, std::uint16_t prompt,
                         std::uint16_t help, std::uint8_t flags, std::uint8_t max) {
    return OpWriter(EFI_IFR_ORDERED_LIST_OP, true)
        .Question(prompt, help, id, store, offset, flags)
        .U8(max)
        .U8(0);
}
inline Bytes Action(std::uint16_t id, std::uint16_t prompt, std::uint16_t help, std::uint8_t flags,
                    std::uint16_t config = 0) {
    // Store 0 means that no variable store backs the question, so the offset is 0 as well.
    return OpWriter(EFI_IFR_ACTION_OP, false).Question(prompt, help, id, 0, 0, flags).U16(config);
}
inline Bytes Goto(std::uint16_t form, std::uint16_t prompt, std::uint16_t help, std::uint16_t id,
                  std::uint8_t flags = 0) {
    return OpWriter(EFI_IFR_REF_OP, false).Question(prompt, help, id, 0, 0, flags).U16(form);
}
inline Bytes GotoSet(const EFI_GUID& set, std::uint16_t form, std::uint16_t prompt, std::uint16_t help,
                     std::uint16_t id, std::uint16_t device_path = 0) {
    OpWriter op(EFI_IFR_REF_OP, false);
    op.Question(prompt, help, id, 0, 0, 0).U16(form).U16(0).Guid(set);
    // The forms of this opcode are told apart by their length, so a device path of 0 is left out
    // instead of written: 2 + 11 + 2 + 2 + 16 = 33 bytes without it, 35 with it.
    if (device_path != 0) {
        op.U16(device_path);
    }
    return op;
}
// Unlike Option, this does not derive the width: the caller must pass the one that fits the type.
inline Bytes Default(std::uint16_t id, std::uint8_t type, std::uint64_t value, std::size_t width) {
    return OpWriter(EFI_IFR_DEFAULT_OP, false).U16(id).U8(type).N(value, width);
}
inline Bytes DefaultStore(std::uint16_t name, std::uint16_t id) {
    return OpWriter(EFI_IFR_DEFAULTSTORE_OP, false).U16(name).U16(id);
}
inline Bytes Scoped(std::uint8_t code) {
    return OpWriter(code, true);
}
inline Bytes SuppressIf() {
    return Scoped(EFI_IFR_SUPPRESS_IF_OP);
}
inline Bytes GreyOutIf() {
    return Scoped(EFI_IFR_GRAY_OUT_IF_OP);
}
inline Bytes DisableIf() {
    return Scoped(EFI_IFR_DISABLE_IF_OP);
}
inline Bytes InconsistentIf(std::uint16_t message) {
    // The condition's opcodes follow this one inside its scope, up to the matching End().
    return OpWriter(EFI_IFR_INCONSISTENT_IF_OP, true).U16(message);
}
inline Bytes NoSubmitIf(std::uint16_t message) {
    return OpWriter(EFI_IFR_NO_SUBMIT_IF_OP, true).U16(message);
}
inline Bytes Plain(std::uint8_t code) {
    return OpWriter(code, false);
}
inline Bytes EqIdVal(std::uint16_t id, std::uint16_t value) {
    return OpWriter(EFI_IFR_EQ_ID_VAL_OP, false).U16(id).U16(value);
}
inline Bytes EqIdList(std::uint16_t id, std::initializer_list<std::uint16_t> values) {
    OpWriter op(EFI_IFR_EQ_ID_VAL_LIST_OP, false);
    // The count stands before the values, so a reader knows how many follow: three values make 2 +
    // 2 + 2 + 6 = 12 bytes.
    op.U16(id).U16(static_cast<std::uint16_t>(values.size()));
    for (auto v : values) {
        op.U16(v);
    }
    return op;
}
inline Bytes QuestionRef(std::uint16_t id) {
    return OpWriter(EFI_IFR_QUESTION_REF1_OP, false).U16(id);
}
inline Bytes Uint(std::uint64_t value, std::size_t width) {
    // The width picks the opcode and is also the number of bytes written, so it must be 1, 2, 4 or
    // 8; another width would put an operand of the wrong size behind the 64-bit opcode.
    const std::uint8_t code = width == 1   ? EFI_IFR_UINT8_OP
                              : width == 2 ? EFI_IFR_UINT16_OP
                              : width == 4 ? EFI_IFR_UINT32_OP
                                           : EFI_IFR_UINT64_OP;
    return OpWriter(code, false).N(value, width);
}
inline Bytes StringRef(std::uint16_t id) {
    return OpWriter(EFI_IFR_STRING_REF1_OP, false).U16(id);
}
inline Bytes Banner(std::uint16_t text, std::uint16_t line, std::uint8_t alignment) {
    const EFI_GUID label = {0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
    // The layout after a GUID opcode belongs to the GUID's owner, so the GUID comes first for a
    // reader to match.
    return OpWriter(EFI_IFR_GUID_OP, false).Guid(label).U8(1).U16(text).U16(line).U8(alignment);
}

} // namespace simvm::hii::testing
