/*
 * Plays the hypervisor for a simulated SEV guest by handling the machine's VMGEXIT, PVALIDATE and
 * RMPADJUST. A VMGEXIT enters through exit(), where the GHCB MSR selects either the MSR protocol,
 * answered in that MSR, or a GHCB page in guest memory, answered in the fields of that page. SVSM
 * calls arrive by the MSR path but take their arguments and results from the registers and the
 * calling area. These paths share the sets of private, validated and VMSA pages, so a change made
 * by one is seen by the others. Lock guards that state and the request logs, and a test's fault
 * settings must be in place before the request they are meant to affect.
 */
#include "sev_hypervisor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_memory.h"
#include "machine.h"

namespace simvm {

namespace {

constexpr std::uint32_t kGhcbMsr = 0xC0010130;
// Has two uses: the offset within a 4 KiB page, and the request code in the low 12 bits of the
// GHCB MSR. A GHCB address is page-aligned, so those bits are zero exactly when the MSR names a
// page.
constexpr std::uint64_t kPageMask = 0xFFF;
constexpr std::uint64_t kSize2M = 0x200000;

// GHCB page fields, at the offsets the GHCB protocol gives them.
constexpr std::uint32_t kRax = 0x1F8, kRcx = 0x308, kRdx = 0x310, kRbx = 0x318, kExitCode = 0x390,
                        kExitInfo1 = 0x398, kExitInfo2 = 0x3A0, kScratch = 0x3A8, kValidBitmap = 0x3F0;
// In the SVM event format: vector 0x0D in the low byte, type 3 (exception) in bits 10:8 and the
// valid flag in bit 31.
constexpr std::uint64_t kGpEvent = 0x8000030D;

// Exit codes.
constexpr std::uint64_t kDr7Write = 0x37, kRdtsc = 0x6E, kRdpmc = 0x6F, kCpuid = 0x72, kInvd = 0x76,
                        kIoio = 0x7B, kMsr = 0x7C, kVmmcall = 0x81, kRdtscp = 0x87, kWbinvd = 0x89,
                        kMonitor = 0x8A, kMwait = 0x8B, kMmioRead = 0x80000001, kMmioWrite = 0x80000002,
                        kApResetHold = 0x80000004, kPageStateChange = 0x80000010, kApCreation = 0x80000013,
                        kUnsupported = 0x8000FFFF;

// MSR protocol requests and answers.
constexpr std::uint64_t kRegisterGhcb = 0x012, kRegisterGhcbAnswer = 0x013, kCpuidRequest = 0x004,
                        kCpuidAnswer = 0x005, kSvsmRequest = 0x016, kSvsmAnswer = 0x017, kTerminate = 0x100;

// SVSM results and calls.
constexpr std::uint64_t kSvsmSuccess = 0, kSvsmBusy = 0x80000007, kSvsmUnsupportedCall = 0x80000002,
                        kSvsmSizeMismatch = 0x80001006, kSvsmInvalidParameter = 0x80000005,
                        kSvsmCorePvalidate = 1, kSvsmCoreCreateVcpu = 2, kSvsmCoreDeleteVcpu = 3;

// The VMSA fields the hypervisor reads to run an AP: CS (selector, attributes, limit, base) and RIP.
constexpr std::uint32_t kVmsaCsBase = 0x018, kVmsaRip = 0x178;
// The VMSA bit in the RMPADJUST attributes; the low byte of the same value is the target VMPL.
constexpr std::uint64_t kRmpVmsa = 1ull << 16;

std::uint64_t Field(const std::uint8_t* ghcb, std::uint32_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, ghcb + offset, 8);
    return value;
}

// The bitmap has one bit for each 8-byte field. For kRax, 0x1F8 / 8 is bit 63, which is bit 7 of
// the byte at 0x3F0 + 7. The value is stored even when valid is false, so only the bit tells the
// guest not to use it.
void SetField(std::uint8_t* ghcb, std::uint32_t offset, std::uint64_t value, bool valid = true) {
    std::memcpy(ghcb + offset, &value, 8);
    const std::uint32_t bit = offset / 8;
    if (valid) {
        ghcb[kValidBitmap + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    } else {
        // The bit has to be cleared, not just left alone: the guest may have set it for its own
        // input in the same field, and the result would then look valid.
        ghcb[kValidBitmap + bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
    }
}

std::uint64_t Mask(unsigned size) {
    // A size of 8 needs its own case because shifting a 64-bit value by 64 is undefined. A size of
    // 2 gives 0xFFFF.
    return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

} // namespace

SevHypervisor::SevHypervisor() {
    // The three handlers capture this, so the object must stay at one address and remain alive
    // while they are installed.
    machine().set_vmg_exit_model([this](Processor& p, const std::string& module) { exit(p, module); });
    machine().set_pvalidate_model(
        [this](Processor&, std::uint64_t address, std::uint32_t size, bool validate, bool& unchanged) {
            return pvalidate(address, size, validate, unchanged);
        });
    machine().set_rmpadjust_model([this](Processor& p, std::uint64_t address, std::uint64_t attributes) {
        return rmpadjust(p, address, attributes);
    });
}

SevHypervisor::~SevHypervisor() {
    // Without this the machine would keep handlers that point to a destroyed object.
    machine().set_vmg_exit_model(nullptr);
    machine().set_pvalidate_model(nullptr);
    machine().set_rmpadjust_model(nullptr);
}

std::vector<RmpAdjustCall> SevHypervisor::rmpadjusts() const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Returns a copy made under the lock, so a test can walk it while guest processors go on
    // adding records. The other list getters do the same.
    return RmpAdjusts;
}

std::vector<ApCreation> SevHypervisor::ap_creations() const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return ApCreations;
}

bool SevHypervisor::page_vmsa(std::uint64_t address) const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // The set holds page start addresses, so any address within a page finds its entry.
    return Vmsas.count(address & ~kPageMask) != 0;
}

std::uint32_t SevHypervisor::rmpadjust(Processor& p, std::uint64_t address, std::uint64_t attributes) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Only a 4 KiB-aligned page for a less privileged VMPL (the guest runs at VMPL 0 here).
    std::uint32_t result = RmpAdjustFailure;
    // A failure chosen by the test takes precedence over this check. The low attribute byte is the
    // target VMPL, and 0 is refused because it is the guest's own level. Attributes of 0x10001
    // name VMPL 1 and mark the page a VMSA.
    if (result == 0 && ((address & kPageMask) != 0 || (attributes & 0xFF) == 0)) {
        result = 1;
    }
    if (result == 0) {
        // A successful call without the VMSA bit removes the mark, so the same instruction makes
        // and unmakes a VMSA. A failed call leaves the set as it was but is still recorded below.
        if ((attributes & kRmpVmsa) != 0) {
            Vmsas.insert(address);
        } else {
            Vmsas.erase(address);
        }
    }
    RmpAdjusts.push_back(RmpAdjustCall{p.index(), address, attributes, result});
    return result;
}

// A create runs the AP from its VMSA (which must be a VMSA page) at CS base + RIP; a destroy stops the
// hypervisor's copy. Anything else, or an AP the machine does not have, is refused (ExitInfo1 = 1).
void SevHypervisor::ap_creation(std::uint8_t* ghcb, std::uint64_t info1, std::uint64_t vmsa) {
    // ExitInfo1 packs three values: 0x0000000300010001 is APIC ID 3, VMPL 1 and request 1
    // (create).
    ApCreation request{static_cast<std::uint32_t>(info1 >> 32),
                       static_cast<unsigned>(info1 & 0xFFFF),
                       static_cast<unsigned>((info1 >> 16) & 0xFF),
                       vmsa,
                       0,
                       false};
    Processor* target = machine().processors().by_apic_id(request.ApicId);
    if (request.Request == 1) {
        request.SevFeatures = Field(ghcb, kRax);
        // The lookup uses the address as given, without rounding, so one that is not page-aligned
        // is refused. The range check must pass before the page is read below.
        request.Accepted = target != nullptr && Vmsas.count(vmsa) != 0 && GuestMemory::contains(vmsa, 0x1000);
    } else {
        request.Accepted = request.Request == 2 && target != nullptr;
    }
    ApCreations.push_back(request);
    SetField(ghcb, kExitInfo1, request.Accepted ? 0 : 1);
    if (request.Accepted && request.Request == 1) {
        const std::uint8_t* page = GuestMemory::pointer(vmsa);
        // The start address is the sum of the two fields: a CS base of 0xFFFF0000 and a RIP of
        // 0xFFF0 give 0xFFFFFFF0. The record and the guest's answer are already written by this
        // point.
        machine().processors().create_from_vmsa(*target, Field(page, kVmsaCsBase) + Field(page, kVmsaRip));
    }
}

std::vector<SevExit> SevHypervisor::exits() const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return Exits;
}

std::vector<SevExit> SevHypervisor::exits_of(std::uint64_t code) const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    std::vector<SevExit> found;
    for (const SevExit& e : Exits) {
        // The two protocols number their requests separately, so MSR protocol records are left out
        // to keep an equal number from matching.
        if (!e.MsrProtocol && e.Code == code) {
            found.push_back(e);
        }
    }
    return found;
}

std::vector<PageStateRequest> SevHypervisor::page_state_requests() const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return PageStateRequests;
}

std::vector<SvsmCall> SevHypervisor::svsm_calls() const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return SvsmCalls;
}

unsigned SevHypervisor::pvalidates(std::uint32_t page_size) const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Any nonzero size selects the 2 MiB count. Both counts include requests made through the SVSM
    // and those that end in a size mismatch, but not those rejected as bad input.
    return page_size == 0 ? Pvalidates4K : Pvalidates2M;
}

bool SevHypervisor::page_private(std::uint64_t address) const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return Private.count(address & ~kPageMask) != 0;
}

bool SevHypervisor::page_validated(std::uint64_t address) const {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return Validated.count(address & ~kPageMask) != 0;
}

void SevHypervisor::answer_with_event(std::uint64_t exit_code, std::uint64_t event) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Holds one event for each exit code: a second call before the exit replaces the first, and
    // the exit that uses the event removes it.
    Events[exit_code] = event;
}

void SevHypervisor::leave_results_invalid(std::uint64_t exit_code) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Unlike an event, this is not used up; it applies to every later exit with the code.
    InvalidResults.insert(exit_code);
}

bool SevHypervisor::small(std::uint64_t address) const {
    // Rounds down to the 2 MiB boundary, the form in which map_small() stores its ranges. It takes
    // no lock itself, so the caller must hold it.
    return SmallRanges.count(address & ~(kSize2M - 1)) != 0;
}

void SevHypervisor::exit(Processor& p, const std::string& module) {
    // Held for the whole exit, so exits of different processors are handled one at a time and the
    // helpers below need no lock of their own. It must be recursive because an SVSM call reaches
    // pvalidate(), which locks again.
    std::lock_guard<std::recursive_mutex> guard(Lock);
    const std::uint64_t msr = p.read_msr(kGhcbMsr);
    if ((msr & kPageMask) != 0) {
        msr_protocol(p, msr);
        return;
    }
    if (!GuestMemory::contains(msr, 0x1000)) {
        // Without a page there is nowhere to write an answer, so the run ends here with the
        // processor and address named.
        std::fprintf(stderr, "sim/vm: CPU %u: VMGEXIT with a GHCB at 0x%llx outside guest memory\n",
                     p.index(), static_cast<unsigned long long>(msr));
        std::abort();
    }
    ghcb_exit(p, GuestMemory::pointer(msr), module);
}

void SevHypervisor::msr_protocol(Processor& p, std::uint64_t request) {
    const std::uint64_t code = request & kPageMask;
    Exits.push_back(SevExit{p.index(), true, code, request, 0, 0});
    switch (code) {
    case kRegisterGhcb:
        // Repeats the page address with the answer code in the low bits: 0x7E000012 becomes
        // 0x7E000013.
        p.write_msr(kGhcbMsr, (request & ~kPageMask) | kRegisterGhcbAnswer);
        return;
    case kCpuidRequest: {
        // Each request returns one register, for subleaf 0. In 0x8000001F40000004 the function is
        // 0x8000001F and bits 31:30 are 1, so the answer carries EBX in its high half and
        // 0x40000005 in its low half.
        const unsigned reg = static_cast<unsigned>((request >> 30) & 3);
        const CpuidResult r = machine().cpuid(static_cast<std::uint32_t>(request >> 32), 0);
        const std::uint32_t value = reg == 0 ? r.Eax : reg == 1 ? r.Ebx : reg == 2 ? r.Ecx : r.Edx;
        p.write_msr(kGhcbMsr, (std::uint64_t{value} << 32) | (std::uint64_t{reg} << 30) | kCpuidAnswer);
        return;
    }
    case kSvsmRequest:
        if (CallingArea != 0) {
            svsm_call(p);
            // This says only that the SVSM ran; the outcome of the call itself is in the guest's
            // RAX.
            p.write_msr(kGhcbMsr, kSvsmAnswer);
        }
        return; // without an SVSM the request stays unanswered
    case kTerminate: {
        // In 0x031100 the low 12 bits are the request 0x100, the reason set is 1 and the reason is
        // 3.
        const SevTermination t{p.index(), static_cast<unsigned>((request >> 12) & 0xF),
                               static_cast<unsigned>((request >> 16) & 0xFF)};
        if (Terminated) {
            // The handler runs with the lock held, and if it returns, so does the guest's VMGEXIT.
            Terminated(t);
            return;
        }
        // What the firmware said last, so that a test that expects the end can match its report.
        const std::string& said = machine().debug_console().output();
        const std::size_t tail = said.size() > 4096 ? said.size() - 4096 : 0;
        std::fprintf(stderr, "%s", said.c_str() + tail);
        std::fprintf(stderr,
                     "sim/vm: CPU %u: the guest asked the hypervisor to end it (reason set %u, reason %u)\n",
                     t.Processor, t.ReasonSet, t.Reason);
        std::fflush(stderr);
        std::abort();
    }
    default:
        return;
    }
}

void SevHypervisor::svsm_call(Processor& p) {
    GeneralRegisters& g = p.general();
    std::uint8_t* area = GuestMemory::pointer(CallingArea);
    // Saves RAX now because every branch below replaces it with the result code.
    SvsmCall call{g.Rax, 0, 0};
    if (area[0] != 1) {
        g.Rax = kSvsmUnsupportedCall; // no call pending in the calling area
    } else if (SvsmBusy != 0) {
        // A busy answer uses up one of the count and leaves the list untouched, so the guest can
        // repeat the same call.
        --SvsmBusy;
        g.Rax = SvsmBusyResult != 0 ? SvsmBusyResult : kSvsmBusy;
    } else if (g.Rax == kSvsmCoreCreateVcpu || g.Rax == kSvsmCoreDeleteVcpu) {
        svsm_vcpu_call(g);
    } else if (g.Rax != kSvsmCorePvalidate) {
        g.Rax = kSvsmUnsupportedCall;
    } else {
        // The list: count UINT16, next index UINT16, 4 bytes reserved, then the entries.
        std::uint8_t* list = GuestMemory::pointer(g.Rcx);
        std::uint16_t count = 0, next = 0;
        std::memcpy(&count, list, 2);
        std::memcpy(&next, list + 2, 2);
        call.Entries = count;
        call.Next = next;
        g.Rax = kSvsmSuccess;
        for (; next < count; ++next) {
            std::uint64_t entry = 0;
            std::memcpy(&entry, list + 8 + next * 8ull, 8);
            // Bits 1:0 are the page size, bit 2 asks to validate and bits 51:12 are the address.
            // An entry of 0x200005 validates the 2 MiB page at 0x200000.
            const std::uint32_t size = static_cast<std::uint32_t>(entry & 3);
            bool unchanged = false;
            const std::uint32_t result =
                pvalidate(entry & 0x000FFFFFFFFFF000ull, size, (entry & 4) != 0, unchanged);
            if (result == 6) {
                g.Rax = kSvsmSizeMismatch;
                break;
            }
            if (result != 0) {
                // Carries the instruction's own result in the low bits, so bad input (1) becomes
                // 0x80001001.
                g.Rax = 0x80001000 + result;
                break;
            }
        }
        // Written on failure too, where it names the entry that failed: if entry 1 of 3 has a size
        // mismatch, next is 1 and the guest can resume there. After full success it equals count.
        std::memcpy(list + 2, &next, 2);
    }
    SvsmCalls.push_back(call);
    if (!SvsmLeavePending) {
        area[0] = 0;
    }
}

// Create vCPU (RCX the VMSA, RDX its calling area, R8 the APIC ID) marks the page a VMSA; delete vCPU (RCX
// the VMSA) unmarks it.
void SevHypervisor::svsm_vcpu_call(GeneralRegisters& g) {
    const bool create = g.Rax == kSvsmCoreCreateVcpu;
    // On a create, the calling area must be the page straight after the VMSA: a VMSA at 0x100000
    // needs RDX to be 0x101000.
    if ((g.Rcx & kPageMask) != 0 || (create && g.Rdx != g.Rcx + 0x1000)) {
        g.Rax = kSvsmInvalidParameter;
        return;
    }
    if (create) {
        Vmsas.insert(g.Rcx);
    } else {
        Vmsas.erase(g.Rcx);
    }
    g.Rax = kSvsmSuccess;
}

std::uint32_t SevHypervisor::pvalidate(std::uint64_t address, std::uint32_t page_size, bool validate,
                                       bool& unchanged) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    const std::uint64_t span = page_size == 0 ? 0x1000 : kSize2M;
    // Both sizes need natural alignment. On this return and on a size mismatch, unchanged is not
    // written and no page changes state.
    if (page_size > 1 || (address & (span - 1)) != 0) {
        return 1; // bad input
    }
    (page_size == 0 ? Pvalidates4K : Pvalidates2M) += 1;
    if (page_size == 1 && small(address)) {
        return 6; // size mismatch
    }
    unchanged = true;
    for (std::uint64_t page = address; page < address + span; page += 0x1000) {
        const bool was = Validated.count(page) != 0;
        // Stays true only if every 4 KiB page already had the requested state. A 2 MiB call covers
        // 512 pages, and one that differs makes it false.
        unchanged = unchanged && was == validate;
        if (validate) {
            Validated.insert(page);
        } else {
            Validated.erase(page);
        }
    }
    return 0;
}

void SevHypervisor::page_state_change(std::uint8_t* ghcb, std::uint64_t scratch) {
    std::uint8_t* buffer = GuestMemory::pointer(scratch);
    std::uint16_t current = 0, end = 0;
    std::memcpy(&current, buffer, 2);
    std::memcpy(&end, buffer + 2, 2);
    PageStateRequests.push_back(PageStateRequest{current, end});
    unsigned done = 0;
    // The end index is inclusive. With entries 0 to 4 and a progress limit of 2, the loop stops
    // with current at 2, and the guest has to ask again for the rest.
    while (current <= end && (PageStateProgress == 0 || done < PageStateProgress)) {
        std::uint64_t entry = 0;
        std::memcpy(&entry, buffer + 8 + current * 8ull, 8);
        // Bits 55:52 are the operation (1 private, 2 shared), bits 51:12 the page number and bit
        // 56 the 2 MiB size. An entry of 0x0110000000200000 makes the 2 MiB at 0x200000 private.
        const std::uint64_t operation = (entry >> 52) & 0xF;
        const std::uint64_t base = ((entry >> 12) & 0xFFFFFFFFFFull) << 12;
        const std::uint64_t span = (entry & (1ull << 56)) != 0 ? kSize2M : 0x1000;
        if (operation != 1 && operation != 2) {
            SetField(ghcb, kExitInfo2, 1ull << 32); // bad entry
            return;
        }
        for (std::uint64_t page = base; page < base + span; page += 0x1000) {
            if (operation == 1) {
                // Private does not mean validated: the guest still has to validate the page by
                // PVALIDATE or the SVSM.
                Private.insert(page);
            } else {
                Private.erase(page);
                Validated.erase(page); // a shared page is no longer validated
            }
        }
        ++current;
        ++done;
    }
    // The guest learns its progress from this index: a finished request leaves it at end + 1. A
    // request cut short by the limit also reports 0 in ExitInfo2, so only the index tells the two
    // apart.
    std::memcpy(buffer, &current, 2);
    SetField(ghcb, kExitInfo2, 0);
}

void SevHypervisor::ghcb_exit(Processor& p, std::uint8_t* ghcb, const std::string& module) {
    // All inputs are read before any answer is written, because ExitInfo1 and ExitInfo2 carry
    // both.
    const std::uint64_t code = Field(ghcb, kExitCode);
    const std::uint64_t info1 = Field(ghcb, kExitInfo1);
    const std::uint64_t info2 = Field(ghcb, kExitInfo2);
    const std::uint64_t scratch = Field(ghcb, kScratch);
    Exits.push_back(SevExit{p.index(), false, code, info1, info2, scratch});
    const AccessContext context{module};
    const auto event = Events.find(code);
    // An injected event replaces the exit's work entirely: no device, register or page state is
    // touched, though the exit is already in the log.
    if (event != Events.end()) {
        SetField(ghcb, kExitInfo1, 1);
        SetField(ghcb, kExitInfo2, event->second);
        Events.erase(event);
        return;
    }
    // Applies to register results only; the ExitInfo fields keep their valid bits.
    const bool valid = InvalidResults.count(code) == 0;
    // Success is the starting answer; a refused AP creation and the default case overwrite it with
    // 1.
    SetField(ghcb, kExitInfo1, 0);
    switch (code) {
    case kCpuid: {
        const CpuidResult r = machine().cpuid(static_cast<std::uint32_t>(Field(ghcb, kRax)),
                                              static_cast<std::uint32_t>(Field(ghcb, kRcx)));
        SetField(ghcb, kRax, r.Eax, valid);
        SetField(ghcb, kRbx, r.Ebx, valid);
        SetField(ghcb, kRcx, r.Ecx, valid);
        SetField(ghcb, kRdx, r.Edx, valid);
        return;
    }
    case kMsr: {
        const auto index = static_cast<std::uint32_t>(Field(ghcb, kRcx));
        // ExitInfo1 is 1 for a write and otherwise a read. The 64-bit value is split as in WRMSR
        // and RDMSR, with the high half in RDX and the low half in RAX.
        if (info1 == 1) {
            p.write_msr(index, (Field(ghcb, kRdx) << 32) | (Field(ghcb, kRax) & 0xFFFFFFFF));
        } else {
            const std::uint64_t value = p.read_msr(index);
            SetField(ghcb, kRax, value & 0xFFFFFFFF, valid);
            SetField(ghcb, kRdx, value >> 32, valid);
        }
        return;
    }
    case kIoio: {
        // An ExitInfo1 of 0x03F80011 is a one-byte input from port 0x3F8. With neither the byte
        // nor the word bit set, the size is 4.
        const auto port = static_cast<std::uint16_t>(info1 >> 16);
        const bool in = (info1 & 1) != 0;
        const bool string = (info1 & 4) != 0;
        const unsigned size = (info1 & 0x10) != 0 ? 1 : (info1 & 0x20) != 0 ? 2 : 4;
        if (!string) {
            if (in) {
                SetField(ghcb, kRax, machine().ports().read(port, size, context) & Mask(size), valid);
            } else {
                machine().ports().write(port, size, Field(ghcb, kRax) & Mask(size), context);
            }
            return;
        }
        std::uint8_t* data = GuestMemory::pointer(scratch);
        // For string I/O, ExitInfo2 is the number of elements, and element i lies at scratch + i *
        // size. A count of 0 does nothing.
        for (std::uint64_t i = 0; i < info2; ++i) {
            std::uint64_t value = 0;
            if (in) {
                value = machine().ports().read(port, size, context);
                std::memcpy(data + i * size, &value, size);
            } else {
                std::memcpy(&value, data + i * size, size);
                machine().ports().write(port, size, value, context);
            }
        }
        return;
    }
    case kMmioRead:
    case kMmioWrite: {
        const auto size = static_cast<unsigned>(info2);
        // MMIO data passes through the scratch buffer, not RAX, so leave_results_invalid() has no
        // effect on it.
        std::uint8_t* data = GuestMemory::pointer(scratch);
        if (code == kMmioRead) {
            const std::uint64_t value = machine().mmio().read(info1, size, context);
            std::memcpy(data, &value, size);
        } else {
            std::uint64_t value = 0;
            std::memcpy(&value, data, size);
            machine().mmio().write(info1, size, value, context);
        }
        return;
    }
    case kPageStateChange:
        page_state_change(ghcb, scratch);
        return;
    case kApCreation:
        ap_creation(ghcb, info1, info2);
        return;
    case kApResetHold:
        // Counts every hold, including those sent back early.
        p.ResetHolds.fetch_add(1);
        if (ResetHoldsLeftEarly != 0) {
            --ResetHoldsLeftEarly; // back at once, without a wake-up
            SetField(ghcb, kExitInfo2, 0);
            return;
        }
        // The processor stays here until an INIT and start-up IPI for it; it then sees the wake-up.
        SetField(ghcb, kExitInfo2, 1);
        // The wake-up answer is written in advance because this handler only sets the flag and
        // returns. Waiting here would keep the lock and stall the exits of all other processors.
        p.InResetHold.store(true);
        return;
    case kRdtsc:
    case kRdtscp:
        // A made-up clock shared by all processors: each read moves it on by 1000, so the first
        // returns 1000 and a later read is always higher.
        Tsc += 1000;
        SetField(ghcb, kRax, Tsc & 0xFFFFFFFF, valid);
        SetField(ghcb, kRdx, Tsc >> 32, valid);
        if (code == kRdtscp) {
            SetField(ghcb, kRcx, p.index(), valid); // TSC_AUX: the processor number
        }
        return;
    case kRdpmc:
        SetField(ghcb, kRax, 0, valid);
        SetField(ghcb, kRdx, 0, valid);
        return;
    case kVmmcall:
        SetField(ghcb, kRax, 0, valid);
        return;
    case kDr7Write:
        // The value is only kept for dr7() to report.
        Dr7 = Field(ghcb, kRax);
        return;
    case kInvd:
    case kWbinvd:
    case kMonitor:
    case kMwait:
        return;
    case kUnsupported:
        return; // nothing to inject: the guest raises its own #GP
    default:
        // An exit code with no case above is answered with a #GP for the guest to raise.
        SetField(ghcb, kExitInfo1, 1);
        SetField(ghcb, kExitInfo2, kGpEvent);
        return;
    }
}

} // namespace simvm
