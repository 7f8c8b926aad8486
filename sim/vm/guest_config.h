// What kind of guest the simulated machine is: plain, AMD SEV, SEV-ES or SEV-SNP, or a TDX trust
// domain, expressed as the facts the firmware can observe (CPUID, the SEV status MSR, the work-area byte,
// the TD information).
#pragma once

#include <cstdint>
#include <map>
#include <utility>

namespace simvm {

enum class GuestKind { Plain, Sev, SevEs, Tdx, SevSnp };

struct CpuidResult {
    std::uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

inline constexpr std::uint64_t kWorkAreaAddress = 0x80B000;
inline constexpr std::uint32_t kSevStatusMsr = 0xC0010131;
inline constexpr std::uint32_t kCpuidHypervisorBit = 1u << 31; // leaf 1 ECX
inline constexpr std::uint32_t kCpuidSevBit = 1u << 1;         // leaf 0x8000001F EAX
inline constexpr std::uint32_t kCpuidSevEsBit = 1u << 3;
inline constexpr std::uint32_t kCpuidSevSnpBit = 1u << 4;

struct GuestConfig {
    GuestKind Kind = GuestKind::Plain;
    // (leaf, sub-leaf) -> registers; leaves not listed read as zero.
    std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidResult> Cpuid;
    // MSR values at reset; MSRs not listed read as zero.
    std::map<std::uint32_t, std::uint64_t> Msrs;
    // The guest-type byte that earlier phases leave in the confidential-computing work area, the SEV status
    // byte at work-area offset 4 (bit 1: the TPM window must be mapped unencrypted) and the memory-encryption
    // mask at offset 0x14.
    std::uint8_t WorkAreaGuestType = 0;
    std::uint8_t WorkAreaSevStatus = 0;
    std::uint64_t WorkAreaEncryptionMask = 0;
    // TDX only: the guest-physical address width that TD information (TDCALL leaf 1) reports.
    unsigned TdGpaWidth = 52;
    bool TdCallAvailable = false;

    // The facts of a typical guest of that kind.
    [[nodiscard]] static GuestConfig of(GuestKind kind);
};

} // namespace simvm
