// The hypervisor behind an SEV-ES or SEV-SNP guest, as the guest sees it through VMGEXIT: the GHCB
// protocol (the exit code and information in the GHCB page that the GHCB MSR names, results written back
// with their valid bits; an AP reset hold keeps the AP until a start-up IPI for it resumes it), the GHCB MSR
// protocol (GHCB registration, CPUID, SVSM calls, termination), the page states it keeps for SEV-SNP
// page-state changes, the validation state behind PVALIDATE, and an SVSM answering core PVALIDATE calls
// through its calling area. Exits reach the machine's devices: port I/O, MMIO, MSRs and CPUID of the guest
// configuration.
//
// Constructing one installs it as the machine's VMGEXIT and PVALIDATE model (machine().reset() removes
// it). Every request is recorded, and a few faults can be asked for, so that tests can watch the guest
// keep to the protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace simvm {

class Processor;
struct GeneralRegisters;

// One request of the guest.
struct SevExit {
    unsigned Processor = 0;
    bool MsrProtocol = false; // a GHCB MSR protocol request: Code is bits 11:0 of the MSR
    std::uint64_t Code = 0;   // SwExitCode, or the MSR protocol request
    std::uint64_t Info1 = 0, Info2 = 0;
    std::uint64_t Scratch = 0;
};

// One SEV-SNP page-state change request as it arrived: the header's entries before the hypervisor worked.
struct PageStateRequest {
    std::uint16_t CurrentEntry = 0, EndEntry = 0;
};

// One SVSM call: RAX (protocol << 32 | call) and, for a core PVALIDATE, the entries of its list.
struct SvsmCall {
    std::uint64_t Rax = 0;
    std::uint16_t Entries = 0, Next = 0;
};

// One RMPADJUST of the guest, and one AP creation request (exit 0x80000013).
struct RmpAdjustCall {
    unsigned Processor = 0;
    std::uint64_t Address = 0, Attributes = 0;
    std::uint32_t Result = 0;
};
struct ApCreation {
    std::uint32_t ApicId = 0;
    unsigned Request = 0, Vmpl = 0; // request 1 create, 2 destroy
    std::uint64_t Vmsa = 0;
    std::uint64_t SevFeatures = 0; // the GHCB's RAX of a create
    bool Accepted = false;
};

// Termination the guest asked for (MSR protocol request 0x100).
struct SevTermination {
    unsigned Processor = 0;
    unsigned ReasonSet = 0, Reason = 0;
};

class SevHypervisor {
public:
    SevHypervisor();
    ~SevHypervisor();
    SevHypervisor(const SevHypervisor&) = delete;
    SevHypervisor& operator=(const SevHypervisor&) = delete;

    // What the guest asked.
    [[nodiscard]] std::vector<SevExit> exits() const;
    [[nodiscard]] std::vector<SevExit> exits_of(std::uint64_t code) const;
    [[nodiscard]] std::vector<PageStateRequest> page_state_requests() const;
    [[nodiscard]] std::vector<SvsmCall> svsm_calls() const;
    [[nodiscard]] std::vector<RmpAdjustCall> rmpadjusts() const;
    [[nodiscard]] std::vector<ApCreation> ap_creations() const;
    // Pages the guest made VMSAs (by RMPADJUST or the SVSM's create-vCPU call).
    [[nodiscard]] bool page_vmsa(std::uint64_t address) const;
    [[nodiscard]] unsigned pvalidates(std::uint32_t page_size) const;
    [[nodiscard]] std::uint64_t dr7() const { return Dr7; }

    // Guest page states. A page is private once a page-state change made it so; validated once PVALIDATE
    // (or the SVSM) validated it.
    [[nodiscard]] bool page_private(std::uint64_t address) const;
    [[nodiscard]] bool page_validated(std::uint64_t address) const;

    // Faults and behaviours.
    // The next exit with this code is answered with the event (ExitInfo1 = 1, ExitInfo2 = the event).
    void answer_with_event(std::uint64_t exit_code, std::uint64_t event);
    // Exits with this code come back with their results but without the valid bits.
    void leave_results_invalid(std::uint64_t exit_code);
    // A page-state change request advances at most this many entries (0: all of them).
    void set_page_state_progress(unsigned entries) { PageStateProgress = entries; }
    // The 2 MiB range at this address is tracked in 4 KiB pieces: a 2 MiB PVALIDATE of it answers with size
    // mismatch (6 from the instruction, 0x80001006 from the SVSM).
    void map_small(std::uint64_t address_2m) { SmallRanges.insert(address_2m & ~std::uint64_t{0x1FFFFF}); }
    // The SVSM: its calling area, answers of "busy" before it works, and leaving the call-pending byte set.
    void enable_svsm(std::uint64_t calling_area) { CallingArea = calling_area; }
    void svsm_busy_answers(unsigned count) { SvsmBusy = count; }
    void svsm_leave_pending(bool leave) { SvsmLeavePending = leave; }
    // The SVSM's busy answer (0x80000007 or 0x80000000, the latter "incomplete").
    void svsm_busy_result(std::uint64_t result) { SvsmBusyResult = result; }
    // The next COUNT AP reset holds (exit 0x80000004) come back at once without a wake-up (SwExitInfo2 0).
    void leave_reset_holds_early(unsigned count) { ResetHoldsLeftEarly = count; }
    // RMPADJUST answers with this result (0: it works).
    void fail_rmpadjust(std::uint32_t result) { RmpAdjustFailure = result; }
    // What happens when the guest asks to be ended; by default the process ends with a message naming the
    // processor and the reason (a death test expects "asked the hypervisor to end it").
    void on_termination(std::function<void(const SevTermination&)> handler) {
        Terminated = std::move(handler);
    }

private:
    void exit(Processor& processor, const std::string& module);
    void msr_protocol(Processor& processor, std::uint64_t request);
    void ghcb_exit(Processor& processor, std::uint8_t* ghcb, const std::string& module);
    void svsm_call(Processor& processor);
    void page_state_change(std::uint8_t* ghcb, std::uint64_t scratch);
    std::uint32_t pvalidate(std::uint64_t address, std::uint32_t page_size, bool validate, bool& unchanged);
    bool small(std::uint64_t address) const;
    std::uint32_t rmpadjust(Processor& processor, std::uint64_t address, std::uint64_t attributes);
    void ap_creation(std::uint8_t* ghcb, std::uint64_t info1, std::uint64_t vmsa);
    void svsm_vcpu_call(GeneralRegisters& registers);

    mutable std::recursive_mutex Lock;
    std::vector<SevExit> Exits;
    std::vector<PageStateRequest> PageStateRequests;
    std::vector<SvsmCall> SvsmCalls;
    std::map<std::uint64_t, std::uint64_t> Events;
    std::set<std::uint64_t> InvalidResults;
    std::set<std::uint64_t> Private, Validated, SmallRanges;
    unsigned PageStateProgress = 0;
    unsigned Pvalidates4K = 0, Pvalidates2M = 0;
    std::uint64_t CallingArea = 0;
    std::uint64_t SvsmBusyResult = 0; // 0: busy (0x80000007)
    std::uint32_t RmpAdjustFailure = 0;
    std::vector<RmpAdjustCall> RmpAdjusts;
    std::vector<ApCreation> ApCreations;
    std::set<std::uint64_t> Vmsas;
    unsigned SvsmBusy = 0;
    unsigned ResetHoldsLeftEarly = 0;
    bool SvsmLeavePending = false;
    std::uint64_t Dr7 = 0x400;
    std::uint64_t Tsc = 0;
    std::function<void(const SevTermination&)> Terminated;
};

} // namespace simvm
