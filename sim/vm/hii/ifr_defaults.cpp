/*
 * Turns a forms package into the list of stores it declares and, for one chosen store, the default
 * values its questions declare. Both public functions run on one opcode walker, which checks
 * lengths, tracks scope depth and hands opcodes to a callback. Finding defaults takes two passes:
 * the first resolves guid and name to the store id that questions carry, the second uses the depth
 * to tie default values to the question around them. On a malformed package the stores found so
 * far are kept, but the defaults are dropped as a whole.
 */
#include "hii/ifr_defaults.h"

#include "hii/ifr_form_set.h"

#include <cstring>

namespace simvm::hii {
namespace {

constexpr std::size_t kPackageHeader = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr std::uint8_t kOptionDefault = EFI_IFR_OPTION_DEFAULT;
constexpr std::uint8_t kOptionDefaultMfg = EFI_IFR_OPTION_DEFAULT_MFG;
constexpr std::uint8_t kCheckBoxDefault = 0x01;
constexpr std::uint8_t kCheckBoxDefaultMfg = 0x02;
// Check box and option flags carry no default id, so their values are filed under these two; a
// default opcode names its own id.
constexpr std::uint16_t kStandardDefault = 0x0000;
constexpr std::uint16_t kManufacturingDefault = 0x0001;

std::uint16_t Read16(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The value bytes of the numeric value types (0 to 3) and boolean; other types carry no store default here.
std::optional<std::size_t> NumericWidthOfType(std::uint8_t type) {
    const std::size_t width = IfrValueWidth(type);
    return width == 0 ? std::nullopt : std::optional<std::size_t>(width);
}

// Calls visit(opcode pointer, length, depth before the opcode) for every opcode of the package; false when an
// opcode is malformed. A length below the opcode header would never advance the walk.
template <typename Visit> bool WalkOpCodes(const std::vector<std::uint8_t>& forms, Visit visit) {
    if (forms.size() < kPackageHeader) {
        return false;
    }
    std::size_t length_of_package = forms.size();
    std::uint32_t header;
    std::memcpy(&header, forms.data(), sizeof(header));
    // The low 24 bits hold the declared length: a header of 0x02000030 gives 48 bytes. The smaller
    // of declared and real size bounds the walk, so bytes after the package are ignored and a
    // length that is too large cannot lead past the vector.
    if ((header & 0xFFFFFF) < length_of_package) {
        length_of_package = header & 0xFFFFFF;
    }
    std::size_t depth = 0;
    for (std::size_t at = kPackageHeader; at + sizeof(EFI_IFR_OP_HEADER) <= length_of_package;) {
        const std::uint8_t* op = forms.data() + at;
        // The low seven bits are the length and the top bit opens a scope: 0x8E is an opcode of 14
        // bytes with a scope.
        const std::size_t length = op[1] & 0x7F;
        if (length < sizeof(EFI_IFR_OP_HEADER) || length > length_of_package - at) {
            return false;
        }
        if (!visit(op, length, depth)) {
            return true;
        }
        if (op[0] == EFI_IFR_END_OP) {
            // Stops at zero so that a surplus END cannot wrap the unsigned depth.
            depth = depth > 0 ? depth - 1 : 0;
        } else if ((op[1] & 0x80) != 0) {
            depth++;
        }
        at += length;
    }
    return true;
}

// Widens byte by byte and stops at the terminator or after the available bytes, so a name without
// a terminator stays inside its opcode.
std::u16string AsciiName(const std::uint8_t* name, std::size_t available) {
    std::u16string out;
    for (std::size_t i = 0; i < available && name[i] != 0; i++) {
        out.push_back(name[i]);
    }
    return out;
}

} // namespace

std::vector<IfrStore> BufferStoresOf(const std::vector<std::uint8_t>& forms) {
    std::vector<IfrStore> stores;
    // The walk's result is ignored: stores declared ahead of a malformed opcode are still
    // returned.
    WalkOpCodes(forms, [&](const std::uint8_t* op, std::size_t length, std::size_t) {
        IfrStore store;
        // The fixed fields take 22 bytes, so 23 is the shortest opcode with room for a name byte;
        // the variable store below has 26 fixed bytes and needs 27.
        if (op[0] == EFI_IFR_VARSTORE_OP && length >= 23) {
            std::memcpy(&store.guid, op + 2, sizeof(EFI_GUID));
            store.id = Read16(op + 18);
            store.size = Read16(op + 20);
            store.name = AsciiName(op + 22, length - 22);
            stores.push_back(store);
        } else if (op[0] == EFI_IFR_VARSTORE_EFI_OP && length >= 27) {
            store.id = Read16(op + 2);
            std::memcpy(&store.guid, op + 4, sizeof(EFI_GUID));
            store.size = Read16(op + 24);
            store.name = AsciiName(op + 26, length - 26);
            store.variable = true;
            std::memcpy(&store.attributes, op + 20, sizeof(store.attributes));
            stores.push_back(store);
        }
        return true;
    });
    return stores;
}

std::optional<StoreDefaults> DefaultsOf(const std::vector<std::uint8_t>& forms, const EFI_GUID& guid,
                                        const std::u16string& name) {
    std::optional<std::uint16_t> store_id;
    for (const auto& store : BufferStoresOf(forms)) {
        // Guid and name must both match, the name case-sensitively; if two stores match, the first
        // one declared is used.
        if (std::memcmp(&store.guid, &guid, sizeof(EFI_GUID)) == 0 && store.name == name) {
            store_id = store.id;
            break;
        }
    }
    if (!store_id) {
        return std::nullopt;
    }
    StoreDefaults defaults;
    // The question whose scope the walk is in, if it belongs to the store.
    struct Question {
        std::size_t depth;
        std::uint16_t offset;
        std::uint16_t width;
    };
    std::optional<Question> question;
    bool bit_field = false;
    // Needs question to be set. The first value for a default id and offset wins: after an option
    // flagged as default with value 2, a default opcode with id 0 and value 5 changes nothing. The
    // width is that of the question, not that of the opcode's value type.
    auto record = [&](std::uint16_t id, std::uint64_t value) {
        defaults[id].try_emplace(question->offset, DefaultValue{question->width, value});
    };
    const bool well_formed =
        WalkOpCodes(forms, [&](const std::uint8_t* op, std::size_t length, std::size_t depth) {
            // A question at depth 2 has its options and its END visited at depth 3, so the first
            // opcode back at depth 2 ends it. Without this, later defaults would be filed under
            // the wrong offset.
            if (question && depth <= question->depth) {
                question.reset();
            }
            switch (op[0]) {
            case EFI_IFR_GUID_OP:
                // A bit-field store marker: the next question counts bits; its defaults are not kept here.
                bit_field = bit_field || (length >= 18 && std::memcmp(op + 2,
                                                                      "\x8b\xd6\xdd\x82\x63\x91\x87\x41"
                                                                      "\x9b\x27\x20\xa8\xfd\x60\xa7\x1d",
                                                                      16) == 0);
                break;
            case EFI_IFR_ONE_OF_OP:
            case EFI_IFR_CHECKBOX_OP:
            case EFI_IFR_NUMERIC_OP: {
                // Questions of other stores leave question empty, which makes the option and
                // default cases below skip what is nested in them.
                if (length < 14 || bit_field || Read16(op + 8) != *store_id) {
                    break;
                }
                const std::uint8_t flags = op[13];
                // The size bits are a power of two: 0 to 3 give 1, 2, 4 or 8 bytes. A check box
                // takes one byte whatever its flags.
                const auto width = static_cast<std::uint16_t>(
                    op[0] == EFI_IFR_CHECKBOX_OP ? 1 : 1u << (flags & EFI_IFR_NUMERIC_SIZE));
                question = Question{depth, Read16(op + 10), width};
                if (op[0] == EFI_IFR_CHECKBOX_OP) {
                    if ((flags & kCheckBoxDefault) != 0) {
                        record(kStandardDefault, 1);
                    }
                    if ((flags & kCheckBoxDefaultMfg) != 0) {
                        record(kManufacturingDefault, 1);
                    }
                }
                if ((op[1] & 0x80) == 0) {
                    question.reset();
                }
                break;
            }
            case EFI_IFR_ONE_OF_OPTION_OP:
                if (question && length >= 6) {
                    const auto width = NumericWidthOfType(op[5]);
                    if (width && length >= 6 + *width) {
                        // Starts at zero because the copy fills just the bytes of the value type
                        // and the rest must stay clear.
                        std::uint64_t value = 0;
                        std::memcpy(&value, op + 6, *width);
                        if ((op[4] & kOptionDefault) != 0) {
                            record(kStandardDefault, value);
                        }
                        if ((op[4] & kOptionDefaultMfg) != 0) {
                            record(kManufacturingDefault, value);
                        }
                    }
                }
                break;
            case EFI_IFR_DEFAULT_OP:
                if (question && length >= 5) {
                    const auto width = NumericWidthOfType(op[4]);
                    if (width && length >= 5 + *width) {
                        std::uint64_t value = 0;
                        std::memcpy(&value, op + 5, *width);
                        record(Read16(op + 2), value);
                    }
                }
                break;
            case EFI_IFR_END_OP:
                // The marker holds until the next END, so questions after that are recorded again.
                bit_field = false;
                break;
            default:
                break;
            }
            return true;
        });
    if (!well_formed) {
        return std::nullopt;
    }
    return defaults;
}

} // namespace simvm::hii
