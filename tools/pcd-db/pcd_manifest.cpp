/*
 * Reads the line-based manifest text into a PcdManifest, going through it once from top to bottom.
 * Each line is stripped of its comment, split into words and dispatched on its first word. A small
 * context value remembers whether a sku or default-stores statement is open for the lines that
 * belong to it. Spaces and settings must be defined before other statements name them, and the
 * image builder depends on those lookups having succeeded. Errors are thrown as PcdManifestError
 * with the file and line.
 */
#include "pcd_manifest.h"

#include "guid_text.h"

#include <fstream>
#include <set>
#include <sstream>

namespace pcddb {

namespace {

using simvm::pei::ParseGuid;

// Words of a line; a quoted word ("..." or L"...") keeps its spaces.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : line) {
        // The quote toggles the state and also stays in the word, because ValueBytes uses it to
        // recognise text. So default="a b" comes out as one word, quotes included.
        if (c == '"') {
            quoted = !quoted;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            // Runs of blanks produce no empty words, so a blank line gives an empty list.
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
            continue;
        }
        word += c;
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

class Parser {
public:
    // file_ is initialised before the body runs and the parameter has been moved from, so the
    // manifest takes its name from the member.
    Parser(std::string file) : file_(std::move(file)) { manifest_.file_name = file_; }

    PcdManifest Run(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        while (std::getline(in, raw)) {
            // Counted before the line is handled, so that Fail reports the current line, starting
            // at 1.
            ++line_;
            // The file is opened in binary mode, so lines with Windows endings still carry their
            // carriage return here.
            if (!raw.empty() && raw.back() == '\r') {
                raw.pop_back();
            }
            const std::size_t hash = raw.find('#');
            // A # opens a comment only at the start of the line or after a blank.
            if (hash != std::string::npos && (hash == 0 || raw[hash - 1] == ' ' || raw[hash - 1] == '\t')) {
                raw.erase(hash);
            }
            const std::vector<std::string> words = Words(raw);
            if (!words.empty()) {
                Statement(words);
            }
        }
        // Runs after the last line, when all pinned numbers are known.
        Check();
        return std::move(manifest_);
    }

private:
    [[noreturn]] void Fail(const std::string& message) const {
        throw PcdManifestError(file_, line_, message);
    }

    // Base 0 lets the prefix choose the base: 0x10 is 16, 010 is octal 8 and 10 is ten. The caller
    // checks the range where it matters.
    std::uint64_t Number(const std::string& text) const {
        std::size_t used = 0;
        std::uint64_t value = 0;
        try {
            value = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            Fail("'" + text + "' is not a number");
        }
        // stoull stops at the first character it can't use, so 12x would otherwise pass as 12.
        if (used != text.size()) {
            Fail("'" + text + "' is not a number");
        }
        return value;
    }

    GUID Guid(const std::string& text) const {
        const auto guid = ParseGuid(text);
        if (!guid) {
            Fail("'" + text + "' is not a GUID");
        }
        return *guid;
    }

    // Takes two digits per byte, in text order: 0aFF gives 0A and FF. An empty string gives no
    // bytes.
    std::vector<std::uint8_t> Hex(const std::string& text) const {
        if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            Fail("'" + text + "' is not a run of hexadecimal bytes");
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t at = 0; at < text.size(); at += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
        }
        return bytes;
    }

    // Reads the words from index from on as KEY=VALUE pairs or bare flags. The two sets are
    // separate, so a flag with a value and a key without one are both rejected. A repeated key
    // keeps its last value.
    std::map<std::string, std::string> Options(const std::vector<std::string>& words, std::size_t from,
                                               const std::set<std::string>& keys,
                                               const std::set<std::string>& flags) const {
        std::map<std::string, std::string> options;
        for (std::size_t i = from; i < words.size(); ++i) {
            const std::size_t equal = words[i].find('=');
            // The split is at the first equals sign, so a value may contain more of them. Without
            // one, substr takes the whole word.
            const std::string key = words[i].substr(0, equal);
            if (equal == std::string::npos ? !flags.count(key) : !keys.count(key)) {
                Fail("unknown option '" + key + "' of " + words[0]);
            }
            // A flag is stored with an empty value; callers test for its presence with count.
            options[key] = equal == std::string::npos ? "" : words[i].substr(equal + 1);
        }
        return options;
    }

    // Handles one non-empty line. The context decides whether delta, variable, info and block are
    // accepted, and a space or token statement closes whatever was open.
    void Statement(const std::vector<std::string>& w) {
        const std::string& keyword = w[0];
        if (keyword == "names") {
            if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
                Fail("names is on or off");
            }
            manifest_.names = w[1] == "on";
        } else if (keyword == "space") {
            if (w.size() != 3) {
                Fail("space needs a name and a GUID");
            }
            for (const TokenSpace& space : manifest_.spaces) {
                if (space.name == w[1]) {
                    Fail("space '" + w[1] + "' is defined twice");
                }
            }
            manifest_.spaces.push_back({w[1], Guid(w[2])});
            context_ = Context::None;
        } else if (keyword == "token") {
            Token(w);
            context_ = Context::None;
        } else if (keyword == "sku") {
            if (w.size() != 2) {
                Fail("sku needs an identifier");
            }
            SkuPlan sku;
            // Kept because the image builder checks the deltas later and reports its errors at
            // this line.
            sku.line = line_;
            sku.id = Number(w[1]);
            if (sku.id == 0) {
                Fail("SKU 0 is the default SKU: it has no deltas");
            }
            manifest_.skus.push_back(sku);
            context_ = Context::Sku;
        } else if (keyword == "delta") {
            if (context_ != Context::Sku || w.size() != 3) {
                Fail("delta SPACE.NAME VALUE follows a sku statement");
            }
            // The setting's type decides how the value text is encoded, so it must be defined
            // above this line. The delta is stored under the full name and resolved again once the
            // settings are numbered.
            const TokenPlan& token = Find(w[1]);
            manifest_.skus.back().deltas.emplace_back(w[1], ValueBytes(token.type, w[2], file_, line_));
        } else if (keyword == "default-stores") {
            if (w.size() != 2 || manifest_.default_stores) {
                Fail("one default-stores statement, naming its pointer setting");
            }
            DefaultStorePlan plan;
            plan.line = line_;
            plan.token = w[1];
            // Find also proves that the setting exists, which the builder relies on when it
            // replaces that setting's value with the finished buffer.
            if (Find(w[1]).type != DatumType::Pointer) {
                Fail("the default-store buffer is a pointer setting");
            }
            manifest_.default_stores = plan;
            context_ = Context::DefaultStores;
        } else if (context_ == Context::DefaultStores && keyword == "variable") {
            if (w.size() < 3) {
                Fail("variable needs a name and a GUID");
            }
            const auto o = Options(w, 3, {"attributes", "data"}, {});
            DefaultStoreVariable variable;
            variable.line = line_;
            // Each char is widened to one 16-bit character; no text decoding takes place.
            variable.name.assign(w[1].begin(), w[1].end());
            variable.guid = Guid(w[2]);
            if (o.count("attributes")) {
                variable.attributes = static_cast<std::uint32_t>(Number(o.at("attributes")));
            }
            if (o.count("data")) {
                variable.data = Hex(o.at("data"));
            }
            manifest_.default_stores->variables.push_back(variable);
        } else if (context_ == Context::DefaultStores && keyword == "info") {
            if (w.size() != 3) {
                Fail("info needs a SKU and a default store");
            }
            manifest_.default_stores->first_infos.emplace_back(Number(w[1]),
                                                               static_cast<std::uint16_t>(Number(w[2])));
        } else if (context_ == Context::DefaultStores && keyword == "block") {
            if (w.size() < 2) {
                Fail("block needs SKU:STORE pairs");
            }
            DefaultStoreBlock block;
            // For example, block 0:1,2:1 0x40=0x5A applies to store 1 of SKUs 0 and 2 and sets the
            // byte at offset 0x40 to 0x5A.
            std::stringstream pairs(w[1]);
            for (std::string pair; std::getline(pairs, pair, ',');) {
                const std::size_t colon = pair.find(':');
                if (colon == std::string::npos) {
                    Fail("'" + pair + "' is not SKU:STORE");
                }
                block.infos.emplace_back(Number(pair.substr(0, colon)),
                                         static_cast<std::uint16_t>(Number(pair.substr(colon + 1))));
            }
            for (std::size_t i = 2; i < w.size(); ++i) {
                const std::size_t equal = w[i].find('=');
                if (equal == std::string::npos) {
                    Fail("'" + w[i] + "' is not OFFSET=BYTE");
                }
                const std::uint64_t offset = Number(w[i].substr(0, equal));
                const std::uint64_t byte = Number(w[i].substr(equal + 1));
                // Offset and byte share one 32-bit word in the image, 24 bits for the first and 8
                // for the second.
                if (offset > 0xFFFFFF || byte > 0xFF) {
                    Fail("'" + w[i] + "': offsets have 24 bits, values 8");
                }
                block.deltas.emplace_back(static_cast<std::uint32_t>(offset),
                                          static_cast<std::uint8_t>(byte));
            }
            manifest_.default_stores->blocks.push_back(block);
        } else {
            // Also reached by variable, info or block when no default-stores statement is open.
            Fail("unknown statement '" + keyword + "'");
        }
    }

    // Builds one setting from a token line and appends it only after all checks on that line have
    // passed. The checks here are what let the image builder copy values and look up spaces
    // without checking again.
    void Token(const std::vector<std::string>& w) {
        if (w.size() < 3) {
            Fail("token needs SPACE.NAME and a type");
        }
        TokenPlan token;
        token.line = line_;
        // The split is at the first dot, so A.B.C is setting B.C in space A.
        const std::size_t dot = w[1].find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == w[1].size()) {
            Fail("'" + w[1] + "' is not SPACE.NAME");
        }
        token.space = w[1].substr(0, dot);
        token.name = w[1].substr(dot + 1);
        bool known = false;
        for (const TokenSpace& space : manifest_.spaces) {
            known = known || space.name == token.space;
        }
        // The builder takes the space's GUID for the Ex map by this name.
        if (!known) {
            Fail("no token space '" + token.space + "' (define it with space NAME GUID first)");
        }
        // Names must be unique, since deltas and the default-stores statement find a setting by
        // its full name.
        for (const TokenPlan& other : manifest_.tokens) {
            if (other.space == token.space && other.name == token.name) {
                Fail("setting '" + w[1] + "' is defined twice");
            }
        }
        static const std::map<std::string, DatumType> types = {
            {"uint8", DatumType::Uint8},   {"uint16", DatumType::Uint16}, {"uint32", DatumType::Uint32},
            {"uint64", DatumType::Uint64}, {"bool", DatumType::Bool},     {"ptr", DatumType::Pointer}};
        const auto type = types.find(w[2]);
        if (type == types.end()) {
            Fail("'" + w[2] + "' is not a type (uint8 uint16 uint32 uint64 bool ptr)");
        }
        token.type = type->second;
        const auto o = Options(w, 3, {"number", "ex", "default", "max", "vpd", "hii", "hii-attributes"},
                               {"string", "read-only", "hii-string"});
        if (o.count("number")) {
            const std::uint64_t number = Number(o.at("number"));
            // Zero is excluded because the builder uses the number minus one as a slot index, and
            // the image stores numbers in 16 bits.
            if (number == 0 || number > 0xFFFF) {
                Fail("a local token number is 1 to 65535");
            }
            token.number = static_cast<std::uint16_t>(number);
        }
        if (o.count("ex")) {
            token.ex = static_cast<std::uint32_t>(Number(o.at("ex")));
        }
        // Ex settings are numbered after the plain ones, so their local number depends on how many
        // slots those take.
        if (token.number && token.ex) {
            Fail("only plain settings take a pinned number");
        }
        if (o.count("default")) {
            token.value = ValueBytes(token.type, o.at("default"), file_, line_);
        }
        if (token.type == DatumType::Pointer) {
            token.max_size =
                static_cast<std::uint16_t>(o.count("max") ? Number(o.at("max")) : token.value.size());
            // The image reserves max_size bytes for a pointer and then copies the whole default,
            // so a longer default would run into the next record.
            if (token.value.size() > token.max_size) {
                Fail("the default is longer than max");
            }
        } else if (o.count("max")) {
            Fail("max is for pointer settings");
        } else if (token.value.empty()) {
            // A fixed-size setting always ends up with a full-width value. In plain data storage,
            // zeros like these take no room in the image.
            token.value.assign(DatumSize(token.type), 0);
        }
        if (o.count("string")) {
            if (token.type != DatumType::Pointer) {
                Fail("a string setting is a pointer setting");
            }
            token.storage = Storage::String;
        }
        if (o.count("vpd")) {
            // The storage options are tested in the order string, vpd, hii, and each test that
            // matches replaces the storage chosen before it.
            token.storage = Storage::Vpd;
            token.vpd_offset = static_cast<std::uint32_t>(Number(o.at("vpd")));
        }
        if (o.count("hii")) {
            std::vector<std::string> parts;
            std::stringstream in(o.at("hii"));
            // Three parts are expected: variable name, GUID and offset. hii=Setup:GUID:4 means the
            // value lives at byte 4 of the variable Setup.
            for (std::string part; std::getline(in, part, ':');) {
                parts.push_back(part);
            }
            if (parts.size() != 3) {
                Fail("hii=VARIABLE:GUID:OFFSET");
            }
            // The flags hii-string and read-only and the option hii-attributes are looked at only
            // inside this branch, so they take effect only together with hii.
            token.storage = o.count("hii-string") ? Storage::HiiString : Storage::Hii;
            token.variable.assign(parts[0].begin(), parts[0].end());
            token.variable_guid = Guid(parts[1]);
            token.variable_offset = static_cast<std::uint16_t>(Number(parts[2]));
            if (o.count("hii-attributes")) {
                token.variable_attributes = static_cast<std::uint32_t>(Number(o.at("hii-attributes")));
            }
            token.read_only = o.count("read-only") != 0;
        }
        manifest_.tokens.push_back(std::move(token));
    }

    // The reference points into the tokens vector, so it is good only until the next setting is
    // added. No return is needed at the end because Fail doesn't return.
    const TokenPlan& Find(const std::string& full) const {
        for (const TokenPlan& token : manifest_.tokens) {
            if (token.space + "." + token.name == full) {
                return token;
            }
        }
        Fail("no setting '" + full + "'");
    }

    void Check() {
        std::set<std::uint16_t> numbers;
        for (const TokenPlan& token : manifest_.tokens) {
            if (token.number && !numbers.insert(*token.number).second) {
                // Moves the line back to the setting's own statement so that the error points
                // there and not at the end of the file.
                line_ = token.line;
                Fail("local token number " + std::to_string(*token.number) + " is pinned twice");
            }
        }
    }

    // Names the statement that the following lines may add to. sku and default-stores each set
    // their own value and so replace the other.
    enum class Context { None, Sku, DefaultStores };
    std::string file_;
    int line_ = 0;
    Context context_ = Context::None;
    PcdManifest manifest_;
};

} // namespace

// Gives the width of a fixed-size value in bytes. Pointers return 0 because their size is per
// setting, and the image builder puts the same 0 into the size bits of the token word.
std::uint32_t DatumSize(DatumType type) {
    switch (type) {
    case DatumType::Uint8:
    case DatumType::Bool:
        return 1;
    case DatumType::Uint16:
        return 2;
    case DatumType::Uint32:
        return 4;
    case DatumType::Uint64:
        return 8;
    case DatumType::Pointer:
        return 0;
    }
    return 0;
}

// Encodes a value as it will lie in the image, for defaults and deltas alike. Pointers take a
// prefixed or quoted form, the other types a number that must fit the width. The length against
// max isn't checked here, as only the setting knows it.
std::vector<std::uint8_t> ValueBytes(DatumType type, const std::string& text, const std::string& file,
                                     int line) {
    // Never returns; the declared result type only lets callers write return fail(...) in a
    // function that returns bytes.
    auto fail = [&](const std::string& message) -> std::vector<std::uint8_t> {
        throw PcdManifestError(file, line, message);
    };
    if (type == DatumType::Pointer) {
        std::vector<std::uint8_t> bytes;
        // The prefix alone is accepted and gives an empty value.
        if (text.rfind("hex:", 0) == 0) {
            const std::string hex = text.substr(4);
            if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return fail("'" + text + "' is not hex:BYTES");
            }
            for (std::size_t at = 0; at < hex.size(); at += 2) {
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
            }
        } else if (text.rfind("L\"", 0) == 0 && text.size() >= 3 && text.back() == '"') {
            // The minimum length of 3 ensures that the opening and closing quotes are two
            // different characters. L"ab" becomes 61 00 62 00 00 00, the last two being the
            // terminator.
            for (char c : text.substr(2, text.size() - 3)) {
                bytes.push_back(static_cast<std::uint8_t>(c));
                bytes.push_back(0);
            }
            bytes.push_back(0);
            bytes.push_back(0);
        } else if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            // The quotes are dropped and a terminator is added: "ab" becomes 61 62 00, and "" a
            // single zero byte.
            bytes.assign(text.begin() + 1, text.end() - 1);
            bytes.push_back(0);
        } else if (text.rfind("guid:", 0) == 0) {
            const auto guid = simvm::pei::ParseGuid(text.substr(5));
            if (!guid) {
                return fail("'" + text + "' is not guid:GUID");
            }
            // The GUID is copied as the structure lies in memory, not in the order of its text
            // form.
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&*guid);
            bytes.assign(raw, raw + sizeof(GUID));
        } else {
            return fail("a pointer value is hex:BYTES, \"ASCII\", L\"UCS-2\" or guid:GUID, not '" + text +
                        "'");
        }
        return bytes;
    }
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        return fail("'" + text + "' is not a number");
    }
    if (used != text.size()) {
        return fail("'" + text + "' is not a number");
    }
    // Uint8 and Bool fall through to one byte.
    const std::size_t size = type == DatumType::Uint16   ? 2
                             : type == DatumType::Uint32 ? 4
                             : type == DatumType::Uint64 ? 8
                                                         : 1;
    // The size test comes first because shifting a 64-bit value by 64 is undefined. For a uint8,
    // 300 >> 8 is 1, so 300 is refused.
    if (size < 8 && value >> (8 * size) != 0) {
        return fail("'" + text + "' does not fit " + std::to_string(size * 8) + " bits");
    }
    if (type == DatumType::Bool && value > 1) {
        return fail("a bool is 0 or 1");
    }
    std::vector<std::uint8_t> bytes(size);
    // Low byte first: 0x12345678 as a uint32 becomes 78 56 34 12.
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Each call uses a new parser, so no line count or open statement carries over between manifests.
PcdManifest ParsePcdManifest(const std::string& text, const std::string& file_name) {
    return Parser(file_name).Run(text);
}

PcdManifest ParsePcdManifestFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on each platform; the parser removes the carriage
    // returns itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PcdManifestError(path.string(), 0, "cannot read the manifest");
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParsePcdManifest(text.str(), path.string());
}

} // namespace pcddb
