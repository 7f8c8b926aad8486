/*
 * Answers configuration requests by splitting the text into sections, finding the driver whose
 * device path each header names, and calling that driver's config access protocol. When a driver
 * answers EFI_NOT_FOUND, the section is served from the variable behind one of its form stores,
 * with BlockToConfig and ConfigToBlock translating between bytes and text. Extracted sections get
 * the forms' defaults appended as ALTCFG sections, which routing skips. Progress pointers point
 * into the caller's own string and reach its terminator on success. Result strings are pool memory
 * that the caller frees.
 */
#include "hii/config_routing.h"

#include "hii/config_text.h"
#include "hii/ifr_defaults.h"

#include "dxe/device_path_size.h"
#include "dxe/dxe_core.h"

#include "Protocol/HiiConfigAccess.h"

#include <cstring>
#include <limits>

namespace simvm::hii {

// Callers hold only the protocol pointer, so the object is found through the table around it. The
// cast relies on the protocol being at the very start of Table.
ConfigRouting& RoutingOf(const EFI_HII_CONFIG_ROUTING_PROTOCOL* protocol) {
    return *reinterpret_cast<const ConfigRouting::Table*>(protocol)->self;
}

namespace {

// The two views point into the parsed text, so an element must not outlive that text. They keep
// the spelling of the numbers, which BlockToConfig repeats in its answer.
struct BlockElement {
    std::size_t at = 0; // index of the element's "&" in the parsed text
    std::uint64_t offset = 0;
    std::uint64_t width = 0;
    std::u16string_view offset_text;
    std::u16string_view width_text;
    std::vector<std::uint8_t> value;
};

// The "&OFFSET=o&WIDTH=w" elements (each followed by "&VALUE=v" when with_value) of a body; error_at gives
// the element that is malformed.
std::optional<std::vector<BlockElement>> ParseBlockElements(std::u16string_view body, bool with_value,
                                                            std::size_t* error_at) {
    // An empty body gives an empty list, not an error. The error index is set at the start of each
    // round, so a fault anywhere in an element is reported at that element's "&".
    std::vector<BlockElement> elements;
    std::size_t at = 0;
    while (at < body.size()) {
        BlockElement element;
        element.at = at;
        *error_at = at;
        if (!body.substr(at).starts_with(u"&OFFSET=")) {
            return std::nullopt;
        }
        // Steps over the eight characters of "&OFFSET=". In "&OFFSET=10&WIDTH=2" the offset's
        // digits start at 8, the "&WIDTH=" at 10 and the width's digits at 17.
        at += 8;
        element.offset_text = ElementValue(body, at);
        at += element.offset_text.size();
        if (!body.substr(at).starts_with(u"&WIDTH=")) {
            return std::nullopt;
        }
        at += 7;
        element.width_text = ElementValue(body, at);
        at += element.width_text.size();
        auto offset = ParseHexNumber(element.offset_text);
        auto width = ParseHexNumber(element.width_text);
        // A width of zero counts as malformed, so later code can rely on each element covering at
        // least one byte.
        if (!offset || !width || *width == 0) {
            return std::nullopt;
        }
        element.offset = *offset;
        element.width = *width;
        // Without with_value a "&VALUE=" is left for the next round, which rejects it because it
        // is not "&OFFSET=".
        if (with_value) {
            if (!body.substr(at).starts_with(u"&VALUE=")) {
                return std::nullopt;
            }
            at += 7;
            const std::u16string_view digits = ElementValue(body, at);
            at += digits.size();
            auto value = ParseHexValue(digits);
            if (!value) {
                return std::nullopt;
            }
            element.value = std::move(*value);
        }
        elements.push_back(std::move(element));
    }
    return elements;
}

// The body of a request or response: after its header when it has one. A body may start with "OFFSET="
// without the '&' (the form browser hands out results that way); it is read as if the '&' were there.
struct Body {
    std::u16string text; // starts with '&' or is empty
    std::size_t origin;  // index in the caller's string of text[shift]
    // For a caller's "OFFSET=0&WIDTH=2" the origin is 0 and the shift 1, so index 9 in text is
    // index 8 for the caller. The added '&' itself maps to the origin.
    std::size_t shift;   // 1 when an '&' was put in front

    // The index in the caller's string of text[index].
    std::size_t CallerIndex(std::size_t index) const { return origin + (index >= shift ? index - shift : 0); }
};

// Text that does not start with "GUID=" is all body; a header that does not parse gives nothing.
// The Body owns a copy of its text, so elements parsed from it are usable only while the Body
// lives.
std::optional<Body> BodyOf(std::u16string_view text) {
    std::size_t origin = 0;
    if (text.starts_with(u"GUID=")) {
        auto header = ParseConfigHeader(text);
        if (!header) {
            return std::nullopt;
        }
        origin = header->length;
    }
    std::u16string_view rest = text.substr(origin);
    if (rest.starts_with(u"OFFSET=")) {
        return Body{u"&" + std::u16string(rest), origin, 1};
    }
    return Body{std::u16string(rest), origin, 0};
}

// A null driver, which DriverOfPath gives for a path it cannot resolve, ends in nullptr too, so
// callers need one test for both cases.
EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessOf(dxe::DxeCore& core, EFI_HANDLE driver) {
    void* interface = nullptr;
    if (driver == nullptr ||
        core.HandleProtocol(driver, gEfiHiiConfigAccessProtocolGuid, &interface) != EFI_SUCCESS) {
        return nullptr;
    }
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(interface);
}

// The protocol's progress type is not const, hence the cast; the methods here only hand the
// pointer out and do not write through it.
EFI_STRING ProgressAt(const CHAR16* text, std::size_t index) {
    return const_cast<EFI_STRING>(text) + index;
}

} // namespace

// The copy includes the terminator, so even an empty text takes two bytes. The receiver owns the
// buffer; nullptr means that the allocation failed.
EFI_STRING PoolString(const std::u16string& text) {
    void* buffer = nullptr;
    const std::size_t bytes = (text.size() + 1) * sizeof(CHAR16);
    if (dxe::DxeCore::Current().AllocatePool(EfiBootServicesData, bytes, &buffer) != EFI_SUCCESS) {
        return nullptr;
    }
    std::memcpy(buffer, text.c_str(), bytes);
    return static_cast<EFI_STRING>(buffer);
}

ConfigRouting::ConfigRouting(dxe::DxeCore& core, HiiDatabase& database) : core_(core), database_(database) {
    // The protocol's entries are plain function pointers, so the lambdas below can capture nothing
    // and reach the object through this field. Moving the object would leave it pointing at the
    // old place.
    table_.self = this;
    auto& p = table_.protocol;
    p.ExtractConfig = [](const EFI_HII_CONFIG_ROUTING_PROTOCOL* t, const EFI_STRING r, EFI_STRING* pr,
                         EFI_STRING* res) EFIAPI { return RoutingOf(t).ExtractConfig(r, pr, res); };
    p.ExportConfig = [](const EFI_HII_CONFIG_ROUTING_PROTOCOL* t, EFI_STRING* res)
                         EFIAPI { return RoutingOf(t).ExportConfig(res); };
    p.RouteConfig = [](const EFI_HII_CONFIG_ROUTING_PROTOCOL* t, const EFI_STRING c, EFI_STRING* pr)
                        EFIAPI { return RoutingOf(t).RouteConfig(c, pr); };
    p.BlockToConfig = [](const EFI_HII_CONFIG_ROUTING_PROTOCOL* t, const EFI_STRING r, const UINT8* b,
                         const UINTN s, EFI_STRING* c, EFI_STRING* pr)
                          EFIAPI { return RoutingOf(t).BlockToConfig(r, b, s, c, pr); };
    p.ConfigToBlock = [](const EFI_HII_CONFIG_ROUTING_PROTOCOL* t, const EFI_STRING r, UINT8* b, UINTN* s,
                         EFI_STRING* pr) EFIAPI { return RoutingOf(t).ConfigToBlock(r, b, s, pr); };
    p.GetAltConfig = [](const EFI_HII_CONFIG_ROUTING_PROTOCOL* t, const EFI_STRING r, const EFI_GUID* g,
                        const EFI_STRING n, const EFI_DEVICE_PATH_PROTOCOL* d, const UINT16* a,
                        EFI_STRING* out) EFIAPI { return RoutingOf(t).GetAltConfig(r, g, n, d, a, out); };
}

EFI_HANDLE ConfigRouting::DriverOfPath(const std::vector<std::uint8_t>& path) {
    // The path was decoded from request text, so its nodes are measured against the vector's end
    // before the boot service walks them.
    const auto size = dxe::BoundedDevicePathSize(path.data(), path.size());
    if (!size) {
        return nullptr;
    }
    std::vector<std::uint8_t> copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(*size));
    EFI_GUID protocol = gEfiDevicePathProtocolGuid;
    // LocateDevicePath advances this pointer past the part it matched. It points into copy, which
    // therefore has to live until the end-node test below.
    auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data());
    EFI_HANDLE driver = nullptr;
    if (core_.BootServices()->LocateDevicePath(&protocol, &remaining, &driver) != EFI_SUCCESS) {
        return nullptr;
    }
    // The header names the driver's own path, not a device below it.
    return remaining->Type == END_DEVICE_PATH_TYPE ? driver : nullptr;
}

// Gives one "&<header>&ALTCFG=<id>" section per default id that has a wanted value, followed by
// its OFFSET, WIDTH and VALUE elements. The leading '&' lets callers append the result straight to
// a response; with no defaults it is empty.
std::u16string ConfigRouting::DefaultsText(EFI_HANDLE driver, const std::u16string& header_text,
                                           const EFI_GUID& guid, const std::u16string& name,
                                           std::u16string_view request_body) {
    std::size_t ignored = 0;
    const auto requested = ParseBlockElements(request_body, false, &ignored);
    auto wanted = [&](std::uint16_t offset, std::uint16_t width) {
        // A request that names no blocks, or whose body does not parse, filters nothing, so all
        // defaults are given.
        if (!requested || requested->empty()) {
            return true;
        }
        for (const auto& block : *requested) {
            // The value must lie wholly inside one block. A request for offset 4 and width 4 takes
            // in a two-byte value at 6, which ends at 8, but not one at 7, which ends at 9.
            if (offset >= block.offset && offset + std::uint64_t{width} <= block.offset + block.width) {
                return true;
            }
        }
        return false;
    };
    std::u16string out;
    for (EFI_HII_HANDLE handle : database_.Handles()) {
        if (database_.Find(handle)->driver != driver) {
            continue;
        }
        for (const auto& forms : database_.FormsPackages(handle)) {
            const auto defaults = DefaultsOf(forms, guid, name);
            if (!defaults) {
                continue;
            }
            for (const auto& [id, values] : *defaults) {
                std::u16string section = u"&" + header_text + u"&ALTCFG=" + FormatHexNumber(id, 4);
                bool any = false;
                for (const auto& [offset, value] : values) {
                    if (!wanted(offset, value.width)) {
                        continue;
                    }
                    any = true;
                    // The value's first width bytes are taken as they lie in memory, which gives
                    // the low bytes on a little-endian host: 1 with width 2 is read as 01 00.
                    section +=
                        u"&OFFSET=" + FormatHexNumber(offset, 4) + u"&WIDTH=" +
                        FormatHexNumber(value.width, 4) + u"&VALUE=" +
                        FormatHexValue(reinterpret_cast<const std::uint8_t*>(&value.value), value.width);
                }
                // An id with no wanted value would leave a bare header, so its section is dropped.
                if (any) {
                    out += section;
                }
            }
        }
    }
    return out;
}

std::optional<IfrStore> ConfigRouting::VariableStoreOf(EFI_HANDLE driver, const EFI_GUID& guid,
                                                       const std::u16string& name) {
    for (EFI_HII_HANDLE handle : database_.Handles()) {
        if (database_.Find(handle)->driver != driver) {
            continue;
        }
        for (const auto& forms : database_.FormsPackages(handle)) {
            for (const auto& store : BufferStoresOf(forms)) {
                // The store has to be backed by a variable, and both name and GUID must match, as
                // either alone may be shared by several stores. The first match in handle order
                // wins.
                if (store.variable && store.name == name &&
                    std::memcmp(&store.guid, &guid, sizeof(guid)) == 0) {
                    return store;
                }
            }
        }
    }
    return std::nullopt;
}

// The variable's bytes, cut or zero-padded to the store's size; empty when there is no such variable.
std::vector<std::uint8_t> ConfigRouting::VariableStoreBytes(const IfrStore& store) {
    const auto* variable = core_.Variables().Find(store.name.c_str(), store.guid);
    if (variable == nullptr) {
        return {};
    }
    std::vector<std::uint8_t> bytes = variable->data;
    bytes.resize(store.size, 0);
    return bytes;
}

// The fallback of ExtractSection. The first header_length characters of section are its header and
// the rest is the request body, which also decides the defaults that are appended.
EFI_STATUS ConfigRouting::ExtractVariableStore(EFI_HANDLE driver, const IfrStore& store,
                                               const std::u16string& section, std::size_t header_length,
                                               std::u16string* out) {
    std::vector<std::uint8_t> bytes = VariableStoreBytes(store);
    if (bytes.empty()) {
        return EFI_NOT_FOUND;
    }
    // A request of the header alone asks for the whole store.
    std::u16string request = section;
    if (section.size() == header_length) {
        request += u"&OFFSET=0&WIDTH=" + FormatHexNumber(store.size, 4);
    }
    EFI_STRING config = nullptr;
    EFI_STRING progress = nullptr;
    // The progress pointer refers to the local request string, so it is not passed on;
    // ExtractConfig reports the start of the section instead.
    const EFI_STATUS status = BlockToConfig(request.c_str(), bytes.data(), bytes.size(), &config, &progress);
    if (status != EFI_SUCCESS) {
        return status;
    }
    *out = std::u16string(config);
    core_.FreePool(config);
    *out += DefaultsText(driver, section.substr(0, header_length), store.guid, store.name,
                         std::u16string_view(section).substr(header_length));
    return EFI_SUCCESS;
}

// Reads, changes and writes back: starting from the variable's present bytes keeps the settings
// that the section does not name.
EFI_STATUS ConfigRouting::RouteVariableStore(const IfrStore& store, const CHAR16* section) {
    std::vector<std::uint8_t> bytes = VariableStoreBytes(store);
    // A missing variable gives an empty vector, which becomes all zeros here, so the variable is
    // created at the store's full size.
    bytes.resize(store.size, 0);
    UINTN size = bytes.size();
    EFI_STRING progress = nullptr;
    const EFI_STATUS status = ConfigToBlock(section, bytes.data(), &size, &progress);
    if (status != EFI_SUCCESS) {
        return status;
    }
    // The length comes from bytes and not from size, because ConfigToBlock has changed size to the
    // end of the furthest element. With that, a change to the first field alone would cut the
    // variable short.
    return core_.Variables().Set(store.name.c_str(), &store.guid, store.attributes, bytes.size(),
                                 bytes.data());
}

// Serves one section, and writes to out only when it succeeds.
EFI_STATUS ConfigRouting::ExtractSection(const std::u16string& section, std::u16string* out) {
    auto header = ParseConfigHeader(section);
    if (!header) {
        return EFI_INVALID_PARAMETER;
    }
    EFI_HANDLE driver = DriverOfPath(header->path);
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = AccessOf(core_, driver);
    if (access == nullptr) {
        return EFI_NOT_FOUND;
    }
    EFI_STRING request = PoolString(section);
    if (request == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EFI_STATUS status = access->ExtractConfig(access, request, &progress, &results);
    // The driver's progress may point into this copy, so it is not used after the copy is freed.
    core_.FreePool(request);
    // When the driver's forms declare no matching variable store either, the driver's own
    // EFI_NOT_FOUND is returned by the next test.
    if (status == EFI_NOT_FOUND) {
        if (const auto store = VariableStoreOf(driver, header->guid, header->name)) {
            return ExtractVariableStore(driver, *store, section, header->length, out);
        }
    }
    if (status != EFI_SUCCESS) {
        return status;
    }
    // Success without a string is reported as a device error, as the copy below would otherwise
    // read through a null pointer.
    if (results == nullptr) {
        return EFI_DEVICE_ERROR;
    }
    *out = std::u16string(results);
    // The driver allocated this string and the protocol leaves it to the caller to free.
    core_.FreePool(results);
    *out += DefaultsText(driver, section.substr(0, header->length), header->guid, header->name,
                         std::u16string_view(section).substr(header->length));
    return EFI_SUCCESS;
}

// Gives all sections or none: one failing section ends the call with results still null and
// progress at that section's start.
EFI_STATUS ConfigRouting::ExtractConfig(const CHAR16* request, EFI_STRING* progress, EFI_STRING* results) {
    if (request == nullptr || progress == nullptr || results == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *progress = const_cast<EFI_STRING>(request);
    *results = nullptr;
    const std::u16string_view text(request);
    std::size_t error_at = 0;
    const auto sections = SplitSections(text, &error_at);
    if (!sections || sections->empty()) {
        *progress = ProgressAt(request, error_at);
        return EFI_INVALID_PARAMETER;
    }
    std::u16string out;
    for (const auto& section : *sections) {
        // An ALTCFG section belongs to a response, so a request that holds one is refused.
        if (section.alt_id) {
            *progress = ProgressAt(request, section.start);
            return EFI_INVALID_PARAMETER;
        }
        std::u16string piece;
        EFI_STATUS status =
            ExtractSection(std::u16string(text.substr(section.start, section.end - section.start)), &piece);
        if (status != EFI_SUCCESS) {
            *progress = ProgressAt(request, section.start);
            return status;
        }
        // The '&' goes between pieces and not before the first, so the joined text can itself be
        // split into sections again.
        out += (out.empty() ? u"" : u"&") + piece;
    }
    *results = PoolString(out);
    if (*results == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    *progress = ProgressAt(request, text.size());
    return EFI_SUCCESS;
}

// Asks for each buffer store in the drivers' forms by its header alone, which requests the whole
// store, and joins the answers. Nothing to export gives EFI_NOT_FOUND, not an empty string.
EFI_STATUS ConfigRouting::ExportConfig(EFI_STRING* results) {
    if (results == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *results = nullptr;
    std::u16string out;
    for (EFI_HII_HANDLE handle : database_.Handles()) {
        EFI_HANDLE driver = database_.Find(handle)->driver;
        void* path = nullptr;
        // Without a device path no header can be built, and without the access protocol
        // ExtractSection could not answer, so such handles are passed over.
        if (AccessOf(core_, driver) == nullptr ||
            core_.HandleProtocol(driver, gEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) {
            continue;
        }
        const auto size = dxe::BoundedDevicePathSize(static_cast<const std::uint8_t*>(path));
        if (!size) {
            continue;
        }
        for (const auto& forms : database_.FormsPackages(handle)) {
            for (const auto& store : BufferStoresOf(forms)) {
                std::u16string piece;
                const std::u16string header =
                    BuildConfigHeader(store.guid, store.name, static_cast<const std::uint8_t*>(path), *size);
                // A store the driver does not answer for is left out, as the other drivers' stores still
                // count.
                if (ExtractSection(header, &piece) == EFI_SUCCESS) {
                    out += (out.empty() ? u"" : u"&") + piece;
                }
            }
        }
    }
    if (out.empty()) {
        return EFI_NOT_FOUND;
    }
    *results = PoolString(out);
    return *results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Sections are stored one after another with no rollback: when a driver refuses one, those before
// it stay stored and progress points at the refused one.
EFI_STATUS ConfigRouting::RouteConfig(const CHAR16* configuration, EFI_STRING* progress) {
    if (configuration == nullptr || progress == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *progress = const_cast<EFI_STRING>(configuration);
    const std::u16string_view text(configuration);
    std::size_t error_at = 0;
    const auto sections = SplitSections(text, &error_at);
    if (!sections || sections->empty()) {
        *progress = ProgressAt(configuration, error_at);
        return EFI_INVALID_PARAMETER;
    }
    for (const auto& section : *sections) {
        if (section.alt_id) {
            continue; // defaults travel with a response but are not settings to store
        }
        EFI_HII_CONFIG_ACCESS_PROTOCOL* access = AccessOf(core_, DriverOfPath(section.header.path));
        if (access == nullptr) {
            *progress = ProgressAt(configuration, section.start);
            return EFI_NOT_FOUND;
        }
        // The section is cut out into a string of its own because a driver reads to the
        // terminator, and in the caller's text that lies after the last section.
        EFI_STRING piece =
            PoolString(std::u16string(text.substr(section.start, section.end - section.start)));
        if (piece == nullptr) {
            return EFI_OUT_OF_RESOURCES;
        }
        EFI_STRING driver_progress = nullptr;
        EFI_STATUS status = access->RouteConfig(access, piece, &driver_progress);
        if (status == EFI_NOT_FOUND) {
            if (const auto store = VariableStoreOf(DriverOfPath(section.header.path), section.header.guid,
                                                   std::u16string(section.header.name))) {
                // The fallback reads the same piece, so the piece is freed only after it. Its
                // status replaces the driver's EFI_NOT_FOUND.
                status = RouteVariableStore(*store, piece);
            }
        }
        core_.FreePool(piece);
        if (status != EFI_SUCCESS) {
            *progress = ProgressAt(configuration, section.start);
            return status;
        }
    }
    *progress = ProgressAt(configuration, text.size());
    return EFI_SUCCESS;
}

// Copies the header, then writes each requested element again with the block's bytes as its value.
// Bytes of the block that no element names do not appear.
EFI_STATUS ConfigRouting::BlockToConfig(const CHAR16* request, const UINT8* block, UINTN block_size,
                                        EFI_STRING* config, EFI_STRING* progress) {
    if (request == nullptr || progress == nullptr || config == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *progress = const_cast<EFI_STRING>(request);
    *config = nullptr;
    // Tested after the outputs are set, so a null block still leaves config null and progress at
    // the start of the request.
    if (block == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const std::u16string_view text(request);
    const auto body = BodyOf(text);
    if (!body) {
        return EFI_INVALID_PARAMETER;
    }
    std::size_t error_at = 0;
    const auto elements = ParseBlockElements(body->text, false, &error_at);
    if (!elements) {
        *progress = ProgressAt(request, body->CallerIndex(error_at));
        return EFI_INVALID_PARAMETER;
    }
    // Only the header is taken over here. The elements are written anew with their '&', so a
    // request that began with a bare "OFFSET=" is answered with "&OFFSET=".
    std::u16string out(text.substr(0, body->origin));
    // In a 16-byte block, offset 12 with width 4 passes and width 5 fails. The offset has to be
    // tested first, since it keeps the subtraction from going below zero.
    for (const auto& element : *elements) {
        // Both numbers come from the request: compare without adding them, so that no sum can wrap.
        if (element.offset >= block_size || element.width > block_size - element.offset) {
            *progress = ProgressAt(request, body->CallerIndex(element.at));
            return EFI_DEVICE_ERROR;
        }
        out += u"&OFFSET=" + std::u16string(element.offset_text) + u"&WIDTH=" +
               std::u16string(element.width_text) + u"&VALUE=" +
               FormatHexValue(block + element.offset, static_cast<std::size_t>(element.width));
    }
    *config = PoolString(out);
    if (*config == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    *progress = ProgressAt(request, text.size());
    return EFI_SUCCESS;
}

// Works in two passes, one that checks and measures and one that writes. RouteVariableStore relies
// on the bytes between elements being left as they were.
EFI_STATUS ConfigRouting::ConfigToBlock(const CHAR16* response, UINT8* block, UINTN* block_size,
                                        EFI_STRING* progress) {
    if (response == nullptr || block_size == nullptr || progress == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *progress = const_cast<EFI_STRING>(response);
    // A null block is accepted with a size of zero, which lets a caller learn the needed size from
    // the EFI_BUFFER_TOO_SMALL answer.
    if (block == nullptr && *block_size > 0) {
        return EFI_INVALID_PARAMETER;
    }
    const std::u16string_view text(response);
    const auto body = BodyOf(text);
    if (!body) {
        return EFI_INVALID_PARAMETER;
    }
    std::size_t error_at = 0;
    const auto elements = ParseBlockElements(body->text, true, &error_at);
    if (!elements) {
        *progress = ProgressAt(response, body->CallerIndex(error_at));
        return EFI_INVALID_PARAMETER;
    }
    // Check every element before the first byte is written, so that a bad one leaves the block as it was.
    std::uint64_t needed = 0;
    for (const auto& element : *elements) {
        // This makes sure that offset plus width can be represented, so the sum that goes into
        // needed cannot wrap.
        bool fits_width = element.width <= std::numeric_limits<UINTN>::max() - element.offset;
        // Starts at the smaller of width and value size, so a value that fits takes no rounds. For
        // width 1 the bytes 05 00 pass and 05 01 fail.
        for (std::size_t i = element.width < element.value.size() ? element.width : element.value.size();
             fits_width && i < element.value.size(); i++) {
            fits_width = element.value[i] == 0; // digits beyond the width may only be leading zeros
        }
        if (!fits_width) {
            *progress = ProgressAt(response, body->CallerIndex(element.at));
            return EFI_INVALID_PARAMETER;
        }
        needed = std::max(needed, element.offset + element.width);
    }
    // With elements that end at 4 and 12 and a block of 8 bytes, the caller gets 12 back as the
    // size to provide.
    if (needed > *block_size) {
        *block_size = static_cast<UINTN>(needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    // Elements are written in text order, so where two overlap the later one wins.
    for (const auto& element : *elements) {
        const std::size_t copied = element.value.size() < element.width
                                       ? element.value.size()
                                       : static_cast<std::size_t>(element.width);
        std::memcpy(block + element.offset, element.value.data(), copied);
        // A value with fewer bytes than the width is filled up with zeros: width 4 with the single
        // byte 05 writes 05 00 00 00.
        std::memset(block + element.offset + copied, 0, static_cast<std::size_t>(element.width) - copied);
    }
    *block_size = static_cast<UINTN>(needed);
    *progress = ProgressAt(response, text.size());
    return EFI_SUCCESS;
}

// Returns the first section that fits the given filters. A null guid, name or path fits any
// section, but a null alt_id fits only sections without an ALTCFG id.
EFI_STATUS ConfigRouting::GetAltConfig(const CHAR16* response, const EFI_GUID* guid, const CHAR16* name,
                                       const EFI_DEVICE_PATH_PROTOCOL* path, const UINT16* alt_id,
                                       EFI_STRING* alt_response) {
    if (response == nullptr || alt_response == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *alt_response = nullptr;
    std::optional<std::size_t> path_size;
    if (path != nullptr) {
        // The caller passes no length, so the path is measured once here for the comparisons
        // below; one that cannot be measured is refused.
        path_size = dxe::BoundedDevicePathSize(reinterpret_cast<const std::uint8_t*>(path));
        if (!path_size) {
            return EFI_INVALID_PARAMETER;
        }
    }
    const std::u16string_view text(response);
    std::size_t error_at = 0;
    const auto sections = SplitSections(text, &error_at);
    if (!sections) {
        return EFI_INVALID_PARAMETER;
    }
    for (const auto& section : *sections) {
        const ConfigHeader& header = section.header;
        // The path sizes are compared before the bytes, so memcmp does not read past the shorter
        // path. A section without an id differs from any requested alt_id and is skipped.
        if ((guid != nullptr && std::memcmp(&header.guid, guid, sizeof(EFI_GUID)) != 0) ||
            (name != nullptr && header.name != std::u16string_view(name)) ||
            (path != nullptr &&
             (header.path.size() != *path_size || std::memcmp(header.path.data(), path, *path_size) != 0)) ||
            (alt_id == nullptr ? section.alt_id.has_value() : section.alt_id != *alt_id)) {
            continue;
        }
        *alt_response = PoolString(std::u16string(text.substr(section.start, header.length)) +
                                   std::u16string(section.body));
        return *alt_response == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

} // namespace simvm::hii
