// vm-sim pei: boots firmware volumes through the PEI core and shows what happened.
#include "vm_sim_command.h"

#include "built_in_images.h"
#include "ffs_reader.h"
#include "manifest.h"
#include "pei_modules_road.h"
#include "pei_runner.h"
#include "volume_builder.h"

#include "guest_memory.h"

#include <map>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;
using simvm::pei::VolumeImage;

// The parser below does not read this text, so a changed option, limit or default has to be
// changed here by hand too. The limit of 64 processors, for example, stands here, in the --cpus
// test and in its error message.
const char* const kUsage =
    "usage: vm-sim pei [--fv FILE[@ADDRESS]]... [--guest KIND] [--cpus N[:APICID,...]] [--amd]\n"
    "                  [--boot-mode N]\n"
    "                  [--s3 [--facs-version N] [--facs-flags N] [--ospm-flags N] [--waking-vector ADDR]\n"
    "                  [--x-waking-vector ADDR] [--boot-script-status N]]\n"
    "                  [--memory BASE:SIZE]\n"
    "                  [--temp-ram HEAP:STACK[:HOLE]] [--no-migration-ppi] [--no-dxe-ipl] [--json]\n"
    "                  [--flash FILE] [--tpm none|tis|fifo|crb] [--swtpm HOST:PORT] [--trigger-hob]\n"
    "\n"
    "Boots firmware volumes (made by fv-build) through the PEI core, PhaseOneKernel: the SEC stand-in hands\n"
    "it the first volume and temporary RAM, the core dispatches the volume's PEIMs, moves to permanent\n"
    "memory when a PEIM installs it, shadows itself and ends at the DXE IPL stand-in. The first --fv is the\n"
    "boot volume (at 0x1000000 unless @ADDRESS says); the boot volume must hold the core's PEI core file.\n"
    "Without --fv a built-in volume shows the main road (apriori file, dependencies, memory, migration,\n"
    "shadowing, delayed dispatch, the HOB list at the DXE IPL).\n"
    "\n"
    "  --guest KIND            plain, sev, sev-es, sev-snp or tdx: the kind of guest, as its processors\n"
    "                          report it (the built-in volume carries the SEV builds for the SEV kinds, the\n"
    "                          plain builds for plain and tdx)\n"
    "  --cpus N[:APICID,...]   N processors (at most 64), with these APIC IDs (default 0, 1, ...); the SEV\n"
    "                          guests' modules road starts the APs, lists them in the MP hand-off HOBs and\n"
    "                          says how each was started (INIT-SIPI-SIPI, through the SEV-ES AP jump table,\n"
    "                          or from a VMSA with the SEV-SNP APIC ID HOB)\n"
    "  --amd                   the processors are AMD's (one start-up IPI instead of two)\n"
    "  --boot-mode N           set by SEC before the first PEIM runs (17: S3 resume)\n"
    "  --s3                    resume from S3 (boot mode 17) on the modules road: the memory lock box, the\n"
    "                          AcpiS3Context and the FACS as the normal boot left them; the DXE IPL calls\n"
    "                          SleepWakeResume, the boot-script executor replays its script and the boot\n"
    "                          ends at the waking vector (default: version 2, 16-bit vector 0x9A000)\n"
    "  --facs-version N, --facs-flags N, --ospm-flags N, --waking-vector ADDR, --x-waking-vector ADDR\n"
    "                          the FACS fields the waking transfer follows\n"
    "  --boot-script-status N  what the boot-script executor reports back (non-zero: an error code)\n"
    "  --memory BASE:SIZE      the permanent memory the test PEIMs install (default 0x4000000:0x4000000)\n"
    "  --temp-ram HEAP:STACK[:HOLE]  sizes of temporary RAM at 0x900000 (default 0x10000:0x10000)\n"
    "  --no-migration-ppi      no temporary-RAM migration PPI: the core copies temporary RAM itself\n"
    "  --no-dxe-ipl            no DXE IPL PPI: the core ends in its dead loop\n"
    "  --json                  the report as one JSON object\n"
    "  --flash FILE            the virtual flash holds this NV image (fv-build's flash manifests), at\n"
    "                          0x70000000 with the variable flash information HOB naming it\n"
    "  --tpm none|tis|fifo|crb the TPM at 0xFED40000 and its register interface (default none)\n"
    "  --swtpm HOST:PORT       the TPM's commands go to swtpm there (default: the built-in responder)\n"
    "  --trigger-hob           leave the HOB that makes an S3 resume change the TPM platform authorisation\n"
    "\n"
    "With --flash, --tpm, --swtpm or --trigger-hob and no --fv the built-in volume carries the system's PEI\n"
    "modules instead: build settings, status codes, the fault-tolerant-write check, variables, SMRAM "
    "access,\n"
    "TPM detection and platform hierarchy (and on an SEV guest the TPM window and the launch secret); "
    "without\n"
    "--flash the flash holds a built-in NV image whose variables lie in the spare area after an interrupted\n"
    "write.\n"
    "\n"
    "Prints the debug console, one line per dispatched PEIM (order, where it ran, image, entry point, "
    "result,\n"
    "name),\n"
    "the migration and shadowing, the status codes, the HOB list and how the boot ended.\n"
    "Exit status: 0 the DXE IPL (or on --s3 the waking vector) was reached, 1 the firmware stopped "
    "(assertion, dead loop, crash), 2 bad "
    "input.\n";

// The guest memory a boot may not put a volume or memory into: the machine's fixed records and the SEC
// stand-in's own areas.
struct Range {
    // A range covers base up to, but not including, base + size. The text in what is put straight
    // into the error messages, so it has to read well in both places of "X overlaps Y".
    std::uint64_t base;
    std::uint64_t size;
    const char* what;
};
// These entries open the list of used ranges in PeiCommand, whose check tells them from the
// configurable ranges by their position. The end follows from base and size: 0x806000 + 0xB000 is
// 0x811000, so the last reserved byte is 0x810FFF.
constexpr Range kReserved[] = {
    {0x30000, 0x9000, "the hot-plug relocation area"},
    {0x806000, 0xB000, "the fixed records at 0x806000-0x810FFF"},
    {simvm::pei::kSecDataBase, 0x10000, "the SEC stand-in's data"},
    {simvm::pei::kApGhcbBase, simvm::pei::kApGhcbSize, "the processors' GHCB pages"},
};

// SEV, SEV-ES and SEV-SNP guests boot the SEV builds; plain and TDX guests the plain ones.
bool SevBuild(simvm::GuestKind guest) {
    return guest == simvm::GuestKind::Sev || guest == simvm::GuestKind::SevEs ||
           guest == simvm::GuestKind::SevSnp;
}

// Ranges that only touch do not overlap: 0x10000 bytes at 0x900000 end where a range at 0x910000
// begins, and the first comparison with a sum is then false. The sums are plain 64-bit additions,
// so PeiCommand tests a configurable range against guest memory before comparing it.
bool Overlaps(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
    return a < b + b_size && b < a + a_size;
}

// Base 0 lets the prefix choose the notation: 0x10 is 16, 010 is octal 8 and 10 is ten. The whole
// text must be used up, so "12k" gives no value, and neither does an empty string.
std::optional<std::uint64_t> Number(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Empty parts are kept, so the number of parts is the number of separators plus one: "a::b" gives
// three parts and an empty text gives one empty part. Callers rely on this count to check the
// shape of an option, and Number then refuses the empty parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// No value means the file could not be opened. An empty file is a value, a vector without bytes,
// and is left for the caller to judge.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Like its counterpart in the nv command, it hands back the status, so each check can end the
// command with one return.
int Fail(const std::string& message) {
    std::fprintf(stderr, "vm-sim pei: %s\n", message.c_str());
    return vmsim::kExitBadInput;
}

int PeiCommand(std::span<char* const> arguments) {
    vmsim::RunWithFixedAddresses("pei", arguments);
    BootConfig config;
    bool json = false;
    // Keeps the order of the --fv options, because the first one becomes the boot volume. The
    // files are read only after parsing, and an address that was not given stays empty until then.
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> volume_files;
    // Decides which built-in volume is made when there is no --fv. Besides the options that name
    // the platform's devices, --s3 and more than one processor set it. With --fv it has no effect.
    bool modules_road = false;
    std::string flash_file;
    bool s3 = false;
    // Remembers that an S3 detail was given. The check against --s3 waits until the loop is over,
    // so the two may come in either order.
    bool facs_options = false;
    simvm::pei::S3ResumeConfig s3_config;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string arg = arguments[i];
        // Takes the argument after the current option and moves i past it, so each branch must
        // call it just once. At the end of the command line it returns no value and leaves i
        // alone.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            return std::string(arguments[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return vmsim::kExitDone;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--no-migration-ppi") {
            config.ppis.temporary_ram_support = false;
        } else if (arg == "--no-dxe-ipl") {
            config.ppis.dxe_ipl = false;
        } else if (arg == "--fv") {
            const auto text = value();
            if (!text) {
                return Fail("--fv needs FILE[@ADDRESS]");
            }
            const std::size_t at = text->rfind('@');
            std::optional<std::uint64_t> address;
            if (at != std::string::npos) {
                address = Number(text->substr(at + 1));
                if (!address) {
                    return Fail("--fv " + *text + ": the address is not a number");
                }
            }
            // Without an '@' the position is npos, and substr then takes the whole text as the
            // path.
            volume_files.emplace_back(text->substr(0, at), address);
        } else if (arg == "--flash") {
            const auto text = value();
            if (!text) {
                return Fail("--flash needs FILE");
            }
            flash_file = *text;
            modules_road = true;
        } else if (arg == "--tpm") {
            // A missing value needs no test of its own: an empty optional is unequal to every
            // string, so it falls through to the last comparison and is refused. The value "none"
            // writes nothing to the interface setting but still selects the modules road.
            const auto text = value();
            modules_road = true;
            if (text == "tis") {
                config.platform.tpm = simvm::TpmInterface::Tis;
            } else if (text == "fifo") {
                config.platform.tpm = simvm::TpmInterface::Fifo;
            } else if (text == "crb") {
                config.platform.tpm = simvm::TpmInterface::Crb;
            } else if (text != "none") {
                return Fail("--tpm is none, tis, fifo or crb");
            }
        } else if (arg == "--swtpm") {
            const auto text = value();
            // A missing value is treated like a missing colon, so the port stays empty and one
            // test covers both. The last colon is used, which leaves earlier ones to the host
            // part. The port must be 1 to 65535, so the later cast to 16 bits keeps its value.
            const std::size_t colon = text ? text->rfind(':') : std::string::npos;
            const auto port = colon != std::string::npos ? Number(text->substr(colon + 1)) : std::nullopt;
            if (!port || *port == 0 || *port > 0xFFFF) {
                return Fail("--swtpm needs HOST:PORT");
            }
            config.platform.swtpm_host = text->substr(0, colon);
            config.platform.swtpm_port = static_cast<std::uint16_t>(*port);
            modules_road = true;
        } else if (arg == "--trigger-hob") {
            // The GUID is appended to a list, so giving the option twice leaves two entries.
            config.platform.trigger_hobs.push_back(
                {0x2B9FFB52, 0x1B13, 0x416F, {0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8}});
            modules_road = true;
        } else if (arg == "--guest") {
            // As with --tpm, a missing value matches none of the names and ends in the error
            // branch. The kind chosen here also decides later, through SevBuild, which builds go
            // into the built-in volume.
            const auto text = value();
            if (text == "plain") {
                config.guest = simvm::GuestKind::Plain;
            } else if (text == "sev") {
                config.guest = simvm::GuestKind::Sev;
            } else if (text == "sev-es") {
                config.guest = simvm::GuestKind::SevEs;
            } else if (text == "sev-snp") {
                config.guest = simvm::GuestKind::SevSnp;
            } else if (text == "tdx") {
                config.guest = simvm::GuestKind::Tdx;
            } else {
                return Fail("--guest is plain, sev, sev-es, sev-snp or tdx");
            }
        } else if (arg == "--amd") {
            config.amd = true;
        } else if (arg == "--cpus") {
            const auto text = value();
            // A missing value becomes an empty text, which Number refuses, so it gets the same
            // message as a bad count. Without a colon the position is npos and the whole text is
            // the count.
            const std::string argument = text.value_or("");
            const std::size_t colon = argument.find(':');
            const auto count = Number(argument.substr(0, colon));
            if (!count || *count == 0 || *count > 64) {
                return Fail("--cpus needs N[:APICID,...] with N from 1 to 64");
            }
            config.cpus = static_cast<unsigned>(*count);
            // The old value is kept in the expression so that '--cpus 1' does not undo a choice
            // made by an earlier option.
            modules_road = modules_road || config.cpus > 1;
            if (colon != std::string::npos) {
                std::stringstream ids(argument.substr(colon + 1));
                std::string id;
                // "4:0,2,4,6" yields four IDs. An empty field, as in "0,,2", is refused by Number,
                // while a comma at the very end adds no further ID.
                while (std::getline(ids, id, ',')) {
                    const auto apic_id = Number(id);
                    if (!apic_id || *apic_id > 0xFFFFFFFFu) {
                        return Fail("--cpus: APIC ID '" + id + "' is not a 32-bit number");
                    }
                    config.apic_ids.push_back(static_cast<std::uint32_t>(*apic_id));
                }
                // The list is all or nothing: with an explicit list, every processor needs an ID.
                // "2:" is refused too, because it yields no ID for two processors.
                if (config.apic_ids.size() != config.cpus) {
                    return Fail("--cpus: " + std::to_string(config.cpus) +
                                " processors need as many APIC IDs");
                }
            }
        } else if (arg == "--boot-mode") {
            const auto text = value();
            const auto mode = text ? Number(*text) : std::nullopt;
            if (!mode || *mode > 0xFFFFFFFFull) {
                return Fail("--boot-mode needs a number");
            }
            config.boot_mode = static_cast<std::uint32_t>(*mode);
        } else if (arg == "--s3") {
            s3 = true;
            modules_road = true;
        } else if (arg == "--facs-version" || arg == "--facs-flags" || arg == "--ospm-flags" ||
                   arg == "--waking-vector" || arg == "--x-waking-vector" || arg == "--boot-script-status") {
            const auto text = value();
            const auto number = text ? Number(*text) : std::nullopt;
            // The limit follows the width of the field: 8 bits for the FACS version, 64 bits for
            // the extended waking vector and the script status, 32 bits for the others. The casts
            // below therefore lose nothing. '--facs-version 256' is refused with "needs a number
            // up to 255".
            const std::uint64_t limit = arg == "--facs-version" ? 0xFF
                                        : arg == "--x-waking-vector" || arg == "--boot-script-status"
                                            ? ~0ull
                                            : 0xFFFFFFFFull;
            if (!number || *number > limit) {
                return Fail(arg + " needs a number up to " + std::to_string(limit));
            }
            if (arg == "--facs-version") {
                s3_config.facs_version = static_cast<std::uint8_t>(*number);
            } else if (arg == "--facs-flags") {
                s3_config.facs_flags = static_cast<std::uint32_t>(*number);
            } else if (arg == "--ospm-flags") {
                s3_config.ospm_flags = static_cast<std::uint32_t>(*number);
            } else if (arg == "--waking-vector") {
                s3_config.firmware_waking_vector = static_cast<std::uint32_t>(*number);
            } else if (arg == "--x-waking-vector") {
                s3_config.x_firmware_waking_vector = *number;
            } else {
                // Only --boot-script-status is left here, since the outer condition admits just
                // these six options. A new option added there needs its own branch above, or its
                // number would be stored as the status.
                s3_config.executor_status = *number;
            }
            facs_options = true;
        } else if (arg == "--memory") {
            const auto text = value();
            // A missing value gives an empty list, so base and size both stay empty and the one
            // test below covers it. "0x4000000" alone is a single part and fails the same way.
            const auto parts = text ? Split(*text, ':') : std::vector<std::string>{};
            const auto base = parts.size() == 2 ? Number(parts[0]) : std::nullopt;
            const auto size = parts.size() == 2 ? Number(parts[1]) : std::nullopt;
            if (!base || !size || *size == 0) {
                return Fail("--memory needs BASE:SIZE");
            }
            config.memory_base = *base;
            config.memory_size = *size;
        } else if (arg == "--temp-ram") {
            const auto text = value();
            const auto parts = text ? Split(*text, ':') : std::vector<std::string>{};
            const auto heap = !parts.empty() ? Number(parts[0]) : std::nullopt;
            const auto stack = parts.size() >= 2 ? Number(parts[1]) : std::nullopt;
            // An omitted hole counts as zero, but a third part that is present must be a number.
            // Four parts would also give zero here, which is why the test below looks at the
            // number of parts as well.
            const auto hole = parts.size() == 3 ? Number(parts[2]) : std::optional<std::uint64_t>(0);
            // The empty optionals are tested first because the later terms dereference them. The
            // heap and the stack must be non-zero multiples of 16, while the hole may be zero or
            // any multiple of 8: a hole of 0x18 passes, a heap of 0x18 does not.
            if (!heap || !stack || !hole || parts.size() > 3 || *heap == 0 || *stack == 0 ||
                *heap % 16 != 0 || *stack % 16 != 0 || *hole % 8 != 0) {
                return Fail("--temp-ram needs HEAP:STACK[:HOLE] (sizes, multiples of 16 and 8)");
            }
            config.temporary_ram.heap_size = *heap;
            config.temporary_ram.stack_size = *stack;
            config.temporary_ram.hole_size = *hole;
        } else {
            return Fail("unknown option " + arg + " (vm-sim pei --help)");
        }
    }

    // Without --s3 these values would never reach config, so they are refused instead of being
    // dropped silently.
    if (facs_options && !s3) {
        return Fail("the FACS and boot-script options need --s3");
    }
    if (s3) {
        if (!volume_files.empty()) {
            return Fail("--s3 boots the modules road: it takes no --fv");
        }
        // Replaces whatever --boot-mode gave, wherever it stood on the command line. The S3
        // settings enter config only here, so a normal boot leaves config.s3 as it was.
        config.boot_mode = 17;
        config.s3 = s3_config;
    }
    if (!flash_file.empty()) {
        // An unreadable file leaves the optional empty, which is the failure tested next. Later
        // steps also use this optional to tell whether there is a flash at all.
        config.platform.flash = ReadFile(flash_file);
        if (!config.platform.flash) {
            return Fail("cannot read " + flash_file);
        }
    }
    // There are three sources of volumes: the modules volume, the main-road volume or the files
    // given. Files win even when a modules option is set; the flash, TPM and guest settings then
    // stay in config, but no built-in volume or NV image is made.
    if (volume_files.empty() && modules_road) {
        // Computed once because the manifest and its defines must describe the same kind of build.
        const bool sev = SevBuild(config.guest);
        try {
            const fvbuild::Manifest manifest = fvbuild::ParseManifest(
                simvm::pei::PeiModulesManifest(sev, s3), "built-in", ".", simvm::pei::PeiModulesDefines(sev));
            fvbuild::BuiltVolume built = fvbuild::BuildVolume(manifest);
            config.volumes.push_back(VolumeImage{std::move(built.bytes), built.base});
            // An image from --flash is kept, otherwise the built-in NV image is built. Only the
            // modules road does this, so a boot from --fv files has a flash only if one was named.
            if (!config.platform.flash) {
                config.platform.flash =
                    fvbuild::BuildFlash(
                        fvbuild::ParseManifest(simvm::pei::BuiltInNvManifest(), "built-in", "."))
                        .bytes;
            }
        } catch (const fvbuild::ManifestError& error) {
            // A fault in a built-in manifest, whether the volume's or the NV image's, ends as bad
            // input with status 2, before anything is booted.
            return Fail(error.what());
        }
    } else if (volume_files.empty()) {
        try {
            const fvbuild::Manifest manifest =
                fvbuild::ParseManifest(simvm::pei::BuiltInManifest(), "built-in", ".",
                                       simvm::pei::BuiltInDefines(SevBuild(config.guest)));
            fvbuild::BuiltVolume built = fvbuild::BuildVolume(manifest);
            config.volumes.push_back(VolumeImage{std::move(built.bytes), built.base});
        } catch (const fvbuild::ManifestError& error) {
            return Fail(error.what());
        }
    }
    for (const auto& [path, address] : volume_files) {
        std::optional<std::vector<std::uint8_t>> read = ReadFile(path);
        if (!read) {
            return Fail("cannot read " + path);
        }
        std::vector<std::uint8_t> bytes = std::move(*read);
        // The header is checked while the path is still at hand for the message, and before the
        // bytes are moved into config.
        if (!simvm::pei::VolumeHeaderRead(bytes)) {
            return Fail(path + ": not a firmware volume (no _FVH header that fits the file)");
        }
        // Zero stands for "no address given", so an explicit '@0' cannot be told apart from
        // leaving the address out.
        config.volumes.push_back(VolumeImage{std::move(bytes), address.value_or(0)});
    }
    // Has to come before the ranges are collected, because they take their bases from the volumes'
    // address fields.
    simvm::pei::VolumeAddressesAssign(config.volumes);

    // Everything must lie in guest memory and clear of each other and of the fixed records.
    const simvm::pei::TemporaryRam& ram = config.temporary_ram;
    // The reserved ranges must come first: the check below takes an index under
    // std::size(kReserved) to mean a fixed range.
    std::vector<Range> used(std::begin(kReserved), std::end(kReserved));
    // Heap, hole and stack count as one block, so nothing may be placed in the hole either. A heap
    // and a stack of 0x10000 without a hole take 0x20000 bytes from ram.base.
    used.push_back({ram.base, ram.heap_size + ram.hole_size + ram.stack_size, "temporary RAM"});
    used.push_back({config.memory_base, config.memory_size, "permanent memory"});
    if (config.platform.flash) {
        used.push_back({config.platform.flash_base, config.platform.flash->size(), "the flash"});
    }
    for (std::size_t i = 0; i < config.volumes.size(); ++i) {
        used.push_back({config.volumes[i].address, config.volumes[i].bytes.size(),
                        i == 0 ? "the boot volume" : "a volume"});
    }
    // Each range is compared with those before it, so every pair is looked at once, and the later
    // entry is named first. With the default temporary RAM, '--memory 0x800000:0x100000' ends at
    // 0x900000 and stops with "permanent memory overlaps the fixed records at 0x806000-0x810FFF".
    for (std::size_t i = 0; i < used.size(); ++i) {
        // Reserved ranges skip this test, as they are constants and not something the user can
        // place. For the others it must precede the overlap test, whose sums expect ranges that
        // lie within guest memory.
        if (i >= std::size(kReserved) && !simvm::GuestMemory::contains(used[i].base, used[i].size)) {
            return Fail(std::string(used[i].what) + " does not fit guest memory (0x10000-0x7FFEFFFF)");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (Overlaps(used[i].base, used[i].size, used[j].base, used[j].size)) {
                return Fail(std::string(used[i].what) + " overlaps " + used[j].what);
            }
        }
    }

    const BootReport report = simvm::pei::Boot(config);
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // while fputs writes it. The report is printed whether or not the boot reached its goal; only
    // the status below tells the two apart.
    std::fputs(json ? simvm::pei::ReportJson(report).c_str() : simvm::pei::ReportText(report).c_str(),
               stdout);
    // Either end counts as success, and the result is not compared with --s3. Any other result
    // gives status 1, including the dead loop that --no-dxe-ipl leads to.
    return report.result == BootResult::DxeIpl || report.result == BootResult::WakingVector
               ? vmsim::kExitDone
               : vmsim::kExitFirmwareStopped;
}

// Holds the name that main matches, the summary for its overview and the function that receives
// the arguments after 'pei'.
const vmsim::VmSimCommand kPeiCommand("pei", "boots firmware volumes through the PEI core", PeiCommand);

} // namespace
