#include "smm/smm_script.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "Platform/CpuInstructions.h"
#include "machine.h"

namespace simvm::smm {

const char* const kDefaultSmmScript = R"(# vm-sim smm: SecureModeCores on the simulated machine
# Initialisation ran at boot; every processor took its first SMI.
smi 0x01
# An AP that is late: the others meet without it, it leaves on its own.
hold 1
smi 0x02
release 1
# SMM locks down; then a handler reads boot-services data, which is not present any more.
ready-to-lock
touch 0x40000000
)";

namespace {

bool ParseNumber(const std::string& word, std::uint64_t& value) {
    if (word.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtoull(word.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

struct Reporter {
    std::FILE* Out;
    bool Raw;
    std::size_t DebugSeen = 0;
    std::size_t Com1Seen = 0;
    std::size_t TraceSeen = 0;

    void Flush(SmmMachine& m) {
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

Reporter* g_reporter = nullptr;
SmmMachine* g_machine = nullptr;
std::uint64_t g_touch = 0;

EFI_STATUS EFIAPI TouchHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    if (g_touch != 0) {
        const std::uint64_t address = g_touch;
        g_touch = 0;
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
    const auto before = SmiCounts();
    m.Smi(value);
    r.Flush(m);
    if (!r.Raw) {
        ReportSmi(m, r.Out, what, value, before);
    }
}

} // namespace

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
        std::istringstream words(line);
        std::string verb, argument, extra;
        words >> verb >> argument >> extra;
        if (verb.empty()) {
            continue;
        }
        auto fail = [&](const std::string& message) {
            error = ScriptError{number, message};
            return false;
        };
        if (!extra.empty()) {
            return fail("'" + verb + "' takes at most one argument");
        }
        ScriptStatement s{ScriptVerb::Smi, 0, number};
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

int RunSmmScript(const SmmMachineOptions& options, const std::vector<ScriptStatement>& statements, bool raw,
                 std::FILE* out) {
    SmmMachine m(options);
    Reporter reporter{out, raw};
    g_reporter = &reporter;
    g_machine = &m;
    EFI_PHYSICAL_ADDRESS page = kScriptBootServicesPage;
    m.Dxe().AllocatePages(AllocateAddress, EfiBootServicesData, 1, &page);
    // A processor that stops ends the run: its report first, then the exit status.
    // Every processor's pause calls the handler once a module has stopped: the first one reports.
    machine().set_dead_loop_handler([](const DeadLoopStop&) {
        static std::atomic<bool> reported{false};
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
        std::fflush(stdout);
        std::_Exit(kRunStopped);
        return false;
    });
    const EFI_STATUS status = m.Boot();
    reporter.Flush(m);
    if (EFI_ERROR(status)) {
        std::fprintf(out, "SecureModeCores failed to start: 0x%llx\n",
                     static_cast<unsigned long long>(status));
        return kRunStopped;
    }
    EFI_HANDLE dispatch = nullptr;
    m.Smm().RegisterRootHandler(TouchHandler, &dispatch);
    for (const ScriptStatement& s : statements) {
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
        }
    }
    reporter.Flush(m);
    machine().set_dead_loop_handler(nullptr);
    g_reporter = nullptr;
    g_machine = nullptr;
    return kRunDone;
}

} // namespace simvm::smm
