/*
 * Runs one PEI boot inside its own process and turns what the firmware does into events for the
 * runner. Run readies the machine and its devices, hooks the debug console and the dead-loop
 * handler, then enters the core through SEC. From there control comes back in callbacks: console
 * bytes are gathered into lines, and the load addresses in those lines are kept by file GUID until
 * a dispatch status code or a shadow load needs them. Each route out goes through End, which sends
 * the HOB list before the final event and leaves the process.
 */
#include "boot_session.h"

#include "ap_start_record.h"
#include "s3_stand_in.h"

#include "ffs_reader.h"
#include "guid_text.h"
#include "machine.h"
#include "sec_stand_in.h"
#include "sev_hypervisor.h"

#include "Platform/CpuInstructions.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace simvm::pei {

namespace {

// Set by the constructor, for callbacks that have no session passed to them.
BootSession* gSession = nullptr;

// The two progress codes that StatusCode reads further; their data has to start with the 8-byte
// file handle.
constexpr std::uint32_t kDispatchBegin = 0x03020002;
constexpr std::uint32_t kDispatchEnd = 0x03020003;
// How far a HOB list is walked at the end of a boot that stopped (a broken list must not hang the report).
constexpr std::size_t kHobWalkLimit = 0x100000;
// The boot processor's GHCB page on an SEV-ES or SEV-SNP guest (among the fixed records).
constexpr std::uint64_t kBootGhcb = 0x809000;
constexpr std::uint32_t kGhcbMsr = 0xC0010130;
// CPUID 0: the highest leaf and the vendor "AuthenticAMD" (EBX, EDX, ECX).
constexpr CpuidResult kAmdVendor{0x0D, 0x68747541, 0x444D4163, 0x69746E65};

// Gives 0 when the key is missing or no hex digit follows it, which the dispatch record reads as
// "not known". With the key "at 0x", "Loading PEIM at 0x821000 EntryPoint=0x821240" gives
// 0x821000, as parsing stops at the space.
std::uint64_t HexAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 16);
}

} // namespace

// The configuration is kept by reference, so the caller's object has to outlive the session.
BootSession::BootSession(const BootConfig& config, int report_fd) : config_(config), events_(report_fd) {
    gSession = this;
}

BootSession& BootSession::Current() {
    if (gSession == nullptr) {
        std::fprintf(stderr, "sim/vm/pei: no boot session in this process\n");
        std::abort();
    }
    return *gSession;
}

void BootSession::Run() {
    GuestConfig guest = GuestConfig::of(config_.guest);
    if (config_.amd) {
        guest.Cpuid[{0, 0}] = kAmdVendor;
    }
    // The vendor leaf has to be in guest by now, as both the reset and the start of the other
    // processors take it.
    machine().reset(guest);
    if (config_.cpus > 1) {
        machine().processors().start(config_.cpus, guest, config_.apic_ids);
    }
    if (config_.guest == GuestKind::SevEs || config_.guest == GuestKind::SevSnp) {
        // The hypervisor answers the guest's VMGEXITs; the APs begin at the reset code and its jump table.
        hypervisor_ = std::make_unique<SevHypervisor>();
        machine().processor().write_msr(kGhcbMsr, kBootGhcb);
        machine().processors().set_reset_through_jump_table(true);
    }
    // The boot runs on one processor from the firmware's first instruction: interrupts are off.
    machine().set_interrupts_enabled(false);
    machine().debug_console().set_probe_value(static_cast<std::uint8_t>(config_.console_probe_value));
    // Both handlers capture this, so the session has to live as long as the machine can call them;
    // Run not returning keeps it alive.
    machine().debug_console().set_observer([this](const std::string&, char byte) { ConsoleByte(byte); });
    machine().set_dead_loop_handler([this](const DeadLoopStop& stop) { return DeadLoop(stop); });
    chipset_ = std::make_unique<ChipsetDevices>(HostBridge::Q35, machine().ports(), machine().mmio());
    if (config_.cpus > 1) {
        // The APs that the firmware starts take part in the clock's rounds.
        machine().clock().set_step_ns(config_.timer_step_ns);
    } else {
        chipset_->SetTimerReadStepNs(config_.timer_step_ns);
    }
    // Needs the chipset first, since the platform devices attach to its PCI side.
    platform_ = std::make_unique<PlatformDevices>(config_.platform, chipset_->Pci());
    if (!platform_->Error().empty()) {
        // End does not return, so a bad platform configuration stops here and the firmware is not
        // entered.
        End(BootResult::Stopped, "platform: " + platform_->Error(), "SEC");
    }
    if (config_.s3) {
        S3StandInsSetUp(*config_.s3);
    }
    SecEnter(*this);
}

CONST EFI_PEI_SERVICES** BootSession::Services() const {
    // The 8 bytes just below the IDT hold the pointer: a base of 0x810008 gives the slot 0x810000.
    // The base is read at each call, so the result follows an IDT that has moved.
    const std::uint64_t slot = machine().registers().IdtBase - sizeof(std::uint64_t);
    std::uint64_t value = 0;
    std::memcpy(&value, GuestMemory::pointer(slot), sizeof(value));
    return reinterpret_cast<CONST EFI_PEI_SERVICES**>(static_cast<std::uintptr_t>(value));
}

void BootSession::Call(const std::string& ppi, std::vector<std::uint64_t> arguments) {
    constexpr std::uint64_t kSecurityViolation = 0x800000000000001A;
    if (ppi == "Security" && arguments.size() >= 5) {
        // The test spans the whole "or": a security violation status or a nonzero fifth argument
        // stores the handle from the third, and otherwise 0 clears an earlier refusal. It has to
        // come before the arguments are moved into the event.
        security_refused_ = arguments[3] == kSecurityViolation || arguments[4] != 0 ? arguments[2] : 0;
    }
    events_.Call(PlatformCall{ppi, std::move(arguments)});
}

void BootSession::StatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                             const GUID* caller, const EFI_STATUS_CODE_DATA* data) {
    StatusCodeEntry entry;
    entry.type = type;
    entry.value = value;
    entry.instance = instance;
    if (caller != nullptr) {
        entry.caller = *caller;
    }
    if (data != nullptr) {
        entry.data_type = data->Type;
        // The payload starts HeaderSize bytes in, and Size counts the payload alone.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data) + data->HeaderSize;
        entry.data.assign(bytes, bytes + data->Size);
    }
    events_.StatusCode(entry);
    // Every code has been sent by now; only a dispatch begin or end that carries a full handle
    // goes on.
    if ((type & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE ||
        (value != kDispatchBegin && value != kDispatchEnd) || entry.data.size() < sizeof(std::uint64_t)) {
        return;
    }
    std::uint64_t handle = 0;
    std::memcpy(&handle, entry.data.data(), sizeof(handle));
    if (value == kDispatchEnd) {
        // It ran unless the security check refused it (the end code comes either way).
        if (handle != security_refused_) {
            // The handle is the address of the file's FFS header, whose first 16 bytes are its
            // name GUID.
            GUID name{};
            std::memcpy(&name, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(handle)),
                        sizeof(name));
            entered_.insert(GuidText(name));
        }
        // A refusal covers one dispatch only; left set, it would hide a later run of the same
        // file.
        security_refused_ = 0;
        return;
    }
    // A PEIM is about to run: where its last load put it.
    DispatchEntry dispatch;
    // The counter is shared with the shadow entries of LoadSeen, so both kinds fall into one
    // sequence starting at 1.
    dispatch.order = ++order_;
    dispatch.handle = handle;
    std::uint8_t type_byte = 0;
    // Also fills dispatch.file, which the load lookup below uses as its key.
    dispatch.name = FileName(reinterpret_cast<EFI_PEI_FILE_HANDLE>(handle), &dispatch.file, &type_byte);
    const auto load = loads_.find(GuidText(dispatch.file));
    if (load != loads_.end()) {
        dispatch.image = load->second.image;
        dispatch.entry = load->second.entry;
        dispatch.where = WhereOf(dispatch.entry);
    }
    dispatch.after_memory = after_memory_;
    dispatch.how = "dispatch";
    // Console lines name a file by GUID alone; this lets LoadSeen find its handle later.
    dispatched_[GuidText(dispatch.file)] = reinterpret_cast<EFI_PEI_FILE_HANDLE>(handle);
    events_.Dispatch(dispatch);
}

void BootSession::LoadSeen(EFI_PEI_FILE_HANDLE file, const GUID& guid, std::uint64_t image,
                           std::uint64_t entry) {
    const std::string key = GuidText(guid);
    // A later load replaces the earlier one, so a dispatch reports the newest address.
    loads_[key] = Load{image, entry};
    if (file == nullptr && dispatched_.count(key) != 0) {
        file = dispatched_.at(key);
    }
    std::uint8_t type = 0;
    GUID name_guid{};
    const std::string name = file != nullptr ? FileName(file, &name_guid, &type) : key;
    // A load of a PEIM that already ran, or of the core itself, is its shadow in permanent memory.
    if (after_memory_ && (entered_.count(key) != 0 || type == EFI_FV_FILETYPE_PEI_CORE)) {
        DispatchEntry dispatch;
        dispatch.order = ++order_;
        dispatch.file = guid;
        dispatch.name = name;
        dispatch.handle = reinterpret_cast<std::uintptr_t>(file);
        dispatch.image = image;
        dispatch.entry = entry;
        dispatch.where = WhereOf(entry);
        dispatch.after_memory = true;
        dispatch.how = "shadow";
        events_.Dispatch(dispatch);
    }
}

void BootSession::ModuleLoaded(EFI_PEI_FILE_HANDLE file, std::uint64_t image, std::uint64_t entry) {
    GUID guid{};
    std::memcpy(&guid, file, sizeof(guid));
    LoadSeen(file, guid, image, entry);
}

LoadedModule* BootSession::KeepModule(std::unique_ptr<LoadedModule> module) {
    // The vector holds owning pointers, so the returned address stays valid when the vector grows.
    modules_.push_back(std::move(module));
    return modules_.back().get();
}

std::string BootSession::WhereOf(std::uint64_t entry) const {
    for (const VolumeImage& volume : config_.volumes) {
        // Comparing first keeps the unsigned subtraction from wrapping, and subtracting avoids an
        // overflow of address plus size. A volume at 0x820000 of 0x1000 bytes takes in 0x820FFF
        // but not 0x821000.
        if (entry >= volume.address && entry - volume.address < volume.bytes.size()) {
            return "volume";
        }
    }
    if (entry >= config_.memory_base && entry - config_.memory_base < config_.memory_size) {
        return "memory";
    }
    // An entry outside guest memory belongs to a shared-object module; one inside it but in no
    // known range stays unknown.
    return entry >= GuestMemory::kEnd || entry < GuestMemory::kBase ? "module" : "";
}

std::string BootSession::FileName(EFI_PEI_FILE_HANDLE file, GUID* guid, std::uint8_t* type) const {
    EFI_FFS_FILE_HEADER header{};
    std::memcpy(&header, file, sizeof(header));
    *guid = header.Name;
    *type = header.Type;
    FfsFile view;
    view.name = header.Name;
    view.type = header.Type;
    view.header_size = (header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER2)
                                                                        : sizeof(EFI_FFS_FILE_HEADER);
    std::uint64_t size = FfsSize24(header.Size);
    if (view.header_size == sizeof(EFI_FFS_FILE_HEADER2)) {
        // A large file keeps its 64-bit size right after the 24-byte standard header, in place of
        // the 24-bit field.
        std::memcpy(&size, static_cast<const std::uint8_t*>(file) + 24, sizeof(size));
    }
    // A size below the header's would wrap the subtraction, and a huge one would span memory that
    // is not the file's; either leaves the view without data. A size of 0x1018 with a 24-byte
    // header gives 0x1000 bytes.
    if (size >= view.header_size && size < 0x10000000) {
        view.data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(file) + view.header_size,
                                                  size - view.header_size);
    }
    const std::string name = FileUiName(view);
    return name.empty() ? GuidText(header.Name) : name;
}

void BootSession::ConsoleByte(char byte) {
    // The console writes CR LF; the report keeps LF line ends.
    if (byte == '\r') {
        return;
    }
    line_ += byte;
    if (byte == '\n') {
        const std::string line = std::move(line_);
        // A moved-from string has no defined content, so it is cleared before the next byte is
        // added.
        line_.clear();
        // Sent before the line is interpreted, so the text precedes any assertion or shadow event
        // it causes.
        events_.Console(line);
        ConsoleLine(line);
    }
}

void BootSession::ConsoleLine(const std::string& line) {
    if (line.rfind("ASSERT ", 0) == 0) {
        events_.Assertion(line);
        ++assertions_seen_;
    } else if (line.rfind("Loading PEIM at ", 0) == 0) {
        // This longer prefix has to be tested before "Loading PEIM ", which it also matches;
        // otherwise the address would overwrite the GUID that the previous line left in loading_.
        const auto guid = ParseGuid(loading_);
        if (guid) {
            LoadSeen(nullptr, *guid, HexAfter(line, "at 0x"), HexAfter(line, "EntryPoint=0x"));
        }
    } else if (line.rfind("Loading PEIM ", 0) == 0) {
        // The prefix is 13 characters long and a GUID's text is 36.
        loading_ = line.substr(13, 36);
    } else if (line.rfind("Stack Hob:", 0) == 0) {
        // From this line on loads can count as shadows; the flag is not reset.
        after_memory_ = true;
    }
}

bool BootSession::DeadLoop(const DeadLoopStop& stop) {
    // Completes a partial line first, so that an ASSERT without a line end is counted before the
    // test below.
    if (!line_.empty()) {
        ConsoleByte('\n');
    }
    const bool new_assertion = assertions_seen_ > assertions_released_;
    // Only a loop that follows a new assertion can be released. With a limit of 2, the first two
    // assertions return true and the third ends the boot as "assertion"; a loop with no new
    // assertion ends it as "dead loop".
    if (new_assertion && config_.release_assertions && assertions_seen_ <= config_.assertion_limit) {
        assertions_released_ = assertions_seen_;
        return true;
    }
    End(BootResult::Stopped, new_assertion ? "assertion" : "dead loop", stop.Module);
}

void BootSession::End(BootResult result, const std::string& reason, const std::string& module,
                      const void* hob_list) {
    if (!line_.empty()) {
        events_.Console(line_);
        line_.clear();
    }
    if (ending_) {
        // The end itself stopped (the core's state is broken): end without the HOB list.
        events_.End(result, reason, module);
        _exit(1);
    }
    // Set before the core is called for its HOB list, because an assertion or dead loop in there
    // comes back into End.
    ending_ = true;
    if (hob_list == nullptr) {
        // A boot that stopped: its HOB list as far as the core has one.
        CONST EFI_PEI_SERVICES** services = Services();
        if (services != nullptr && machine().registers().IdtBase != 0) {
            VOID* list = nullptr;
            if ((*services)->GetHobList(services, &list) == EFI_SUCCESS) {
                hob_list = list;
            }
        }
    }
    if (config_.cpus > 1) {
        ApStartsRecord(*this, hypervisor_.get());
    }
    if (hob_list != nullptr) {
        std::vector<HobEntry> hobs;
        const auto* at = static_cast<const std::uint8_t*>(hob_list);
        std::size_t walked = 0;
        for (;;) {
            EFI_HOB_GENERIC_HEADER header;
            std::memcpy(&header, at, sizeof(header));
            // A length below the header's size, such as 0, would keep the walk from advancing. The
            // HOBs gathered so far are still sent.
            if (header.HobLength < sizeof(header) || walked + header.HobLength > kHobWalkLimit) {
                break;
            }
            hobs.push_back(HobEntry{reinterpret_cast<std::uintptr_t>(at), header.HobType, header.HobLength,
                                    std::vector<std::uint8_t>(at, at + header.HobLength)});
            // Tested after the push, so the end marker is part of the report.
            if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
                break;
            }
            walked += header.HobLength;
            at += header.HobLength;
        }
        events_.Hobs(reinterpret_cast<std::uintptr_t>(hob_list), hobs);
    }
    events_.End(result, reason, module);
    // Only the two planned ends give exit status 0. _exit skips static destructors and exit
    // handlers, so nothing is torn down under the stopped firmware.
    _exit(result == BootResult::DxeIpl || result == BootResult::WakingVector ? 0 : 1);
}

} // namespace simvm::pei
