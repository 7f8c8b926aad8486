// A confidential guest for the exception support's tests: a fresh machine of the chosen kind, the SEV
// hypervisor model behind VMGEXIT, the library loaded in its own module, a GHCB page for the processor,
// and helpers that plant an instruction and raise #VC or #VE on it as the processor would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Library/CcExitSev.h"
#include "Protocol/DebugSupport.h"
#include "guest_memory.h"
#include "io_bus.h"
#include "machine.h"
#include "module_loader.h"
#include "sev_hypervisor.h"

namespace cc_test {

// Guest memory the tests use.
inline constexpr std::uint64_t kGhcb = 0x810000;          // the GHCB page, its per-processor data after it
inline constexpr std::uint64_t kGhcbBackup = 0x812000;    // the backup page of a nested #VC
inline constexpr std::uint64_t kCode = 0x820000;          // where the faulting instruction is planted
inline constexpr std::uint64_t kData = 0x830000;          // buffers of string I/O and page states
inline constexpr std::uint64_t kCallingArea = 0x840000;   // the SVSM calling area
inline constexpr std::uint64_t kTablePages = 0x900000;    // page tables the tests build
inline constexpr std::uint64_t kNewTablePages = 0xC00000; // 4 MiB for the library's new tables
inline constexpr std::uint64_t kEncryptionBit = 1ull << 47;

inline constexpr std::uint64_t kAttributeSevEs = 0x101, kAttributeSevSnp = 0x102, kAttributeTdx = 0x200;

enum class Guest { SevEs, SevSnp, Tdx };

// The page tables the tests build (identity maps): [0, 1 GiB) in pages of 2 MiB with the encryption bit,
// except [0xA00000, 0xC00000) in pages of 4 KiB that are shared but for the encrypted page 0xA01000;
// [1 GiB, 2 GiB) one page of 1 GiB with the bit.
inline constexpr std::uint64_t kPml4 = kTablePages, kPdpt = kTablePages + 0x1000, kPd = kTablePages + 0x2000,
                               kPt = kTablePages + 0x3000, kPml5 = kTablePages + 0x4000;
inline constexpr std::uint64_t kSharedMmio = 0xA00000, kEncryptedPage = 0xA01000;

// A device register on the MMIO bus that remembers the last write.
class MmioRegister : public simvm::BusDevice {
public:
    std::uint64_t Value = 0;
    std::uint64_t LastWrite = 0;
    unsigned LastWidth = 0;
    std::uint64_t LastOffset = 0;
    std::uint64_t read(std::uint64_t offset, unsigned width, const simvm::AccessContext&) override {
        LastOffset = offset;
        LastWidth = width;
        return Value;
    }
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const simvm::AccessContext&) override {
        LastOffset = offset;
        LastWidth = width;
        LastWrite = value;
    }
};

using HandleFn = EFI_STATUS __attribute__((ms_abi)) (EFI_EXCEPTION_TYPE*, EFI_SYSTEM_CONTEXT_X64*);
using SettingsFn = void __attribute__((ms_abi)) (std::uint64_t, std::uint64_t);
using PagesFn = void __attribute__((ms_abi)) (std::uint64_t, std::uint64_t);
using RangeFn = std::uint64_t __attribute__((ms_abi)) (std::uint64_t, std::uint64_t);
using EncDecFn = RETURN_STATUS
    __attribute__((ms_abi)) (std::uint64_t, std::uint64_t, std::uint64_t, BOOLEAN, BOOLEAN);
using PageStateFn = void __attribute__((ms_abi)) (void*, BOOLEAN, std::uint64_t, std::uint64_t);
using PvalidateFn = void __attribute__((ms_abi)) (SNP_PAGE_STATE_HEADER*);
using TdxMmioFn = EFI_STATUS __attribute__((ms_abi)) (std::uint32_t, BOOLEAN, std::uint64_t, std::uint64_t*);
using QueryFn = BOOLEAN __attribute__((ms_abi)) (std::uint64_t);
using DetectFn = BOOLEAN __attribute__((ms_abi)) ();
using MsrFn = std::uint64_t __attribute__((ms_abi)) (std::uint32_t);

// What the handler made of an exception.
struct Outcome {
    EFI_STATUS Status;
    EFI_EXCEPTION_TYPE Type;
    EFI_SYSTEM_CONTEXT_X64 Context;
};

class CcExitFixture : public ::testing::Test {
protected:
    void boot(Guest guest, const std::function<void(simvm::GuestConfig&)>& adjust = nullptr) {
        simvm::GuestConfig config =
            simvm::GuestConfig::of(guest == Guest::Tdx ? simvm::GuestKind::Tdx : simvm::GuestKind::SevEs);
        if (guest == Guest::SevSnp) {
            config.Msrs[0xC0010131] = 0x7; // SEV, SEV-ES, SEV-SNP
        }
        config.Cpuid[{1, 0}] = simvm::CpuidResult{0x00A00F11, 0x00010800, 0x80000000, 0x178BFBFF};
        config.Cpuid[{0xD, 0}] = simvm::CpuidResult{0x7, 0x340, 0x340, 0};
        if (adjust) {
            adjust(config);
        }
        Module.reset();
        Hypervisor.reset();
        simvm::machine().reset(config);
        if (guest != Guest::Tdx) {
            Hypervisor = std::make_unique<simvm::SevHypervisor>();
        }
        Module = std::make_unique<simvm::LoadedModule>(CC_EXIT_TEST_MODULE, "CcExitTest");
        Vc = Module->entry<HandleFn>("CcTestHandleVc");
        Ve = Module->entry<HandleFn>("CcTestHandleVe");
        MmioRangeIsShared = Module->entry<RangeFn>("CcTestMmioRangeIsShared");
        SetMemoryEncDec = Module->entry<EncDecFn>("CcTestSetMemoryEncDec");
        SetPageState = Module->entry<PageStateFn>("CcTestSetPageState");
        Pvalidate = Module->entry<PvalidateFn>("CcTestPvalidate");
        TdxMmio = Module->entry<TdxMmioFn>("CcTestTdxMmio");
        GuestIs = Module->entry<QueryFn>("CcTestGuestIs");
        TdxDetect = Module->entry<DetectFn>("CcTestTdxDetect");
        TdxMsrRead = Module->entry<MsrFn>("CcTestTdxMsrRead");
        settings(guest == Guest::Tdx      ? kAttributeTdx
                 : guest == Guest::SevSnp ? kAttributeSevSnp
                                          : kAttributeSevEs,
                 guest == Guest::Tdx ? 0 : kEncryptionBit);
        Module->entry<PagesFn>("CcTestPages")(kNewTablePages, 1024);
        simvm::machine().write_msr(MSR_SEV_ES_GHCB, kGhcb);
        write<std::uint64_t>(kGhcb + GHCB_BACKUP_PAGES, kGhcbBackup);
    }
    void SetUp() override { boot(Guest::SevEs); }
    void TearDown() override {
        Module.reset();
        Hypervisor.reset();
    }

    void settings(std::uint64_t attribute, std::uint64_t mask) {
        Module->entry<SettingsFn>("CcTestSettings")(attribute, mask);
    }

    template <typename T> static void write(std::uint64_t address, T value) {
        std::memcpy(simvm::GuestMemory::pointer(address), &value, sizeof(T));
    }
    template <typename T> static T read(std::uint64_t address) {
        T value;
        std::memcpy(&value, simvm::GuestMemory::pointer(address), sizeof(T));
        return value;
    }

    static void build_tables(bool five_levels = false) {
        constexpr std::uint64_t kPresentWritable = 0x3, kLarge = 0x80;
        write<std::uint64_t>(kPml4, kPdpt | kPresentWritable);
        write<std::uint64_t>(kPdpt, kPd | kPresentWritable);
        write<std::uint64_t>(kPdpt + 8, 0x40000000 | kPresentWritable | kLarge | kEncryptionBit);
        for (std::uint64_t i = 0; i < 512; ++i) {
            write<std::uint64_t>(kPd + i * 8, (i << 21) | kPresentWritable | kLarge | kEncryptionBit);
            const std::uint64_t page = kSharedMmio + (i << 12);
            write<std::uint64_t>(kPt + i * 8,
                                 page | kPresentWritable | (page == kEncryptedPage ? kEncryptionBit : 0));
        }
        write<std::uint64_t>(kPd + (kSharedMmio >> 21) * 8, kPt | kPresentWritable);
        simvm::ProcessorRegisters& r = simvm::machine().registers();
        if (five_levels) {
            write<std::uint64_t>(kPml5, kPml4 | kPresentWritable);
            r.Cr3 = kPml5;
            r.Cr4 |= 1u << 12;
        } else {
            r.Cr3 = kPml4;
            r.Cr4 &= ~(1u << 12);
        }
    }

    // A context stopped at the planted instruction, registers cleared.
    static EFI_SYSTEM_CONTEXT_X64 At(const std::vector<std::uint8_t>& bytes,
                                     std::uint64_t exception_data = 0) {
        std::memcpy(simvm::GuestMemory::pointer(kCode), bytes.data(), bytes.size());
        EFI_SYSTEM_CONTEXT_X64 c{};
        c.Rip = kCode;
        c.Cs = 0x38;
        c.ExceptionData = exception_data;
        return c;
    }
    Outcome vc(EFI_SYSTEM_CONTEXT_X64 c) const {
        EFI_EXCEPTION_TYPE type = EXCEPT_X64_VMM_COMMUNICATION;
        const EFI_STATUS status = Vc(&type, &c);
        return Outcome{status, type, c};
    }
    Outcome ve(EFI_SYSTEM_CONTEXT_X64 c) const {
        EFI_EXCEPTION_TYPE type = EXCEPT_X64_VIRTUALIZATION;
        const EFI_STATUS status = Ve(&type, &c);
        return Outcome{status, type, c};
    }
    std::string console() const { return simvm::machine().debug_console().output("CcExitTest"); }

    std::unique_ptr<simvm::SevHypervisor> Hypervisor;
    std::unique_ptr<simvm::LoadedModule> Module;
    HandleFn* Vc = nullptr;
    HandleFn* Ve = nullptr;
    RangeFn* MmioRangeIsShared = nullptr;
    EncDecFn* SetMemoryEncDec = nullptr;
    PageStateFn* SetPageState = nullptr;
    PvalidateFn* Pvalidate = nullptr;
    TdxMmioFn* TdxMmio = nullptr;
    QueryFn* GuestIs = nullptr;
    DetectFn* TdxDetect = nullptr;
    MsrFn* TdxMsrRead = nullptr;
};

} // namespace cc_test
