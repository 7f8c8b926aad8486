// pcd-db: makes the build-setting database image of a manifest, and the header that gives the modules their
// local token numbers.
#include "pcd_image.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// These are the two values main returns. The second covers every failure it reports: a bad option,
// a manifest that does not parse or build, and an output file that cannot be written. Usage spells
// both numbers out as text, so a change here has to be repeated there.
constexpr int kExitDone = 0;
constexpr int kExitBadInput = 2;

// What pcd-db shows with no arguments: a token space with plain and Ex settings, a string, a setting whose
// default is zero (it lives in the zero-filled tail), a SKU and its delta.
const char* const kBuiltIn = R"(# A small database: the road through pcd-db.
space gExampleTokenSpace 6E1B4B2C-3F5A-4D8E-9C07-1A2B3C4D5E6F
token gExampleTokenSpace.PcdBootTimeout uint16 default=5
token gExampleTokenSpace.PcdConsoleRows uint32 default=0
token gExampleTokenSpace.PcdPlatformName ptr string default=L"Q35" max=16
token gExampleTokenSpace.PcdFeatureOn bool ex=0x1001 default=1
sku 2
  delta gExampleTokenSpace.PcdBootTimeout 10
)";

// The adjacent literals join into one string, and fputs prints it without reading it as a format,
// so a percent sign in the text would need no escaping.
void Usage(std::FILE* out) {
    std::fputs(
        "usage: pcd-db [MANIFEST] [-o IMAGE] [--header FILE] [--list]\n"
        "\n"
        "Makes the build-setting (PCD) database image that MANIFEST describes: the raw section of\n"
        "EarlySettingStore (image and SKU delta records), and with --header the C header of the settings'\n"
        "local token numbers (#define PCD_TOKEN_<name> N). --list prints every token: number, name, token\n"
        "word and the offset of its storage. Without MANIFEST a built-in one shows the main road (and "
        "--list\n"
        "is the default).\n"
        "\n"
        "Manifest (one statement per line, '#' starts a comment, numbers decimal or 0x-hex):\n"
        "  names on|off                 whether the image carries the settings' names (default on)\n"
        "  space NAME GUID              a token space\n"
        "  token SPACE.NAME TYPE [number=N] [ex=N] [default=VALUE] [max=BYTES] [string] [vpd=OFFSET]\n"
        "        [hii=VARIABLE:GUID:OFFSET] [hii-attributes=BITS] [hii-string] [read-only]\n"
        "      TYPE: uint8 uint16 uint32 uint64 bool ptr; VALUE: a number, or for ptr hex:BYTES \"ASCII\"\n"
        "      L\"UCS-2\" guid:GUID. number= pins a plain setting's token number (holes below it get "
        "unnamed\n"
        "      8-bit settings); ex= makes an Ex setting (numbered after the plain ones).\n"
        "  sku ID                       then delta SPACE.NAME VALUE lines: the SKU's values\n"
        "  default-stores SPACE.NAME    the default-store buffer of that pointer setting, then:\n"
        "      variable NAME GUID [attributes=BITS] data=HEX    a variable of the first block's store\n"
        "      info SKU STORE                                   a default-info entry of the first block\n"
        "      block SKU:STORE[,...] OFFSET=BYTE...             a further block and its deltas\n"
        "Settings whose default is zero (fixed-size data) live in the zero-filled tail behind the image.\n"
        "\n"
        "Exit status: 0 written, 2 a bad manifest or option (the error names the file and line).\n",
        out);
}

// Replaces whatever the file held. Binary mode keeps newline translation from altering image bytes
// on platforms that do it, and the length comes from size(), so zero bytes inside the image are
// written too.
bool Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and the write then does nothing, so this
    // one test also catches a path that cannot be opened.
    if (!out) {
        std::fprintf(stderr, "pcd-db: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

// Runs in two stages: the loop only collects options, then the try block parses, builds and
// writes. Arguments are taken left to right and the first bad one ends the run, so --help after an
// unknown option is not reached.
int main(int argc, char** argv) {
    std::string manifest_path, image_path, header_path;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference, so taking the file name also moves the loop past it. The next
        // argument is taken as it stands, even with a leading dash: "-o --list" names an output
        // file "--list" and does not turn the listing on.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pcd-db: %s needs a file\n", arg.c_str());
                // Leaves the process directly, since the lambda has to return a string and cannot
                // return from main. No output file is open yet at this point.
                std::exit(kExitBadInput);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitDone;
        } else if (arg == "-o") {
            image_path = value();
        } else if (arg == "--header") {
            header_path = value();
        } else if (arg == "--list") {
            list = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" also ends up here, so it does not stand for standard input.
            std::fprintf(stderr, "pcd-db: unknown option %s (pcd-db --help)\n", arg.c_str());
            return kExitBadInput;
        } else if (manifest_path.empty()) {
            // An empty argument leaves manifest_path empty, so the built-in manifest is still
            // used.
            manifest_path = arg;
        } else {
            std::fprintf(stderr, "pcd-db: one manifest only (%s and %s)\n", manifest_path.c_str(),
                         arg.c_str());
            return kExitBadInput;
        }
    }
    try {
        // Parsing and building both finish before any output is opened, so a manifest error leaves
        // existing files untouched.
        const pcddb::PcdManifest manifest = manifest_path.empty()
                                                ? pcddb::ParsePcdManifest(kBuiltIn, "built-in")
                                                : pcddb::ParsePcdManifestFile(manifest_path);
        const pcddb::BuiltImage image = pcddb::BuildPcdImage(manifest);
        // The image goes first; if the header then fails, the image stays on disk.
        if (!image_path.empty() && !Write(image_path, std::string(image.bytes.begin(), image.bytes.end()))) {
            return kExitBadInput;
        }
        if (!header_path.empty() &&
            !Write(header_path,
                   pcddb::TokenHeader(image, manifest_path.empty() ? "built-in" : manifest_path))) {
            return kExitBadInput;
        }
        // With only a manifest given, the listing is printed; adding -o or --header silences it
        // unless --list is there too.
        if (list || (image_path.empty() && header_path.empty())) {
            std::fputs(pcddb::ImageListing(image).c_str(), stdout);
        }
    } catch (const pcddb::PcdManifestError& error) {
        std::fprintf(stderr, "pcd-db: %s\n", error.what());
        return kExitBadInput;
    } catch (const std::exception& error) {
        // Catches other standard exceptions, such as a failed allocation, so they also end with a
        // message and status 2 instead of terminating the program.
        std::fprintf(stderr, "pcd-db: %s\n", error.what());
        return kExitBadInput;
    }
    return kExitDone;
}
