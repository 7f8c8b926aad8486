// fv-build: makes a firmware volume from a manifest.
#include "built_in_images.h"
#include "manifest.h"
#include "volume_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

constexpr int kExitDone = 0;
// Shared by bad options, manifest errors and output files that cannot be written.
constexpr int kExitBadInput = 2;

// The caller picks the stream: standard output when help was asked for, standard error after an
// unknown option.
void Usage(std::FILE* out) {
    std::fputs(
        "usage: fv-build [MANIFEST] [-o FILE] [--list] [--json] [--volume NAME] [--base ADDRESS]\n"
        "                [-D NAME=VALUE]...\n"
        "\n"
        "Builds the firmware volume that MANIFEST describes and writes it to FILE. --list prints its layout\n"
        "(volumes, files, pad files and sections with their offsets and sizes), --json the same as one JSON\n"
        "object. Without MANIFEST it takes the built-in volume that vm-sim pei boots (the PEI core's main\n"
        "road), and without -o it lists it. --volume picks the volume (or flash) when\n"
        "the manifest has several top-level ones; --base places it (its images are rebased to run there).\n"
        "${NAME} in the manifest is replaced by the value -D gives it; relative paths are taken from the\n"
        "manifest's folder.\n"
        "\n"
        "Manifest (one statement per line; '#' starts a comment; numbers decimal, 0x-hex, or with K or M):\n"
        "  volume NAME [ffs2|ffs3] [base=ADDRESS] [size=BYTES] [block=BYTES] [erase=0|1] [align=BYTES]\n"
        "              [weak-align] [name=GUID] [used-size] [attributes=BITS]\n"
        "  file GUID TYPE [checksum] [fixed] [large] [align=BYTES] [state=STATE]\n"
        "      TYPE: raw freeform sec-core pei-core dxe-core peim driver combined application mm fv-image "
        "pad\n"
        "            or a number; STATE: valid header-valid construction marked deleted header-invalid "
        "erased\n"
        "            or a number (the bits before erase polarity)\n"
        "    pe32 PATH [large] [corrupt=reloc-type5|reloc-block-outside|fixup-at-end|lfanew-past-section]\n"
        "    te PATH [large]          the TE form of a PE32+ image\n"
        "    module PATH [large]      one of the system's shared-object modules, behind a PE32+ header\n"
        "    depex PUSH GUID | AND | OR | NOT | TRUE | FALSE | END ...      depex-bytes HEX...\n"
        "    raw HEX... [large]    raw-text TEXT    raw-file PATH    ui TEXT    section TYPE HEX... [large]\n"
        "    fv VOLUME [unaligned] [large]                 a nested volume\n"
        "    begin compression [large] ... end             (compression type 0: stored as it is)\n"
        "    begin guid-defined GUID [attributes=BITS] [data-offset=N] [large] ... end\n"
        "  apriori GUID...            the apriori file: these PEIMs run first, in this order\n"
        "  corrupt volume|file|section NAME   damages the current volume or file, or the last section:\n"
        "      volume: signature header-checksum header-length-past-end ext-header-past-end\n"
        "              ext-entry-size-zero used-size-past-end length-past-section\n"
        "      file: header-checksum data-checksum size-below-header size-past-volume size-zero\n"
        "      section: size-past-file size-below-header data-offset-past-end\n"
        "  flash NAME [size=BYTES] [base=ADDRESS]      an NV flash image instead of a volume, with:\n"
        "    nv-volume [at=OFFSET] [length=BYTES] [header-length=BYTES] [block=BYTES] [fs=GUID] "
        "[signature=TEXT]\n"
        "    store auth|normal [at=OFFSET] [size=BYTES] [format=BYTE] [state=BYTE] [signature=GUID]\n"
        "    variable NAME GUID [state=BYTE] [attributes=BITS] [at=OFFSET] [data=HEX] [name-size=N]\n"
        "             [data-size=N] [start=N] [count=N] [pubkey=N]     (NAME '-' is the empty name)\n"
        "    working-block [at=OFFSET] [size=BYTES] [state=BYTE] [signature=GUID|old] [queue-size=N] "
        "[crc=N]\n"
        "    write [state=BYTE] [caller=GUID] [count=N] [private-size=N]\n"
        "    record [state=BYTE] [lba=N] [offset=N] [length=N] [relative=N] [private=HEX]\n"
        "    copy FROM LENGTH TO    fill AT LENGTH BYTE    (spare contents; applied last, in order)\n"
        "  Defaults: a 0x84000-byte image (erased 0xFF), the volume at 0 over the whole image with a "
        "0x48-byte\n"
        "  header, the store behind it up to 0x40000, variables one after another (4-byte aligned), the\n"
        "  working block at 0x41000 (0x1000 bytes) with its CRC, write counts from the records that follow.\n"
        "Images run in place: each is rebased to the address its section data gets (base + offset), and pad\n"
        "files and raw pad sections align it to its section alignment (put a PEIM's own raw section first).\n"
        "\n"
        "Exit status: 0 written, 2 a bad manifest or option (the error names the file and line).\n",
        out);
}

// Base 0 lets the prefix decide: "4096" and "0x1000" give the same value, and "010" is octal 8.
// The whole text must be used up, so "64K" gives nothing here although a manifest accepts such
// suffixes. Empty text gives nothing either, because no digit was consumed.
std::optional<std::uint64_t> Number(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

bool Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and the write then does nothing, so this
    // one test covers both cases.
    if (!out) {
        std::fprintf(stderr, "fv-build: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

// Works in three steps: read the options, parse the manifest, then build either a flash image or a
// volume. The output file is written before any listing is printed, so a failed write ends the run
// with no listing.
int main(int argc, char** argv) {
    std::string manifest_path;
    std::string output;
    std::string volume;
    // Optional, so that "--base 0" differs from no --base at all.
    std::optional<std::uint64_t> base;
    bool list = false;
    bool json = false;
    std::map<std::string, std::string> defines;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches the argument that belongs to the current option. It captures i by reference and
        // advances it, so the loop's own step then passes over the value. The next argument is
        // taken whatever it looks like: "-o --list" names a file called "--list". If there is
        // none, the program exits here and the callers need no check.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fv-build: %s needs %s\n", arg.c_str(), what);
                std::exit(kExitBadInput);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitDone;
        } else if (arg == "-o") {
            output = value("a file");
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--volume") {
            volume = value("a name");
        } else if (arg == "--base") {
            const char* text = value("an address");
            // An empty result can only mean unreadable text here, since a missing value has
            // already ended the program.
            base = Number(text);
            if (!base) {
                std::fprintf(stderr, "fv-build: --base %s is not a number\n", text);
                return kExitBadInput;
            }
        } else if (arg == "-D") {
            // The definition must be a separate argument; "-DNAME=VALUE" in one piece ends up as
            // an unknown option.
            const std::string definition = value("NAME=VALUE");
            // Splits at the first equals sign, so "A=b=c" defines A as "b=c" and "A=" defines it
            // as empty. "=x" has no name and is refused.
            const std::size_t equal = definition.find('=');
            if (equal == std::string::npos || equal == 0) {
                std::fprintf(stderr, "fv-build: -D %s is not NAME=VALUE\n", definition.c_str());
                return kExitBadInput;
            }
            // Assignment through the index makes the last of several definitions of one name
            // count.
            defines[definition.substr(0, equal)] = definition.substr(equal + 1);
        } else if (!arg.empty() && arg[0] == '-') {
            // Anything else with a leading dash is taken for an option, so a manifest whose name
            // starts with one has to be given as "./-name".
            std::fprintf(stderr, "fv-build: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return kExitBadInput;
        } else if (manifest_path.empty()) {
            manifest_path = arg;
        } else {
            std::fprintf(stderr, "fv-build: one manifest only (%s and %s)\n", manifest_path.c_str(),
                         arg.c_str());
            return kExitBadInput;
        }
    }
    // With -o alone the program writes the file and prints nothing, and with --json alone it
    // prints only the JSON.
    if (output.empty() && !json) {
        list = true; // nothing to write: show what it would be
    }
    // Covers parsing and both kinds of build, so a ManifestError from any of them ends in the one
    // handler below.
    try {
        fvbuild::Manifest manifest;
        if (manifest_path.empty()) {
            // The built-in definitions go in first and those from the command line are laid over
            // them. A -D with a known name replaces that value, and other names are added.
            std::map<std::string, std::string> built_in = simvm::pei::BuiltInDefines(false);
            for (const auto& [name, value] : defines) {
                built_in[name] = value;
            }
            manifest = fvbuild::ParseManifest(simvm::pei::BuiltInManifest(), "built-in", ".", built_in);
        } else {
            manifest = fvbuild::ParseManifestFile(manifest_path, defines);
        }
        bool flash = false;
        for (const fvbuild::FlashPlan& plan : manifest.flashes) {
            // A flash is built when --volume names it, or when no name was given and the manifest
            // has no volumes. With a flash F and a volume V, no option selects the volume path and
            // "--volume F" the flash. Without flashes the loop never runs, and a name that matches
            // none of them also goes to BuildVolume.
            flash = flash || plan.name == volume || (volume.empty() && manifest.volumes.empty());
        }
        if (flash) {
            const fvbuild::BuiltFlash built = fvbuild::BuildFlash(manifest, volume);
            if (!output.empty() && !Write(output, built.bytes)) {
                return kExitBadInput;
            }
            // JSON wins when both listings were asked for, which keeps standard output a single
            // JSON object.
            if (json) {
                std::fputs(fvbuild::FlashListingJson(built).c_str(), stdout);
            } else if (list) {
                std::fputs(fvbuild::FlashListing(built).c_str(), stdout);
            }
            return kExitDone;
        }
        // base is passed on as an optional, so the builder can tell whether an address was given.
        const fvbuild::BuiltVolume built = fvbuild::BuildVolume(manifest, volume, base);
        if (!output.empty() && !Write(output, built.bytes)) {
            return kExitBadInput;
        }
        if (json) {
            std::fputs(fvbuild::VolumeListingJson(built).c_str(), stdout);
        } else if (list) {
            std::fputs(fvbuild::VolumeListing(built).c_str(), stdout);
        }
    } catch (const fvbuild::ManifestError& error) {
        // Standard error takes the message, so a listing redirected from standard output never
        // contains it.
        std::fprintf(stderr, "fv-build: %s\n", error.what());
        return kExitBadInput;
    }
    return kExitDone;
}
