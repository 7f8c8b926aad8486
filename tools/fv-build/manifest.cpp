/*
 * Turns the text of a firmware volume manifest into a Manifest: a plan of volumes, files, sections
 * and flash images, not the built bytes. ParseManifestFile loads the text and ParseManifest has
 * Split turn it into word lists, which one Parser takes in order. The grammar depends on position:
 * a statement attaches to the latest volume, file, open section, store or write, so the parser
 * carries that state from line to line. References between volumes are checked after the last
 * statement, since an fv statement may name a volume defined further down. Faults in the text are
 * thrown as ManifestError with file and line.
 */
#include "manifest.h"

#include "guid_text.h"
#include "pe_image.h"

#include "Pi/PiFirmwareFile.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fvbuild {

namespace {

using simvm::pei::ParseGuid;

// The map is a function-local static, built on the first call, so the returned reference stays
// good for later calls. File looks the type word up here and otherwise reads it as a byte number,
// so a type without a name can still be written, such as 0xF0.
const std::map<std::string, std::uint8_t>& FileTypes() {
    static const std::map<std::string, std::uint8_t> types = {
        {"raw", EFI_FV_FILETYPE_RAW},
        {"freeform", EFI_FV_FILETYPE_FREEFORM},
        {"sec-core", EFI_FV_FILETYPE_SECURITY_CORE},
        {"pei-core", EFI_FV_FILETYPE_PEI_CORE},
        {"dxe-core", EFI_FV_FILETYPE_DXE_CORE},
        {"peim", EFI_FV_FILETYPE_PEIM},
        {"driver", EFI_FV_FILETYPE_DRIVER},
        {"combined", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
        {"application", EFI_FV_FILETYPE_APPLICATION},
        {"mm", EFI_FV_FILETYPE_MM},
        {"fv-image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
        {"pad", EFI_FV_FILETYPE_FFS_PAD},
    };
    return types;
}

// The bits add up over the life of a file: header-valid keeps the construction bit, valid adds the
// data bit, and marked and deleted each add one more bit to valid. With the PI values 1, 2 and 4
// for the first three bits, valid is 0x07. A combination without a name can be given as a byte
// number in the state option.
const std::map<std::string, std::uint8_t>& FileStates() {
    static const std::map<std::string, std::uint8_t> states = {
        {"valid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID},
        {"construction", EFI_FILE_HEADER_CONSTRUCTION},
        {"header-valid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID},
        {"marked", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID |
                       EFI_FILE_MARKED_FOR_UPDATE},
        {"deleted",
         EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED},
        {"header-invalid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_INVALID},
        {"erased", 0},
    };
    return states;
}

// One statement: its words, and the text after the keyword for statements that take the rest of the line.
struct Statement {
    int line = 0;
    std::vector<std::string> words;
    std::string rest;
};

// Works in a single pass from left to right and does not scan inserted text again, so a value that
// itself contains ${ is kept as it is. With DIR defined as out, ${DIR}/a.efi becomes out/a.efi. An
// undefined name is an error rather than empty text, and a $ without a brace is an ordinary
// character.
std::string Substitute(const std::string& text, const std::map<std::string, std::string>& defines,
                       const std::string& file, int line) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "${") == 0) {
            // The search starts after the two opening characters. For ${DIR} at position 0 the
            // brace is found at 5, and the name has 5 - 0 - 2 = 3 characters.
            const std::size_t close = text.find('}', i + 2);
            if (close == std::string::npos) {
                throw ManifestError(file, line, "unclosed ${");
            }
            const std::string name = text.substr(i + 2, close - i - 2);
            auto it = defines.find(name);
            if (it == defines.end()) {
                throw ManifestError(file, line, "'" + name + "' is not defined (-D " + name + "=VALUE)");
            }
            out += it->second;
            i = close + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Each text line gives at most one statement; there is no way to continue a statement on the next
// line. The whole text is split before the parser sees any of it.
std::vector<Statement> Split(const std::string& text, const std::string& file,
                             const std::map<std::string, std::string>& defines) {
    std::vector<Statement> statements;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        // Counted before blank and comment lines are skipped, so the numbers in error messages
        // match the text.
        ++line;
        // getline removes only the line feed. A carriage return left in place would survive the
        // trimming below, which knows just spaces and tabs, and would end up in the bytes of a
        // raw-text section.
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        // A '#' that starts a word starts a comment.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // A '#' inside a word stays, so a#b is one word, while in "a #b" everything from the
            // '#' on is dropped.
            if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
                raw.erase(i);
                break;
            }
        }
        // Done after the comment is cut, so a ${NAME} in a comment needs no define and a '#'
        // inside a value does not start a comment. Done before the words are split, so a value
        // with spaces becomes several words.
        raw = Substitute(raw, defines, file, line);
        Statement statement;
        statement.line = line;
        std::istringstream words(raw);
        std::string word;
        while (words >> word) {
            statement.words.push_back(word);
        }
        // Blank lines are dropped here, which is why the parser may read words[0] of any statement
        // without a test.
        if (statement.words.empty()) {
            continue;
        }
        // Nothing but white space can stand before the first word, so the first match is the
        // keyword itself.
        const std::size_t keyword = raw.find(statement.words[0]);
        std::size_t rest = keyword + statement.words[0].size();
        // The rest of the line keeps its inner spacing, which the word list loses, and is trimmed
        // at both ends: for "raw-text  a  b " it is "a  b".
        while (rest < raw.size() && (raw[rest] == ' ' || raw[rest] == '\t')) {
            ++rest;
        }
        statement.rest = raw.substr(rest);
        while (!statement.rest.empty() && (statement.rest.back() == ' ' || statement.rest.back() == '\t')) {
            statement.rest.pop_back();
        }
        statements.push_back(std::move(statement));
    }
    return statements;
}

// Builds the manifest one statement at a time. Plans are appended as they are read, so the last
// element of each list is the current one, and the pointers in open_ and last_section_ lead into
// those lists. Code that appends to a list must keep these pointers valid or reset them.
class Parser {
public:
    Parser(std::string file, std::filesystem::path directory) : file_(std::move(file)) {
        // Copies from the member because the parameter has already been moved from.
        manifest_.file_name = file_;
        manifest_.directory = std::move(directory);
    }

    // Takes the statements in text order, then makes the checks that need the whole manifest. The
    // result is moved out of the parser, so a Parser serves for one run.
    Manifest Run(const std::vector<Statement>& statements) {
        for (const Statement& statement : statements) {
            // Fail reports line_, so it has to be set before the statement is handled.
            line_ = statement.line;
            Dispatch(statement);
        }
        // No later statement will notice a 'begin' still open at the end of the text, so it is
        // tested here.
        CloseVolume();
        Check();
        return std::move(manifest_);
    }

private:
    // Being noreturn lets callers go on as if their test had passed; Guid, for example,
    // dereferences its result right after the check.
    [[noreturn]] void Fail(const std::string& message) const { throw ManifestError(file_, line_, message); }

    // Reads a decimal or 0x number with an optional K or M suffix for 1024 or 1024 * 1024. The
    // suffix also works with hexadecimal: 64K is 65536 and 0x10K is 16384. An empty text or a bare
    // K leaves no digits, which makes stoull throw and ends in the error below.
    std::uint64_t Number(const std::string& text) const {
        std::uint64_t scale = 1;
        std::string digits = text;
        if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
            scale = 1024;
            digits.pop_back();
        } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
            scale = 1024 * 1024;
            digits.pop_back();
        }
        std::size_t used = 0;
        std::uint64_t value = 0;
        try {
            // The prefix counts only when something follows it. A bare 0x is read as decimal,
            // where parsing stops after the 0 and the length test below refuses it.
            const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
            value = std::stoull(hex ? digits.substr(2) : digits, &used, hex ? 16 : 10);
            // stoull counted from after the prefix, so its two characters are added back before
            // the comparison with the full length: 0x20 gives 2 + 2 = 4.
            used += hex ? 2 : 0;
        } catch (const std::exception&) {
            Fail("'" + text + "' is not a number");
        }
        // stoull stops quietly at the first character it cannot use. For 12x it reports 2 of 3
        // characters, and this test turns that into an error.
        if (used != digits.size() || digits.empty()) {
            Fail("'" + text + "' is not a number");
        }
        return value * scale;
    }

    GUID Guid(const std::string& text) const {
        const auto guid = ParseGuid(text);
        if (!guid) {
            Fail("'" + text + "' is not a GUID (8-4-4-4-12 hexadecimal digits)");
        }
        return *guid;
    }

    // The parameter what names the quantity in the error message. The upper bound of 0x80000000 is
    // the highest power of two in 32 bits, so the cast at the end loses nothing.
    std::uint32_t PowerOfTwo(const std::string& text, const char* what) const {
        const std::uint64_t value = Number(text);
        // A power of two has a single bit set, and subtracting 1 flips that bit and all below it:
        // 0x1000 & 0x0FFF is 0, while 0x1800 & 0x17FF is 0x1000. Zero would pass that test, so it
        // is refused separately.
        if (value == 0 || (value & (value - 1)) != 0 || value > 0x80000000ull) {
            Fail(std::string(what) + " " + text + " is not a power of two");
        }
        return static_cast<std::uint32_t>(value);
    }

    // Bytes come out in the order they are written, with no swapping: 0x1234 56 gives 12 34 56.
    // Each word needs an even number of digits, since a byte cannot be split across two words. No
    // words from the given index on gives an empty result.
    std::vector<std::uint8_t> Hex(const std::vector<std::string>& words, std::size_t from) const {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = from; i < words.size(); ++i) {
            std::string word = words[i];
            if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
                word = word.substr(2);
            }
            if (word.empty() || word.size() % 2 != 0 ||
                word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                Fail("'" + words[i] + "' is not a run of hexadecimal bytes");
            }
            for (std::size_t at = 0; at < word.size(); at += 2) {
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(word.substr(at, 2), nullptr, 16)));
            }
        }
        return bytes;
    }

    // key=value options and flags of a statement, from word `from` on.
    struct Options {
        std::map<std::string, std::string> values;
        std::set<std::string> flags;
    };
    // The caller lists the keys and flags its statement accepts, and a word outside those sets is
    // an error, so a misspelled option is not silently ignored. When a key is repeated, the last
    // value wins.
    Options OptionsOf(const Statement& statement, std::size_t from, const std::set<std::string>& keys,
                      const std::set<std::string>& flags) const {
        Options options;
        for (std::size_t i = from; i < statement.words.size(); ++i) {
            const std::string& word = statement.words[i];
            // The word is split at its first '=', so a value may contain more of them. A word
            // without one is looked up among the flags, so a key written without a value is
            // reported as an unknown option.
            const std::size_t equal = word.find('=');
            if (equal == std::string::npos) {
                if (!flags.count(word)) {
                    Fail("unknown option '" + word + "' of " + statement.words[0]);
                }
                options.flags.insert(word);
                continue;
            }
            const std::string key = word.substr(0, equal);
            if (!keys.count(key)) {
                Fail("unknown option '" + key + "' of " + statement.words[0]);
            }
            options.values[key] = word.substr(equal + 1);
        }
        return options;
    }

    // The order of the tests matters. A flash statement is taken first, so it can start a new
    // image while another is current. Inside an image FlashStatement gets the next chance, and its
    // call in the condition does the work. Whatever it declines falls through to the volume
    // statements, and the last branch treats any other keyword as a section.
    void Dispatch(const Statement& s) {
        const std::string& keyword = s.words[0];
        if (keyword == "flash") {
            Flash(s);
        } else if (in_flash_ && FlashStatement(s)) {
        } else if (keyword == "volume") {
            in_flash_ = false;
            Volume(s);
        } else if (keyword == "file") {
            File(s);
        } else if (keyword == "apriori") {
            Apriori(s);
        } else if (keyword == "corrupt") {
            Corrupt(s);
        } else if (keyword == "end") {
            if (open_.empty()) {
                Fail("'end' without 'begin'");
            }
            // The section just closed becomes the last section, so a corrupt section statement
            // after 'end' applies to the encapsulating section and not to its last child.
            last_section_ = open_.back();
            open_.pop_back();
        } else {
            Section(s);
        }
    }

    // Called before a new file, volume or flash image starts and at the end of the text, because a
    // section opened by 'begin' must end within its own file.
    void CloseFile() {
        if (!open_.empty()) {
            // Points the error at the innermost unclosed 'begin' rather than at the statement that
            // revealed it.
            line_ = open_.back()->line;
            Fail("'begin' without 'end'");
        }
    }

    void CloseVolume() { CloseFile(); }

    // Reads all options into a local plan and appends it as the last step. Options that are not
    // given leave the plan's own defaults in place.
    void Volume(const Statement& s) {
        CloseVolume();
        if (s.words.size() < 2) {
            Fail("volume needs a name");
        }
        const Options o = OptionsOf(s, 2, {"base", "size", "block", "erase", "align", "name", "attributes"},
                                    {"ffs2", "ffs3", "weak-align", "used-size"});
        VolumePlan volume;
        volume.line = line_;
        volume.name = s.words[1];
        // The new volume is not in the list yet, so a match can only be an earlier one. Names have
        // to be unique because fv statements refer to volumes by name.
        if (manifest_.Find(volume.name) != nullptr) {
            Fail("volume '" + volume.name + "' is defined twice");
        }
        if (o.flags.count("ffs2") && o.flags.count("ffs3")) {
            Fail("a volume is ffs2 or ffs3, not both");
        }
        volume.ffs3 = o.flags.count("ffs3") != 0;
        volume.weak_alignment = o.flags.count("weak-align") != 0;
        volume.used_size = o.flags.count("used-size") != 0;
        if (o.values.count("base")) {
            volume.base = Number(o.values.at("base"));
        }
        if (o.values.count("size")) {
            volume.size = Number(o.values.at("size"));
        }
        if (o.values.count("block")) {
            volume.block_size = PowerOfTwo(o.values.at("block"), "block size");
        }
        if (o.values.count("erase")) {
            const std::uint64_t erase = Number(o.values.at("erase"));
            if (erase > 1) {
                Fail("erase is 0 or 1");
            }
            volume.erase_polarity = erase == 1;
        }
        if (o.values.count("align")) {
            volume.alignment = PowerOfTwo(o.values.at("align"), "alignment");
        }
        if (o.values.count("name")) {
            volume.fv_name = Guid(o.values.at("name"));
        }
        if (o.values.count("attributes")) {
            volume.extra_attributes = static_cast<std::uint32_t>(Number(o.values.at("attributes")));
        }
        // Tested after all options are read, so the order of used-size and name= on the line does
        // not matter.
        if (volume.used_size && !volume.fv_name) {
            Fail("used-size needs an extended header: give the volume a name=GUID");
        }
        manifest_.volumes.push_back(std::move(volume));
        // Without this reset, a corrupt section statement placed before the new volume's first
        // section would change a section of the previous volume.
        last_section_ = nullptr;
    }

    // The reference leads into the volume list and holds until another volume is added, so it is
    // fetched anew for each statement.
    VolumePlan& CurrentVolume() {
        if (manifest_.volumes.empty()) {
            Fail("a file comes before any volume");
        }
        return manifest_.volumes.back();
    }

    // Appends a file to the current volume and makes it the target of the section statements that
    // follow. A file needs no sections of its own: the plan is complete with just the GUID and
    // type.
    void File(const Statement& s) {
        CloseFile();
        VolumePlan& volume = CurrentVolume();
        if (s.words.size() < 3) {
            Fail("file needs a GUID and a type");
        }
        FilePlan file;
        file.line = line_;
        file.name = Guid(s.words[1]);
        // Names are tried before numbers. An unknown word that is not a number either fails in
        // TypeNumber with a message about the number.
        auto type = FileTypes().find(s.words[2]);
        file.type =
            type != FileTypes().end() ? type->second : static_cast<std::uint8_t>(TypeNumber(s.words[2]));
        const Options o = OptionsOf(s, 3, {"align", "state"}, {"checksum", "fixed", "large"});
        file.checksum = o.flags.count("checksum") != 0;
        file.fixed = o.flags.count("fixed") != 0;
        file.large = o.flags.count("large") != 0;
        if (o.values.count("align")) {
            file.alignment = PowerOfTwo(o.values.at("align"), "alignment");
        }
        if (o.values.count("state")) {
            auto state = FileStates().find(o.values.at("state"));
            file.state = state != FileStates().end()
                             ? state->second
                             : static_cast<std::uint8_t>(TypeNumber(o.values.at("state")));
        }
        volume.files.push_back(std::move(file));
        last_section_ = nullptr;
    }

    // Limits a number to 0 through 0xFF, so the casts to one byte at the callers keep the value.
    // It serves file types, file states, section types and, through Byte, the flash statements.
    std::uint64_t TypeNumber(const std::string& text) const {
        const std::uint64_t value = Number(text);
        if (value > 0xFF) {
            Fail("'" + text + "' is not a byte");
        }
        return value;
    }

    // Shorthand for a freeform file of fixed name with a single raw section that lists the given
    // GUIDs in the order written. Each word after the keyword must be a GUID, so no options are
    // possible here.
    void Apriori(const Statement& s) {
        CloseFile();
        VolumePlan& volume = CurrentVolume();
        FilePlan file;
        file.line = line_;
        file.name = *ParseGuid("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
        file.type = EFI_FV_FILETYPE_FREEFORM;
        SectionPlan names;
        names.kind = SectionPlan::Kind::Raw;
        names.line = line_;
        for (std::size_t i = 1; i < s.words.size(); ++i) {
            const GUID guid = Guid(s.words[i]);
            // Appends the GUID as it lies in memory, 16 bytes each, so two GUIDs make a section
            // body of 32 bytes.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
            names.bytes.insert(names.bytes.end(), bytes, bytes + sizeof(guid));
        }
        file.sections.push_back(std::move(names));
        volume.files.push_back(std::move(file));
        last_section_ = nullptr;
    }

    // Chooses where the next section goes: into the innermost open 'begin' if there is one,
    // otherwise into the latest file of the current volume. This is how nesting arises without
    // recursion in the parser.
    std::vector<SectionPlan>& SectionList() {
        if (!open_.empty()) {
            return open_.back()->children;
        }
        VolumePlan& volume = CurrentVolume();
        if (volume.files.empty()) {
            Fail("a section comes before any file");
        }
        return volume.files.back().sections;
    }

    // Relative paths start from the manifest's directory and not from the process's working
    // directory, so a build does not depend on where it is started.
    std::filesystem::path PathOf(const std::string& text) const {
        std::filesystem::path path(text);
        return path.is_absolute() ? path : manifest_.directory / path;
    }

    // Fills a section plan according to the keyword and appends it once it is complete. Paths of
    // pe32, te and module are only recorded, while raw-file is read right here. The 'begin' branch
    // appends its section itself, because that section has to stay open.
    void Section(const Statement& statement) {
        // The byte-run statements take "large" as their last word for the large header form.
        Statement s = statement;
        const std::string& keyword = s.words[0];
        SectionPlan section;
        section.line = line_;
        // The trailing word must go before Hex sees the list, since Hex would refuse it as not
        // hexadecimal. The size test keeps the keyword itself from being removed. The statement
        // was copied so that it can be shortened here.
        if ((keyword == "raw" || keyword == "section" || keyword == "depex-bytes") && s.words.size() > 1 &&
            s.words.back() == "large") {
            s.words.pop_back();
            section.large = true;
        }
        // The count includes the keyword, so need(2, ...) asks for one argument.
        auto need = [&](std::size_t words, const char* what) {
            if (s.words.size() < words) {
                Fail(keyword + " needs " + what);
            }
        };
        if (keyword == "pe32" || keyword == "te" || keyword == "module") {
            need(2, "a path");
            section.kind = keyword == "pe32"
                               ? SectionPlan::Kind::Pe32
                               : (keyword == "te" ? SectionPlan::Kind::Te : SectionPlan::Kind::Module);
            section.path = PathOf(s.words[1]);
            // Only pe32 accepts corrupt=NAME; for te and module the empty key set makes it an
            // unknown option.
            const Options o = OptionsOf(
                s, 2, keyword == "pe32" ? std::set<std::string>{"corrupt"} : std::set<std::string>{},
                {"large"});
            section.large = o.flags.count("large") != 0;
            if (o.values.count("corrupt")) {
                section.image_corruption = o.values.at("corrupt");
                if (!PeImage::IsCorruption(section.image_corruption)) {
                    Fail("unknown image corruption '" + section.image_corruption + "'");
                }
            }
        } else if (keyword == "depex") {
            // The words after the keyword are opcodes and GUIDs. The file name and line are passed
            // along because DepexCompile is a free function and cannot use Fail.
            section.kind = SectionPlan::Kind::Depex;
            section.bytes =
                DepexCompile(std::vector<std::string>(s.words.begin() + 1, s.words.end()), file_, line_);
        } else if (keyword == "depex-bytes") {
            section.kind = SectionPlan::Kind::Depex;
            section.bytes = Hex(s.words, 1);
        } else if (keyword == "raw") {
            section.kind = SectionPlan::Kind::Raw;
            section.bytes = Hex(s.words, 1);
        } else if (keyword == "raw-text") {
            section.kind = SectionPlan::Kind::Raw;
            // Uses the untouched rest of the line, so spaces between words are kept. No terminator
            // or line end is added, and raw-text alone gives an empty section.
            section.bytes.assign(s.rest.begin(), s.rest.end());
        } else if (keyword == "raw-file") {
            need(2, "a path");
            section.kind = SectionPlan::Kind::Raw;
            std::ifstream in(PathOf(s.words[1]), std::ios::binary);
            if (!in) {
                Fail("cannot read " + PathOf(s.words[1]).string());
            }
            section.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (keyword == "ui") {
            need(2, "a name");
            section.kind = SectionPlan::Kind::Ui;
            section.text = s.rest;
        } else if (keyword == "fv") {
            need(2, "a volume name");
            section.kind = SectionPlan::Kind::Volume;
            // Only the name is stored. Check looks it up once all volumes are known.
            section.volume = s.words[1];
            const Options o = OptionsOf(s, 2, {}, {"unaligned", "large"});
            section.unaligned = o.flags.count("unaligned") != 0;
            section.large = o.flags.count("large") != 0;
        } else if (keyword == "section") {
            need(2, "a type");
            section.kind = SectionPlan::Kind::Generic;
            // The type is any byte and the body is given as hexadecimal, so sections that have no
            // keyword of their own can still be described.
            section.type = static_cast<std::uint8_t>(TypeNumber(s.words[1]));
            section.bytes = Hex(s.words, 2);
        } else if (keyword == "begin") {
            need(2, "compression or guid-defined");
            if (s.words[1] == "compression") {
                section.kind = SectionPlan::Kind::Compression;
                section.large = OptionsOf(s, 2, {}, {"large"}).flags.count("large") != 0;
            } else if (s.words[1] == "guid-defined") {
                need(3, "a GUID");
                section.kind = SectionPlan::Kind::GuidDefined;
                section.guid = Guid(s.words[2]);
                const Options o = OptionsOf(s, 3, {"attributes", "data-offset"}, {"large"});
                section.large = o.flags.count("large") != 0;
                if (o.values.count("attributes")) {
                    section.attributes = static_cast<std::uint16_t>(Number(o.values.at("attributes")));
                }
                if (o.values.count("data-offset")) {
                    section.data_offset = static_cast<std::uint16_t>(Number(o.values.at("data-offset")));
                }
            } else {
                Fail("begin compression or begin guid-defined, not '" + s.words[1] + "'");
            }
            std::vector<SectionPlan>& list = SectionList();
            // The section is moved into its list first and its address taken afterwards, because
            // the local object is about to disappear. The address stays good while the section is
            // open: until its 'end', new sections go into its children and not into the list that
            // holds it.
            list.push_back(std::move(section));
            open_.push_back(&list.back());
            // Right after 'begin' there is no last section, so corrupt section is refused until a
            // child is added or the section is closed.
            last_section_ = nullptr;
            return;
        } else {
            Fail("unknown statement '" + keyword + "'");
        }
        std::vector<SectionPlan>& list = SectionList();
        list.push_back(std::move(section));
        // The next section added to this list may move its elements, but that same step also
        // replaces this pointer.
        last_section_ = &list.back();
    }

    // corrupt volume|file|section NAME: the current volume, the current file, or the last section.
    void Corrupt(const Statement& s) {
        if (s.words.size() != 3) {
            Fail("corrupt needs what (volume, file or section) and a name");
        }
        const std::string& what = s.words[1];
        const std::string& name = s.words[2];
        if (what == "volume") {
            if (!VolumeCorruptionKnown(name)) {
                Fail("unknown volume corruption '" + name + "'");
            }
            CurrentVolume().corruptions.push_back(name);
        } else if (what == "file") {
            if (!FileCorruptionKnown(name)) {
                Fail("unknown file corruption '" + name + "'");
            }
            if (CurrentVolume().files.empty()) {
                Fail("corrupt file comes before any file");
            }
            CurrentVolume().files.back().corruptions.push_back(name);
        } else if (what == "section") {
            if (!SectionCorruptionKnown(name)) {
                Fail("unknown section corruption '" + name + "'");
            }
            if (last_section_ == nullptr) {
                Fail("corrupt section comes before any section");
            }
            last_section_->corruptions.push_back(name);
        } else {
            Fail("corrupt volume, corrupt file or corrupt section, not '" + what + "'");
        }
    }

    // Follows every fv section from each volume through the files of the volume it names, and
    // through nested sections. It runs after the last statement, when the volume list no longer
    // changes, so the pointers from Find hold during the walk.
    void Check() {
        std::set<std::string> nested;
        std::function<void(const std::vector<SectionPlan>&, std::vector<std::string>&)> walk;
        // The chain holds the names of the volumes entered on the way to this point. If a contains
        // b and b contains a, the walk starts with {a}, goes on with {a, b} and then meets a
        // again, which is an error. This test also ends the recursion, since no name can be on the
        // chain twice.
        walk = [&](const std::vector<SectionPlan>& sections, std::vector<std::string>& chain) {
            for (const SectionPlan& section : sections) {
                if (section.kind == SectionPlan::Kind::Volume) {
                    // The statements are all done by now, so the line is taken from the section to
                    // make the error point at its fv statement.
                    line_ = section.line;
                    const VolumePlan* inner = manifest_.Find(section.volume);
                    if (inner == nullptr) {
                        Fail("no volume '" + section.volume + "'");
                    }
                    if (std::find(chain.begin(), chain.end(), section.volume) != chain.end()) {
                        Fail("volume '" + section.volume + "' contains itself");
                    }
                    nested.insert(section.volume);
                    chain.push_back(section.volume);
                    for (const FilePlan& file : inner->files) {
                        walk(file.sections, chain);
                    }
                    // Removed again so that the chain describes only the current path. Two
                    // sections side by side may name the same volume without counting as a cycle.
                    chain.pop_back();
                }
                walk(section.children, chain);
            }
        };
        for (const VolumePlan& volume : manifest_.volumes) {
            std::vector<std::string> chain{volume.name};
            for (const FilePlan& file : volume.files) {
                walk(file.sections, chain);
            }
        }
        if (manifest_.volumes.empty() && manifest_.flashes.empty()) {
            line_ = 1;
            Fail("the manifest defines no volume");
        }
    }

    // ---- NV flash images (nv_image.h) ----

    void Flash(const Statement& s) {
        CloseVolume();
        if (s.words.size() < 2) {
            Fail("flash needs a name");
        }
        const Options o = OptionsOf(s, 2, {"size", "base"}, {});
        FlashPlan flash;
        flash.line = line_;
        flash.name = s.words[1];
        for (const FlashPlan& other : manifest_.flashes) {
            if (other.name == flash.name) {
                Fail("flash '" + flash.name + "' is defined twice");
            }
        }
        if (o.values.count("size")) {
            flash.size = Number(o.values.at("size"));
        }
        if (o.values.count("base")) {
            flash.base = Number(o.values.at("base"));
        }
        if (flash.size == 0) {
            Fail("a flash image needs a size above 0");
        }
        manifest_.flashes.push_back(std::move(flash));
        // Set after the image has been appended, because FlashStatement takes the last image
        // without testing for an empty list.
        in_flash_ = true;
    }

    std::uint8_t Byte(const std::string& text) const { return static_cast<std::uint8_t>(TypeNumber(text)); }

    // Takes the sign off before Number reads the rest, so prefixes and suffixes work for negative
    // values too: -4K gives -4096.
    std::int64_t Signed(const std::string& text) const {
        if (!text.empty() && text[0] == '-') {
            return -static_cast<std::int64_t>(Number(text.substr(1)));
        }
        return static_cast<std::int64_t>(Number(text));
    }

    // The range is tested on the 64-bit value, before the cast could drop the upper half.
    std::uint32_t Number32(const std::string& text) const {
        const std::uint64_t value = Number(text);
        if (value > 0xFFFFFFFFull) {
            Fail("'" + text + "' does not fit 32 bits");
        }
        return static_cast<std::uint32_t>(value);
    }

    // An option may be given with nothing after the '=', as in data=, and that means no bytes. Hex
    // would refuse an empty word, so the case is handled here.
    std::vector<std::uint8_t> HexValue(const std::string& text) const {
        return text.empty() ? std::vector<std::uint8_t>{} : Hex({text}, 0);
    }

    // A statement of the current flash image; false when the keyword is not one.
    bool FlashStatement(const Statement& s) {
        const std::string& keyword = s.words[0];
        FlashPlan& flash = manifest_.flashes.back();
        if (keyword == "nv-volume") {
            const Options o =
                OptionsOf(s, 1, {"at", "length", "header-length", "block", "fs", "signature"}, {});
            NvVolumePlan volume;
            volume.line = line_;
            if (o.values.count("at")) {
                volume.at = Number(o.values.at("at"));
            }
            if (o.values.count("length")) {
                volume.length = Number(o.values.at("length"));
            }
            if (o.values.count("header-length")) {
                // Held in 64 bits until the range is tested, so a value such as 0x10000 is an
                // error instead of becoming 0.
                const std::uint64_t length = Number(o.values.at("header-length"));
                if (length > 0xFFFF) {
                    Fail("header-length does not fit 16 bits");
                }
                volume.header_length = static_cast<std::uint16_t>(length);
            }
            if (o.values.count("block")) {
                volume.block_size = PowerOfTwo(o.values.at("block"), "block size");
            }
            if (o.values.count("fs")) {
                volume.file_system = Guid(o.values.at("fs"));
            }
            if (o.values.count("signature")) {
                volume.signature = o.values.at("signature");
                // This signature is four characters of plain text, unlike the store and
                // working-block signatures, which are read as GUIDs.
                if (volume.signature.size() != 4) {
                    Fail("a volume signature has four characters");
                }
            }
            flash.volumes.push_back(std::move(volume));
        } else if (keyword == "store") {
            // The kind is required and stands before the options, which is why options are read
            // from word 2 on.
            if (s.words.size() < 2 || (s.words[1] != "auth" && s.words[1] != "normal")) {
                Fail("store is auth or normal");
            }
            const Options o = OptionsOf(s, 2, {"at", "size", "format", "state", "signature"}, {});
            NvStorePlan store;
            store.line = line_;
            store.authenticated = s.words[1] == "auth";
            if (o.values.count("at")) {
                store.at = Number(o.values.at("at"));
            }
            if (o.values.count("size")) {
                store.size = Number32(o.values.at("size"));
            }
            if (o.values.count("format")) {
                store.format = Byte(o.values.at("format"));
            }
            if (o.values.count("state")) {
                store.state = Byte(o.values.at("state"));
            }
            if (o.values.count("signature")) {
                store.signature = Guid(o.values.at("signature"));
            }
            flash.stores.push_back(std::move(store));
        } else if (keyword == "variable") {
            if (flash.stores.empty()) {
                Fail("a variable comes before any store");
            }
            if (s.words.size() < 3) {
                Fail("variable needs a name and a vendor GUID");
            }
            const Options o = OptionsOf(
                s, 3,
                {"state", "attributes", "at", "data", "name-size", "data-size", "start", "count", "pubkey"},
                {});
            NvVariablePlan variable;
            variable.line = line_;
            // Copies the name one char at a time without decoding, so a character that takes
            // several bytes in the manifest becomes several elements.
            variable.name.assign(s.words[1].begin(), s.words[1].end());
            // A lone '-' stands for an empty name, which could not be written otherwise because
            // the name is a word of its own.
            if (s.words[1] == "-") {
                variable.name.clear();
            }
            variable.vendor = Guid(s.words[2]);
            if (o.values.count("state")) {
                variable.state = Byte(o.values.at("state"));
            }
            if (o.values.count("attributes")) {
                variable.attributes = Number32(o.values.at("attributes"));
            }
            if (o.values.count("at")) {
                variable.at = Number(o.values.at("at"));
            }
            if (o.values.count("data")) {
                variable.data = HexValue(o.values.at("data"));
            }
            // The sizes are stored as given and are not compared with the name and data above, so
            // a manifest can state sizes that differ from the real ones.
            if (o.values.count("name-size")) {
                variable.name_size = Number32(o.values.at("name-size"));
            }
            if (o.values.count("data-size")) {
                variable.data_size = Number32(o.values.at("data-size"));
            }
            if (o.values.count("start")) {
                variable.start = static_cast<std::uint16_t>(Number32(o.values.at("start")));
            }
            if (o.values.count("count")) {
                variable.monotonic_count = Number(o.values.at("count"));
            }
            if (o.values.count("pubkey")) {
                variable.pubkey_index = Number32(o.values.at("pubkey"));
            }
            flash.stores.back().variables.push_back(std::move(variable));
        } else if (keyword == "working-block") {
            const Options o = OptionsOf(s, 1, {"at", "size", "state", "signature", "queue-size", "crc"}, {});
            WorkingBlockPlan block;
            block.line = line_;
            if (o.values.count("at")) {
                block.at = Number(o.values.at("at"));
            }
            if (o.values.count("size")) {
                block.size = Number(o.values.at("size"));
            }
            // Stands outside the size option, so the value is tested whether or not the statement
            // gave one.
            if (block.size < 32) {
                Fail("a working block has at least its 32-byte header");
            }
            if (o.values.count("state")) {
                block.state = Byte(o.values.at("state"));
            }
            if (o.values.count("signature")) {
                // The word old is tested first, since it selects a flag in place of a GUID.
                if (o.values.at("signature") == "old") {
                    block.old_signature = true;
                } else {
                    block.signature = Guid(o.values.at("signature"));
                }
            }
            if (o.values.count("queue-size")) {
                block.queue_size = Number(o.values.at("queue-size"));
            }
            if (o.values.count("crc")) {
                block.crc = Number32(o.values.at("crc"));
            }
            flash.working_blocks.push_back(std::move(block));
        } else if (keyword == "write") {
            if (flash.working_blocks.empty()) {
                Fail("a write comes before any working-block");
            }
            const Options o = OptionsOf(s, 1, {"state", "caller", "count", "private-size"}, {});
            FtwWritePlan write;
            write.line = line_;
            if (o.values.count("state")) {
                write.state = Byte(o.values.at("state"));
            }
            if (o.values.count("caller")) {
                write.caller = Guid(o.values.at("caller"));
            }
            if (o.values.count("count")) {
                write.count = Number(o.values.at("count"));
            }
            if (o.values.count("private-size")) {
                write.private_size = Number(o.values.at("private-size"));
            }
            flash.working_blocks.back().writes.push_back(std::move(write));
        } else if (keyword == "record") {
            // The first test has to come first: back() may not be called on an empty list of
            // working blocks.
            if (flash.working_blocks.empty() || flash.working_blocks.back().writes.empty()) {
                Fail("a record comes before any write");
            }
            const Options o =
                OptionsOf(s, 1, {"state", "lba", "offset", "length", "relative", "private"}, {});
            FtwRecordPlan record;
            record.line = line_;
            if (o.values.count("state")) {
                record.state = Byte(o.values.at("state"));
            }
            if (o.values.count("lba")) {
                record.lba = Number(o.values.at("lba"));
            }
            if (o.values.count("offset")) {
                record.offset = Number(o.values.at("offset"));
            }
            if (o.values.count("length")) {
                record.length = Number(o.values.at("length"));
            }
            if (o.values.count("relative")) {
                // The one option here that may be negative: relative=-0x1000 is stored as -4096.
                record.relative_offset = Signed(o.values.at("relative"));
            }
            if (o.values.count("private")) {
                record.private_data = HexValue(o.values.at("private"));
            }
            flash.working_blocks.back().writes.back().records.push_back(std::move(record));
        } else if (keyword == "copy" || keyword == "fill") {
            // Both statements take three plain numbers and no options. For example, copy 0 64K
            // 0x20000 sets from to 0, length to 65536 and to to 131072. The third number of fill
            // is the byte value and must fit 0 through 0xFF.
            if (s.words.size() != 4) {
                Fail(keyword == "copy" ? "copy needs FROM LENGTH TO" : "fill needs AT LENGTH BYTE");
            }
            FlashEdit edit;
            edit.line = line_;
            edit.copy = keyword == "copy";
            edit.from = Number(s.words[1]);
            edit.length = Number(s.words[2]);
            if (edit.copy) {
                edit.to = Number(s.words[3]);
            } else {
                edit.byte = Byte(s.words[3]);
            }
            // Copies and fills share one list, which keeps them in the order they were written.
            flash.edits.push_back(edit);
        } else {
            // Nothing has been changed at this point, so Dispatch can safely offer the statement
            // to its other branches.
            return false;
        }
        return true;
    }

    std::string file_;
    // The line that Fail reports. It follows the current statement, except where CloseFile and
    // Check set it to the place an error belongs to.
    int line_ = 0;
    bool in_flash_ = false;
    Manifest manifest_;
    // The sections opened by 'begin' and not yet ended, innermost last. The pointers do not own
    // anything; the sections live in the manifest.
    std::vector<SectionPlan*> open_;
    // The target of corrupt section, or null when there is none: after a new volume, file or
    // apriori statement and right after 'begin'.
    SectionPlan* last_section_ = nullptr;
};

} // namespace

// Compares names exactly and returns null when there is no match. The pointer leads into the
// volume list, so it must not be kept while volumes are still being added.
const VolumePlan* Manifest::Find(const std::string& name) const {
    for (const VolumePlan& volume : volumes) {
        if (volume.name == name) {
            return &volume;
        }
    }
    return nullptr;
}

// Lists, in the order of definition, the volumes that no fv section names. The walk need not enter
// a named volume, because the outer loop visits each volume itself. In a parsed manifest Check has
// ruled out cycles, so if there are volumes at all, at least one is top level.
std::vector<std::string> Manifest::TopLevel() const {
    std::set<std::string> nested;
    std::function<void(const std::vector<SectionPlan>&)> walk =
        [&](const std::vector<SectionPlan>& sections) {
            for (const SectionPlan& section : sections) {
                if (section.kind == SectionPlan::Kind::Volume) {
                    nested.insert(section.volume);
                }
                walk(section.children);
            }
        };
    for (const VolumePlan& volume : volumes) {
        for (const FilePlan& file : volume.files) {
            walk(file.sections);
        }
    }
    std::vector<std::string> top;
    for (const VolumePlan& volume : volumes) {
        if (!nested.count(volume.name)) {
            top.push_back(volume.name);
        }
    }
    return top;
}

// Some names, such as header-checksum and size-below-header, appear in more than one of these
// three lists. The word after corrupt decides which list applies. Comparison is exact, including
// case.
bool VolumeCorruptionKnown(const std::string& name) {
    return name == "signature" || name == "header-checksum" || name == "header-length-past-end" ||
           name == "ext-header-past-end" || name == "ext-entry-size-zero" || name == "used-size-past-end" ||
           name == "length-past-section";
}

bool FileCorruptionKnown(const std::string& name) {
    return name == "header-checksum" || name == "data-checksum" || name == "size-below-header" ||
           name == "size-past-volume" || name == "size-zero";
}

bool SectionCorruptionKnown(const std::string& name) {
    return name == "size-past-file" || name == "size-below-header" || name == "data-offset-past-end";
}

// Translates word by word and adds nothing: no END is appended, and whether the operands fit the
// operators is not examined. The expression is written in postfix order, so PUSH GUID TRUE AND END
// becomes 02, the 16 GUID bytes, 06, 03 and 08, which is 20 bytes. No words gives no bytes.
std::vector<std::uint8_t> DepexCompile(const std::vector<std::string>& words, const std::string& file,
                                       int line) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "PUSH") {
            // The GUID is the following word, so the end of the list is tested before the index
            // moves on. That step also keeps the loop from reading the GUID as an opcode.
            if (i + 1 == words.size()) {
                throw ManifestError(file, line, "PUSH needs a GUID");
            }
            const auto guid = ParseGuid(words[++i]);
            if (!guid) {
                throw ManifestError(file, line, "'" + words[i] + "' is not a GUID");
            }
            bytes.push_back(0x02);
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&*guid);
            bytes.insert(bytes.end(), raw, raw + sizeof(GUID));
        } else if (word == "AND") {
            bytes.push_back(0x03);
        } else if (word == "OR") {
            bytes.push_back(0x04);
        } else if (word == "NOT") {
            bytes.push_back(0x05);
        } else if (word == "TRUE") {
            bytes.push_back(0x06);
        } else if (word == "FALSE") {
            bytes.push_back(0x07);
        } else if (word == "END") {
            bytes.push_back(0x08);
        } else {
            throw ManifestError(file, line,
                                "'" + word + "' is not a dependency opcode (PUSH AND OR NOT TRUE FALSE END)");
        }
    }
    return bytes;
}

// The file name labels the errors and the directory is the base for relative paths. Since Split
// finishes first, an undefined name near the end of the text is reported before a wrong statement
// near its start.
Manifest ParseManifest(const std::string& text, const std::string& file_name,
                       const std::filesystem::path& directory,
                       const std::map<std::string, std::string>& defines) {
    return Parser(file_name, directory).Run(Split(text, file_name, defines));
}

Manifest ParseManifestFile(const std::filesystem::path& path,
                           const std::map<std::string, std::string>& defines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ManifestError(path.string(), 0, "cannot read the manifest");
    }
    std::stringstream text;
    // An empty file gives an empty string here, which later ends in the error that the manifest
    // defines no volume.
    text << in.rdbuf();
    return ParseManifest(text.str(), path.string(), path.parent_path(), defines);
}

} // namespace fvbuild
