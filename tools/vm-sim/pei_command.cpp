// vm-sim pei: boots firmware volumes through the PEI core and shows what happened.
#include "vm_sim_command.h"

#include "built_in_images.h"
#include "ffs_reader.h"
#include "manifest.h"
#include "pei_runner.h"
#include "volume_builder.h"

#include "guest_memory.h"

#include <map>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;
using simvm::pei::VolumeImage;

const char* const kUsage =
    "usage: vm-sim pei [--fv FILE[@ADDRESS]]... [--guest plain|sev] [--boot-mode N] [--memory BASE:SIZE]\n"
    "                  [--temp-ram HEAP:STACK[:HOLE]] [--no-migration-ppi] [--no-dxe-ipl] [--json]\n"
    "\n"
    "Boots firmware volumes (made by fv-build) through the PEI core, PhaseOneKernel: the SEC stand-in hands\n"
    "it the first volume and temporary RAM, the core dispatches the volume's PEIMs, moves to permanent\n"
    "memory when a PEIM installs it, shadows itself and ends at the DXE IPL stand-in. The first --fv is the\n"
    "boot volume (at 0x1000000 unless @ADDRESS says); the boot volume must hold the core's PEI core file.\n"
    "Without --fv a built-in volume shows the main road (apriori file, dependencies, memory, migration,\n"
    "shadowing, delayed dispatch, the HOB list at the DXE IPL).\n"
    "\n"
    "  --guest plain|sev       the kind of guest (the built-in volume carries the matching core build)\n"
    "  --boot-mode N           set by SEC before the first PEIM runs (17: S3 resume)\n"
    "  --memory BASE:SIZE      the permanent memory the test PEIMs install (default 0x4000000:0x4000000)\n"
    "  --temp-ram HEAP:STACK[:HOLE]  sizes of temporary RAM at 0x900000 (default 0x10000:0x10000)\n"
    "  --no-migration-ppi      no temporary-RAM migration PPI: the core copies temporary RAM itself\n"
    "  --no-dxe-ipl            no DXE IPL PPI: the core ends in its dead loop\n"
    "  --json                  the report as one JSON object\n"
    "\n"
    "Prints the debug console, one line per dispatched PEIM (order, where it ran, image, entry point, "
    "result,\n"
    "name),\n"
    "the migration and shadowing, the status codes, the HOB list and how the boot ended.\n"
    "Exit status: 0 the DXE IPL was reached, 1 the firmware stopped (assertion, dead loop, crash), 2 bad "
    "input.\n";

// The guest memory a boot may not put a volume or memory into: the machine's fixed records and the SEC
// stand-in's own areas.
struct Range {
    std::uint64_t base;
    std::uint64_t size;
    const char* what;
};
constexpr Range kReserved[] = {
    {0x30000, 0x9000, "the hot-plug relocation area"},
    {0x806000, 0xB000, "the fixed records at 0x806000-0x810FFF"},
    {simvm::pei::kSecDataBase, 0x10000, "the SEC stand-in's data"},
};

bool Overlaps(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
    return a < b + b_size && b < a + a_size;
}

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

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "vm-sim pei: %s\n", message.c_str());
    return vmsim::kExitBadInput;
}

int PeiCommand(std::span<char* const> arguments) {
    vmsim::RunWithFixedAddresses("pei", arguments);
    BootConfig config;
    bool json = false;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> volume_files;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string arg = arguments[i];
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
            volume_files.emplace_back(text->substr(0, at), address);
        } else if (arg == "--guest") {
            const auto text = value();
            if (text == "plain") {
                config.guest = simvm::GuestKind::Plain;
            } else if (text == "sev") {
                config.guest = simvm::GuestKind::Sev;
            } else {
                return Fail("--guest is plain or sev");
            }
        } else if (arg == "--boot-mode") {
            const auto text = value();
            const auto mode = text ? Number(*text) : std::nullopt;
            if (!mode || *mode > 0xFFFFFFFFull) {
                return Fail("--boot-mode needs a number");
            }
            config.boot_mode = static_cast<std::uint32_t>(*mode);
        } else if (arg == "--memory") {
            const auto text = value();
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
            const auto hole = parts.size() == 3 ? Number(parts[2]) : std::optional<std::uint64_t>(0);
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

    if (volume_files.empty()) {
        try {
            const fvbuild::Manifest manifest =
                fvbuild::ParseManifest(simvm::pei::BuiltInManifest(), "built-in", ".",
                                       simvm::pei::BuiltInDefines(config.guest == simvm::GuestKind::Sev));
            fvbuild::BuiltVolume built = fvbuild::BuildVolume(manifest);
            config.volumes.push_back(VolumeImage{std::move(built.bytes), built.base});
        } catch (const fvbuild::ManifestError& error) {
            return Fail(error.what());
        }
    }
    for (const auto& [path, address] : volume_files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return Fail("cannot read " + path);
        }
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        if (!simvm::pei::VolumeHeaderRead(bytes)) {
            return Fail(path + ": not a firmware volume (no _FVH header that fits the file)");
        }
        config.volumes.push_back(VolumeImage{std::move(bytes), address.value_or(0)});
    }
    simvm::pei::VolumeAddressesAssign(config.volumes);

    // Everything must lie in guest memory and clear of each other and of the fixed records.
    const simvm::pei::TemporaryRam& ram = config.temporary_ram;
    std::vector<Range> used(std::begin(kReserved), std::end(kReserved));
    used.push_back({ram.base, ram.heap_size + ram.hole_size + ram.stack_size, "temporary RAM"});
    used.push_back({config.memory_base, config.memory_size, "permanent memory"});
    for (std::size_t i = 0; i < config.volumes.size(); ++i) {
        used.push_back({config.volumes[i].address, config.volumes[i].bytes.size(),
                        i == 0 ? "the boot volume" : "a volume"});
    }
    for (std::size_t i = 0; i < used.size(); ++i) {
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
    std::fputs(json ? simvm::pei::ReportJson(report).c_str() : simvm::pei::ReportText(report).c_str(),
               stdout);
    return report.result == BootResult::DxeIpl ? vmsim::kExitDone : vmsim::kExitFirmwareStopped;
}

const vmsim::VmSimCommand kPeiCommand("pei", "boots firmware volumes through the PEI core", PeiCommand);

} // namespace
