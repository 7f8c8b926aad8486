/*
 * Turns a line-based script into checked statements and plays them on a simulated SMM machine,
 * reporting what came of each. ParseSmmScript does the checking; RunSmmScript first scans the
 * statements to decide which devices and drivers are needed, builds and boots the machine in its
 * start lambda, then executes the statements in order. File-level pointers hand the current
 * machine, reporter and pending SMI work to callbacks that capture nothing, so they have to follow
 * the machine across a restart. The run loop relies on the parser's range checks, so statements
 * must be parsed with the processor count the machine is built with.
 */
#include "smm/smm_script.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "Platform/CpuInstructions.h"
#include "machine.h"
#include "pei/guid_text.h"
#include "smm/service_statements.h"
#include "smm/services_machine.h"

namespace simvm::smm {

// Written in the syntax ParseSmmScript reads, which drops everything from a # to the end of the
// line. hold 1 needs at least two processors, and the one hotplug add makes RunSmmScript reserve
// one extra slot.
const char* const kDefaultSmmScript = R"(# vm-sim smm: SecureModeCores on the simulated machine
# Initialisation ran at boot; every processor took its first SMI. The flash block service and the
# fault-tolerant writer found the flash: a write goes through the spare area to its block.
ftw write 0x10 0x100 48656c6c6f
# The power goes in the middle of the next write; the restart finishes it from the journal.
power-cut 6000
ftw write 0x10 0x100 576f726c64
restart
ftw write 0x10 0x200 0102
smi 0x01
# An AP that is late: the others meet without it, it leaves on its own.
hold 1
smi 0x02
release 1
# A processor is plugged in: relocated into SMRAM, it takes part in the SMIs after it.
hotplug add 9
smi 0x03
# SMM locks down; then a handler reads boot-services data, which is not present any more.
ready-to-lock
touch 0x40000000
)";

namespace {

// Base 0 lets the prefix choose the radix: 0x10 is 16, 10 is ten and 010 is 8. The whole word must
// be consumed, so 12z fails, and so does 08, where the octal reading stops at the 8. value is
// overwritten even when the result is false.
bool ParseNumber(const std::string& word, std::uint64_t& value) {
    if (word.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtoull(word.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

ScriptStatement Statement(ScriptVerb verb, unsigned line) {
    ScriptStatement s;
    s.Verb = verb;
    s.Line = line;
    return s;
}

// Takes two digits at a time, so 48656c6c6f gives the five bytes 48 65 6c 6c 6f. Empty text and an
// odd number of digits are refused before anything is appended; a bad digit further on leaves the
// earlier bytes in the vector.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& bytes) {
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint64_t value = 0;
        // The 0x put before each pair forces base 16; without it ParseNumber would read the pair
        // 10 as ten and 08 as an error.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !ParseNumber("0x" + text.substr(i, 2), value)) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// The statements of the service drivers; Words holds at least four (missing ones empty).
bool ParseServiceStatement(const std::vector<std::string>& words, ScriptStatement& s, std::string& problem) {
    const std::string& verb = words[0];
    // The caller pads words with empty strings, so the size does not tell how many words were
    // written. Counting the non-empty ones does, the verb included: ftw write 0x10 0x100 0102
    // counts 5.
    const auto count = static_cast<std::size_t>(
        std::count_if(words.begin(), words.end(), [](const std::string& w) { return !w.empty(); }));
    auto number = [&](const std::string& word, const char* what, std::uint64_t& value) {
        if (!ParseNumber(word, value)) {
            problem = "'" + verb + "' needs " + what + ", not '" + word + "'";
            return false;
        }
        return true;
    };
    if (verb == "ftw") {
        s.Verb = ScriptVerb::FtwWrite;
        s.More.resize(1);
        // The count test also guards words[4] below: padding only reaches four words, so the fifth
        // exists only if it was written.
        if (words[1] != "write" || count != 5) {
            problem = "'ftw' is 'ftw write LBA OFFSET HEX'";
            return false;
        }
        if (!number(words[2], "a block number", s.Argument) || !number(words[3], "an offset", s.More[0])) {
            return false;
        }
        if (!ParseHexBytes(words[4], s.Bytes)) {
            problem = "'ftw write' needs its data as pairs of hex digits, not '" + words[4] + "'";
            return false;
        }
        return true;
    }
    if (verb == "power-cut") {
        s.Verb = ScriptVerb::PowerCut;
        if (count != 2 || !number(words[1], "a command count", s.Argument) || s.Argument == 0) {
            // A number that does not parse has already left its own message in problem; the usage
            // text is for a wrong word count or a zero, where problem is still empty.
            problem = problem.empty() ? "'power-cut' is 'power-cut N' with N from 1" : problem;
            return false;
        }
        return true;
    }
    if (verb == "restart") {
        s.Verb = ScriptVerb::Restart;
        if (count != 1) {
            problem = "'restart' takes no argument";
            return false;
        }
        return true;
    }
    if (verb == "lockbox") {
        // Anything but save is provisionally taken as a restore; the check below refuses other
        // words, and the caller then discards the statement.
        s.Verb = words[1] == "save" ? ScriptVerb::LockBoxSave : ScriptVerb::LockBoxRestore;
        s.More.resize(2);
        if ((words[1] != "save" && words[1] != "restore") || count != 5) {
            problem = "'lockbox' is 'lockbox save|restore GUID ADDR LEN'";
            return false;
        }
        const auto guid = pei::ParseGuid(words[2]);
        if (!guid) {
            problem =
                "'lockbox' needs a GUID such as 11111111-2222-3333-4444-555555555555, not '" + words[2] + "'";
            return false;
        }
        std::memcpy(&s.Guid, &*guid, sizeof(s.Guid));
        return number(words[3], "an address", s.More[0]) && number(words[4], "a length", s.More[1]);
    }
    // No test of the verb here: ParseSmmScript passes in five verbs and the four others have
    // returned by now. A sixth verb added there without a branch above would be parsed as mor.
    s.Verb = ScriptVerb::Mor;
    s.Name = words[1];
    if (count != 3 || !IsMorVariable(s.Name)) {
        problem = "'mor' is 'mor MemoryOverwriteRequestControl|MemoryOverwriteRequestControlLock VALUE'";
        return false;
    }
    if (!number(words[2], "a byte", s.Argument) || s.Argument > 0xFF) {
        problem = problem.empty() ? "'mor' needs a byte, not '" + words[2] + "'" : problem;
        return false;
    }
    return true;
}

// Prints what the machine has logged since the last call. The Seen fields are indexes of the first
// entry not yet printed, so they hold only for one machine's logs and must go back to zero when a
// new machine starts with empty ones.
struct Reporter {
    std::FILE* Out;
    bool Raw;
    std::size_t DebugSeen = 0;
    std::size_t Com1Seen = 0;
    std::size_t TraceSeen = 0;

    void Flush(SmmMachine& m) {
        // Raw output is the access trace alone; the console and COM1 lines, and most of the
        // summary lines elsewhere, are left out.
        if (Raw) {
            const auto& all = machine().trace().all();
            for (; TraceSeen < all.size(); ++TraceSeen) {
                const Access& a = all[TraceSeen];
                std::fprintf(Out, "cpu%u %-3d w%u target=0x%llx value=0x%llx count=%llu %s\n", a.Processor,
                             static_cast<int>(a.Kind), a.Width, static_cast<unsigned long long>(a.Target),
                             static_cast<unsigned long long>(a.Value),
                             static_cast<unsigned long long>(a.Count), a.Module.c_str());
            }
            return;
        }
        const auto& debug = machine().debug_console().lines();
        for (; DebugSeen < debug.size(); ++DebugSeen) {
            std::fprintf(Out, "cpu%u dbg: %s\n", debug[DebugSeen].Processor, debug[DebugSeen].Text.c_str());
        }
        const auto& com1 = m.Platform().uart().lines();
        for (; Com1Seen < com1.size(); ++Com1Seen) {
            std::fprintf(Out, "cpu%u com1: %s\n", com1[Com1Seen].Processor, com1[Com1Seen].Text.c_str());
        }
        std::fflush(Out);
    }
};

// The APM value of the hypervisor's processor hot-plug SMI.
constexpr std::uint8_t kHotplugSmiValue = 4;

// RunSmmScript's stop handler captures nothing and TouchHandler is a plain function, so what they
// need of the run reaches them through these variables. The pointers refer to objects RunSmmScript
// owns.
Reporter* g_reporter = nullptr;
SmmMachine* g_machine = nullptr;
// The address the next SMI is to read; zero means none, so touch 0 runs an SMI without a read.
std::uint64_t g_touch = 0;
// What a service statement runs on the BSP of its SMI.
const std::function<void()>* g_in_smi = nullptr;
// Assertions the drivers failed while the flash had no power: the run goes on to the restart.
std::atomic<unsigned> g_stops_without_power{0};
// Null when the script runs on a plain SmmMachine, so the stop handler tests it before asking
// about the flash.
SmmServicesMachine* g_services = nullptr;
// The run's scratch flash file, removed also when a stop ends the process.
const std::filesystem::path* g_scratch_flash = nullptr;

// A root SMI handler that carries the script's own work into SMM: first the body a service
// statement left in g_in_smi, then one read of the touch address. It does nothing on an SMI for
// which neither was set.
EFI_STATUS EFIAPI TouchHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    if (g_in_smi != nullptr) {
        (*g_in_smi)();
    }
    if (g_touch != 0) {
        const std::uint64_t address = g_touch;
        // Cleared before the read because the read may not return; the address then serves one SMI
        // and no later one.
        g_touch = 0;
        // volatile keeps the compiler from dropping a load whose result nobody uses.
        volatile std::uint8_t value = *reinterpret_cast<volatile std::uint8_t*>(address);
        (void)value;
    }
    return EFI_SUCCESS;
}

std::string List(const std::vector<unsigned>& cpus) {
    if (cpus.empty()) {
        return "-";
    }
    std::string text;
    for (unsigned cpu : cpus) {
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return text;
}

// Sorts each processor by its state after the SMI: held ones are late whatever their count, ones
// whose SMI count rose have arrived, the rest are missing. With three processors and processor 1
// held it prints arrived 0,2, late 1 and missing -. before is indexed by processor number, so it
// must hold an entry for each one present now.
void ReportSmi(SmmMachine& m, std::FILE* out, const char* what, std::uint64_t value,
               const std::vector<std::uint64_t>& before) {
    std::vector<unsigned> arrived, late, missing;
    ProcessorSet& all = machine().processors();
    for (unsigned i = 0; i < all.count(); ++i) {
        Processor& p = all.at(i);
        if (p.Held.load()) {
            late.push_back(i);
        } else if (p.SmiCount.load() > before[i]) {
            arrived.push_back(i);
        } else {
            missing.push_back(i);
        }
    }
    const auto& smis = m.Smm().Smis();
    // The boot processor comes from the SMM core's latest SMI record, not from the counts; a dash
    // stands for no record at all.
    const std::string bsp = smis.empty() ? "-" : std::to_string(smis.back().Bsp);
    std::fprintf(out, "smi %s 0x%02llx: arrived %s  bsp %s  late %s  missing %s\n", what,
                 static_cast<unsigned long long>(value), List(arrived).c_str(), bsp.c_str(),
                 List(late).c_str(), List(missing).c_str());
}

std::vector<std::uint64_t> SmiCounts() {
    std::vector<std::uint64_t> counts;
    for (unsigned i = 0; i < machine().processors().count(); ++i) {
        counts.push_back(machine().processors().at(i).SmiCount.load());
    }
    return counts;
}

void RunSmi(SmmMachine& m, Reporter& r, const char* what, std::uint8_t value) {
    // The counts must be taken before the SMI, since arrival is judged by their rise. The flush
    // then puts the drivers' own lines ahead of the summary.
    const auto before = SmiCounts();
    m.Smi(value);
    r.Flush(m);
    if (!r.Raw) {
        ReportSmi(m, r.Out, what, value, before);
    }
}

} // namespace

// Reads one statement per line and stops at the first bad one, with its number, counted from 1, in
// error. Statements accepted before it stay in the vector, so a caller should use them only when
// the result is true.
bool ParseSmmScript(const std::string& text, unsigned cpus, std::vector<ScriptStatement>& statements,
                    ScriptError& error) {
    std::istringstream lines(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream stream(line);
        std::vector<std::string> words;
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
        if (words.empty()) {
            continue;
        }
        // Padding to four words makes the references below valid for short lines, with missing
        // words reading as empty. It never shrinks a longer line, so a size above 4 still reveals
        // surplus words. The references are taken after it because a resize can move the strings.
        words.resize(std::max<std::size_t>(words.size(), 4));
        const std::string &verb = words[0], &argument = words[1], &extra = words[2], &more = words[3];
        auto fail = [&](const std::string& message) {
            error = ScriptError{number, message};
            return false;
        };
        if (verb == "ftw" || verb == "power-cut" || verb == "restart" || verb == "lockbox" || verb == "mor") {
            // Restart is only a placeholder: each branch of ParseServiceStatement sets the verb.
            ScriptStatement s = Statement(ScriptVerb::Restart, number);
            std::string problem;
            if (!ParseServiceStatement(words, s, problem)) {
                return fail(problem);
            }
            statements.push_back(s);
            continue;
        }
        if (verb == "hotplug") {
            ScriptStatement s = Statement(ScriptVerb::HotplugAdd, number);
            if ((argument != "add" && argument != "remove") || !more.empty() || words.size() > 4) {
                return fail("'hotplug' is 'hotplug add APICID' or 'hotplug remove SELECTOR'");
            }
            // The argument is an APIC ID for add and a slot selector for remove; both are later
            // narrowed to 32 bits, which this limit makes lossless. Whether the slot exists is
            // checked at run time, when the machine's slot count is known.
            if (!ParseNumber(extra, s.Argument) || s.Argument > 0xFFFFFFFE) {
                return fail("'hotplug " + argument + "' needs a 32-bit number, not '" + extra + "'");
            }
            if (argument == "remove") {
                s.Verb = ScriptVerb::HotplugRemove;
                if (s.Argument == 0) {
                    return fail("the boot processor (selector 0) cannot be removed");
                }
            }
            statements.push_back(s);
            continue;
        }
        if (!extra.empty() || words.size() > 4) {
            return fail("'" + verb + "' takes at most one argument");
        }
        ScriptStatement s = Statement(ScriptVerb::Smi, number);
        const bool takes_cpu = verb == "hold" || verb == "release" || verb == "miss";
        if (verb == "smi" || verb == "touch" || takes_cpu) {
            if (!ParseNumber(argument, s.Argument)) {
                return fail("'" + verb + "' needs a number, not '" + argument + "'");
            }
            s.Verb = verb == "smi"       ? ScriptVerb::Smi
                     : verb == "touch"   ? ScriptVerb::Touch
                     : verb == "hold"    ? ScriptVerb::Hold
                     : verb == "release" ? ScriptVerb::Release
                                         : ScriptVerb::Miss;
            if (verb == "smi" && s.Argument > 0xFF) {
                return fail("an SMI value is one byte");
            }
            // Processor 0 is excluded, so with cpus at 2 only 1 is accepted. cpus stays fixed
            // during the parse: a processor added by an earlier hotplug line does not widen the
            // range. The run loop dereferences its processor pointer on the strength of this
            // check.
            if (takes_cpu && (s.Argument == 0 || s.Argument >= cpus)) {
                return fail("there is no AP " + argument + " (processors 1 to " + std::to_string(cpus - 1) +
                            ")");
            }
        } else if (verb == "ready-to-lock" || verb == "s3") {
            if (!argument.empty()) {
                return fail("'" + verb + "' takes no argument");
            }
            s.Verb = verb == "s3" ? ScriptVerb::S3 : ScriptVerb::ReadyToLock;
        } else {
            return fail("unknown statement '" + verb + "'");
        }
        statements.push_back(s);
    }
    return true;
}

namespace {

// What the script needs of the services machine: which devices and drivers.
struct ServiceNeeds {
    bool Any = false;
    bool Hotplug = false;
    bool Flash = false;
    bool LockBox = false;
    bool Mor = false;
    // How many hotplug add statements the whole script holds, removals and restarts not deducted;
    // RunSmmScript reserves that many extra slots.
    unsigned Adds = 0;
};

// Looks at the whole script before any machine exists, because devices, slots and drivers are
// fixed when it is built. Naming a flash file asks for the flash even if no statement uses it.
ServiceNeeds NeedsOf(const std::vector<ScriptStatement>& statements, bool flash_file) {
    ServiceNeeds needs;
    needs.Flash = flash_file;
    for (const ScriptStatement& s : statements) {
        needs.Adds += s.Verb == ScriptVerb::HotplugAdd ? 1 : 0;
        needs.Hotplug =
            needs.Hotplug || s.Verb == ScriptVerb::HotplugAdd || s.Verb == ScriptVerb::HotplugRemove;
        needs.Flash = needs.Flash || s.Verb == ScriptVerb::FtwWrite || s.Verb == ScriptVerb::PowerCut;
        needs.LockBox =
            needs.LockBox || s.Verb == ScriptVerb::LockBoxSave || s.Verb == ScriptVerb::LockBoxRestore;
        needs.Mor = needs.Mor || s.Verb == ScriptVerb::Mor;
        // A restart on its own also calls for the services machine, since the restart code tears
        // down and rebuilds that one and not the plain machine.
        needs.Any = needs.Any || s.Verb == ScriptVerb::Restart;
    }
    needs.Any = needs.Any || needs.Hotplug || needs.Flash || needs.LockBox || needs.Mor;
    return needs;
}

// RunSmmScript loads the drivers in the order given here and gives up at the first that fails. The
// default script, with hotplug and ftw statements, gets the first four.
std::vector<const char*> DriversFor(const ServiceNeeds& needs) {
    std::vector<const char*> drivers;
    if (needs.Hotplug) {
        drivers.insert(drivers.end(), {"PortAccessService", "CoreArrivalHandler"});
    }
    if (needs.Flash) {
        drivers.insert(drivers.end(), {"FlashBlockService", "SafeFlashWriter"});
    }
    if (needs.LockBox) {
        drivers.push_back("SealedBoxService");
    }
    if (needs.Mor) {
        drivers.push_back("MemoryClearLock");
    }
    return drivers;
}

// The variable volume's file of a run without --flash: the restart must find what the power cut left.
class ScratchFlashFile {
public:
    // mkstemp is used for its unique name; the file itself is deleted again at once. If it fails,
    // Path stays empty and the destructor has nothing to remove.
    ScratchFlashFile() {
        char name[] = "/tmp/vm-sim-smm-flash-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            ::close(fd);
            Path = name;
            std::filesystem::remove(Path); // the device creates it erased
        }
    }
    ~ScratchFlashFile() {
        if (!Path.empty()) {
            // The error_code overload does not throw on a failed removal, such as for a file
            // already gone, which matters in a destructor.
            std::error_code ignored;
            std::filesystem::remove(Path, ignored);
        }
    }
    // A copy would delete the same file a second time, perhaps while the other owner still needs
    // it.
    ScratchFlashFile(const ScratchFlashFile&) = delete;
    ScratchFlashFile& operator=(const ScratchFlashFile&) = delete;
    std::filesystem::path Path;
};

} // namespace

// Returns kRunDone after the last statement and kRunStopped when the machine or a driver fails to
// start. A stopped processor normally does not return here at all: the stop handler ends the
// process with kRunStopped.
int RunSmmScript(const SmmMachineOptions& options, const std::vector<ScriptStatement>& statements, bool raw,
                 std::FILE* out, const std::filesystem::path& flash_file) {
    const ServiceNeeds needs = NeedsOf(statements, !flash_file.empty());
    // Declared ahead of services so that on return the machine is destroyed first and its flash
    // file is removed after it.
    std::unique_ptr<ScratchFlashFile> scratch;
    SmmServicesOptions services_options;
    if (needs.Any) {
        services_options.Machine = options;
        // Each add in the script gets a slot of its own: two processors, no extra slots and one
        // add make a maximum of three.
        services_options.Machine.ExtraSlots += needs.Adds;
        services_options.Flash = needs.Flash;
        services_options.CpuHotplug = needs.Hotplug;
        if (needs.Flash) {
            if (flash_file.empty()) {
                scratch = std::make_unique<ScratchFlashFile>();
                g_scratch_flash = &scratch->Path;
            }
            services_options.FlashFile = flash_file.empty() ? scratch->Path : flash_file;
        }
    }
    // Exactly one of these two is set by start, depending on needs.Any. Statements that use
    // services set that flag in NeedsOf, so they find it non-null.
    std::unique_ptr<SmmServicesMachine> services;
    std::unique_ptr<SmmMachine> plain;
    Reporter reporter{out, raw};
    g_reporter = &reporter;
    // A processor that stops ends the run: its report first, then the exit status.
    // Every processor's pause calls the handler once a module has stopped: the first one reports.
    // While the flash has no power a failed assertion is what the power cut does to the drivers: the
    // run goes on to the restart, which starts them again.
    const auto on_stop = [](const DeadLoopStop&) {
        if (g_services != nullptr && g_services->HasFlash() && g_services->Flash().power_lost()) {
            ++g_stops_without_power;
            return true;
        }
        static std::atomic<bool> reported{false};
        // exchange lets one thread through; the others wait here so that they neither run on nor
        // print into the report.
        if (reported.exchange(true)) {
            for (;;) {
                std::this_thread::yield(); // the reporting thread ends the process
            }
        }
        if (g_reporter != nullptr && g_machine != nullptr) {
            g_reporter->Flush(*g_machine);
            std::fprintf(g_reporter->Out, "stopped: CPU %u in %s\n", machine().last_stopped_processor(),
                         machine().last_stopped_module().c_str());
            std::fflush(g_reporter->Out);
        }
        // _Exit runs no destructors and flushes no streams, so the output is flushed and the
        // scratch file removed by hand first.
        std::fflush(stdout);
        if (g_scratch_flash != nullptr) {
            std::error_code ignored;
            std::filesystem::remove(*g_scratch_flash, ignored);
        }
        std::_Exit(kRunStopped);
        return false;
    };
    // Makes the machine, boots SecureModeCores and loads the drivers the script needs: at the start and
    // at every restart.
    auto start = [&]() -> bool {
        if (needs.Any) {
            services = std::make_unique<SmmServicesMachine>(services_options);
        } else {
            plain = std::make_unique<SmmMachine>(options);
        }
        SmmMachine& m = services ? services->Machine() : *plain;
        g_machine = &m;
        g_services = services.get();
        // Set before the boot, together with the global pointers the handler reads, so that a stop
        // during initialisation is reported too.
        machine().set_dead_loop_handler(on_stop);
        // AllocateAddress takes the wanted address from page, which puts a boot-services data page
        // at a place a script can name in touch.
        EFI_PHYSICAL_ADDRESS page = kScriptBootServicesPage;
        m.Dxe().AllocatePages(AllocateAddress, EfiBootServicesData, 1, &page);
        const EFI_STATUS status = services ? services->Boot() : m.Boot();
        // Flushed before the status is checked, so that the driver's own messages come out ahead
        // of the failure line. The driver loop below does the same.
        reporter.Flush(m);
        if (EFI_ERROR(status)) {
            std::fprintf(out, "SecureModeCores failed to start: 0x%llx\n",
                         static_cast<unsigned long long>(status));
            return false;
        }
        // services is non-null whenever this list has entries, as each flag that adds a driver
        // also sets needs.Any.
        for (const char* driver : DriversFor(needs)) {
            const EFI_STATUS loaded = services->Load(driver);
            reporter.Flush(m);
            if (EFI_ERROR(loaded)) {
                std::fprintf(out, "%s failed to start: 0x%llx\n", driver,
                             static_cast<unsigned long long>(loaded));
                return false;
            }
        }
        // Each start has a new SMM core, so the handler has to be registered again; without it
        // touch and the in-SMI service statements would do nothing.
        EFI_HANDLE dispatch = nullptr;
        m.Smm().RegisterRootHandler(TouchHandler, &dispatch);
        return true;
    };
    if (!start()) {
        return kRunStopped;
    }
    // Runs body inside an SMI by way of TouchHandler. The pointer is valid only for this call, so
    // it is cleared once Smi has returned, which is after every processor has left SMM. It goes
    // through g_machine because a restart replaces the machine.
    const InSmiRunner in_smi = [&](const std::function<void()>& body) {
        g_in_smi = &body;
        g_machine->Smi();
        g_in_smi = nullptr;
    };
    for (const ScriptStatement& s : statements) {
        SmmMachine& m = *g_machine;
        // Argument is a processor number only for hold, release and miss. For other verbs, say an
        // APIC ID of 9 with three processors, this may be null and is not used.
        Processor* cpu =
            s.Argument < machine().processors().count() ? &machine().processors().at(s.Argument) : nullptr;
        switch (s.Verb) {
        case ScriptVerb::Smi:
            RunSmi(m, reporter, "", static_cast<std::uint8_t>(s.Argument));
            break;
        case ScriptVerb::Hold:
            cpu->Held = true;
            break;
        case ScriptVerb::Release: {
            // Read before Held is cleared: the processor may enter SMM at once, and a later
            // reading could already include that entry and report no SMI.
            const std::uint64_t before = cpu->SmiCount.load();
            cpu->Held = false;
            m.WaitAllOutOfSmm();
            reporter.Flush(m);
            if (!raw) {
                std::fprintf(out, "cpu%llu late: %s\n", static_cast<unsigned long long>(s.Argument),
                             cpu->SmiCount.load() > before ? "entered SMM after the others and left"
                                                           : "had no SMI");
            }
            break;
        }
        case ScriptVerb::Miss:
            // No statement clears this again, unlike hold, which has its release.
            cpu->NeverDeliver = true;
            break;
        case ScriptVerb::ReadyToLock:
            m.Smm().SignalReadyToLock();
            RunSmi(m, reporter, "ready-to-lock", 0);
            break;
        case ScriptVerb::S3:
            m.ResumeFromS3();
            reporter.Flush(m);
            if (!raw) {
                std::fprintf(out, "s3: every processor took its first SMI again; back in the S3 module\n");
            }
            break;
        case ScriptVerb::Touch:
            g_touch = s.Argument;
            RunSmi(m, reporter, "touch", 0);
            break;
        case ScriptVerb::HotplugAdd: {
            const auto selector =
                services->Hotplug().add(static_cast<std::uint32_t>(s.Argument), machine().config());
            if (!raw) {
                std::fprintf(
                    out, "hotplug add: APIC ID %llu %s\n", static_cast<unsigned long long>(s.Argument),
                    selector ? ("in slot " + std::to_string(*selector)).c_str() : "finds no free slot");
            }
            RunSmi(m, reporter, "hotplug", kHotplugSmiValue);
            break;
        }
        case ScriptVerb::HotplugRemove: {
            if (s.Argument >= services->Hotplug().slots()) {
                std::fprintf(out, "hotplug remove: there is no slot %llu\n",
                             static_cast<unsigned long long>(s.Argument));
                break;
            }
            // The eject count before and after the SMI tells whether the request was carried out;
            // the request alone ejects nothing that could be reported here.
            const unsigned before = services->Hotplug().ejects();
            services->Hotplug().request_removal(static_cast<std::uint32_t>(s.Argument));
            RunSmi(m, reporter, "hotplug", kHotplugSmiValue);
            if (!raw) {
                std::fprintf(out, "hotplug remove: slot %llu %s\n",
                             static_cast<unsigned long long>(s.Argument),
                             services->Hotplug().ejects() > before ? "ejected" : "not ejected");
            }
            break;
        }
        case ScriptVerb::FtwWrite: {
            // The stop handler raises this counter when a driver fails an assertion without flash
            // power, so a rise across the statement shows that this write was hit.
            const unsigned stops = g_stops_without_power.load();
            const std::string line = FtwWriteStatement(*services, in_smi, s.Argument, s.More[0], s.Bytes);
            reporter.Flush(m);
            if (!raw) {
                std::fprintf(out, "%s\n", line.c_str());
                if (g_stops_without_power.load() > stops) {
                    std::fprintf(out, "ftw write: a driver stopped after the power went\n");
                }
            }
            break;
        }
        case ScriptVerb::PowerCut:
            // The argument counts from now, not from the start: with 250 commands already done,
            // power-cut 6000 cuts at command 6250.
            services->Flash().cut_power_at(services->Flash().commands() + s.Argument);
            if (!raw) {
                std::fprintf(out, "power-cut: at flash command %llu\n",
                             static_cast<unsigned long long>(services->Flash().commands() + s.Argument));
            }
            break;
        case ScriptVerb::Restart:
            // The old machine's remaining output must be printed now, since its logs go away with
            // it.
            reporter.Flush(m);
            if (!raw) {
                std::fprintf(out, "restart: the machine and its SMM drivers start again%s\n",
                             needs.Flash ? " over the same flash" : "");
            }
            // The pointers are cleared before the machine is destroyed, so the stop handler cannot
            // reach it during the teardown. The reset comes before start because assigning a new
            // machine there would build it while the old one still existed, over the same flash
            // file.
            g_machine = nullptr;
            g_services = nullptr;
            services.reset();
            // The new logs begin empty; with the old indexes the first lines of the new boot would
            // be skipped.
            reporter.DebugSeen = reporter.Com1Seen = reporter.TraceSeen = 0;
            if (!start()) {
                return kRunStopped;
            }
            break;
        case ScriptVerb::LockBoxSave:
        case ScriptVerb::LockBoxRestore: {
            // More holds the address and then the length, in the order ParseServiceStatement
            // stored them.
            const std::string line =
                LockBoxStatement(*services, s.Verb == ScriptVerb::LockBoxSave, s.Guid, s.More[0], s.More[1]);
            reporter.Flush(m);
            if (!raw) {
                std::fprintf(out, "%s\n", line.c_str());
            }
            break;
        }
        case ScriptVerb::Mor: {
            const std::string line =
                MorStatement(*services, in_smi, s.Name, static_cast<std::uint8_t>(s.Argument));
            reporter.Flush(m);
            if (!raw) {
                std::fprintf(out, "%s\n", line.c_str());
            }
            break;
        }
        }
    }
    reporter.Flush(*g_machine);
    // The handler and the pointers refer to this function's locals, so they are withdrawn before
    // the reporter, the machine and the scratch file are destroyed.
    machine().set_dead_loop_handler(nullptr);
    g_reporter = nullptr;
    g_machine = nullptr;
    g_services = nullptr;
    g_scratch_flash = nullptr;
    return kRunDone;
}

} // namespace simvm::smm
