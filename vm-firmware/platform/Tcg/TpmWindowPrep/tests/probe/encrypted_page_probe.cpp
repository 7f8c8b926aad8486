#include "encrypted_page_probe.h"

#include "guest_memory.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tpm_window_test {

namespace {

// The probe's own memory: the top-level copy, the tables of its own mapping, its code and stack. The emulator
// looks linear addresses up in its memory map before it translates them, so the probe maps its memory at
// the same linear address: 512 GiB, top-level entry 1.
constexpr std::uint64_t kProbeBase = 0x8000000000ull;
constexpr std::uint64_t kProbeSize = 0x80000;
constexpr std::uint64_t kRootCopy = 0x0000, kDirectoryPointers = 0x1000, kDirectory = 0x2000,
                        kPageTable = 0x3000, kCode = 0x4000, kStackTop = 0x7000;
constexpr std::uint64_t kShadowTables = 0x8000; // the copies of the lower tables, one page each
constexpr unsigned kProbeRootIndex = 1;
constexpr std::uint64_t kAddressBits = 0x000FFFFFFFFFF000ull;
constexpr std::uint64_t kPresent = 0x1, kPresentWritable = 0x3, kLargePage = 0x80;
constexpr std::uint8_t kReadCode[] = {0x48, 0x8B, 0x03}; // mov rax, [rbx]

void Check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        std::fprintf(stderr, "encrypted page probe: %s: %s\n", what, uc_strerror(err));
        std::abort();
    }
}

struct Region {
    std::uint64_t physical;
    std::vector<std::uint8_t> bytes;
};

} // namespace

struct EncryptedPageProbe::Engine {
    // The first exception stops the run; the emulator would otherwise retry the instruction and turn the
    // next fault into a double fault.
    static void OnInterrupt(uc_engine* uc, std::uint32_t vector, void* user) {
        auto* self = static_cast<Engine*>(user);
        if (!self->Fault.Faulted) {
            self->Fault = PageProbe{true, vector, 0, 0, false};
            uc_reg_read(uc, UC_X86_REG_CR2, &self->Fault.Cr2);
        }
        uc_emu_stop(uc);
    }
    PageProbe Fault;
    std::vector<std::uint8_t> Own = std::vector<std::uint8_t>(kProbeSize, 0);
    std::vector<Region> Regions;
};

EncryptedPageProbe::EncryptedPageProbe(std::uint64_t cr3, std::uint64_t mask)
    : engine_(std::make_unique<Engine>()) {
    std::uint8_t* own = engine_->Own.data();
    auto put = [own](std::uint64_t offset, std::uint64_t value) { std::memcpy(own + offset, &value, 8); };
    std::uint64_t next_shadow = kShadowTables;
    // Copies the table at `table` (level 4 the top) to `offset` of the probe's memory; entries that point to
    // a lower table point to its copy, without the mask.
    auto copy = [&](auto& self, std::uint64_t table, int level, std::uint64_t offset) -> void {
        std::memcpy(own + offset, simvm::GuestMemory::pointer(table), 0x1000);
        for (unsigned index = 0; index < 512; ++index) {
            std::uint64_t entry = 0;
            std::memcpy(&entry, own + offset + index * 8, 8);
            const bool maps_a_page = level == 1 || ((level == 2 || level == 3) && (entry & kLargePage) != 0);
            if ((entry & kPresent) == 0 || maps_a_page) {
                continue;
            }
            if (next_shadow + 0x1000 > kProbeSize) {
                std::fprintf(stderr, "encrypted page probe: more tables than its memory holds\n");
                std::abort();
            }
            const std::uint64_t lower = next_shadow;
            next_shadow += 0x1000;
            self(self, entry & kAddressBits & ~mask, level - 1, lower);
            put(offset + index * 8, (entry & ~kAddressBits) | (kProbeBase + lower));
        }
    };
    copy(copy, cr3 & kAddressBits & ~mask, 4, kRootCopy);
    std::uint64_t taken = 0;
    std::memcpy(&taken, own + kRootCopy + kProbeRootIndex * 8, 8);
    if ((taken & kPresent) != 0) {
        std::fprintf(stderr, "encrypted page probe: the tables use top-level entry %u\n", kProbeRootIndex);
        std::abort();
    }
    put(kRootCopy + kProbeRootIndex * 8, (kProbeBase + kDirectoryPointers) | kPresentWritable);
    put(kDirectoryPointers, (kProbeBase + kDirectory) | kPresentWritable);
    put(kDirectory, (kProbeBase + kPageTable) | kPresentWritable);
    for (std::uint64_t page = 0; page < kShadowTables / 0x1000; ++page) {
        put(kPageTable + page * 8, (kProbeBase + page * 0x1000) | kPresentWritable);
    }
    std::memcpy(own + kCode, kReadCode, sizeof(kReadCode));
}

EncryptedPageProbe::~EncryptedPageProbe() = default;

void EncryptedPageProbe::AddRegion(std::uint64_t physical, std::uint64_t size, std::uint8_t fill) {
    engine_->Regions.push_back(Region{physical, std::vector<std::uint8_t>(size, fill)});
}

// Every read runs on an engine of its own: one that stopped at a fault keeps exception state that would
// make the next fault a double fault.
PageProbe EncryptedPageProbe::Read(std::uint64_t linear) {
    uc_engine* uc = nullptr;
    Check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), "open");
    Check(uc_mem_map_ptr(uc, simvm::GuestMemory::kBase, simvm::GuestMemory::kEnd - simvm::GuestMemory::kBase,
                         UC_PROT_ALL, simvm::GuestMemory::pointer(simvm::GuestMemory::kBase)),
          "map guest memory");
    Check(uc_mem_map_ptr(uc, kProbeBase, kProbeSize, UC_PROT_ALL, engine_->Own.data()),
          "map the probe's memory");
    for (Region& region : engine_->Regions) {
        Check(uc_mem_map_ptr(uc, region.physical, region.bytes.size(), UC_PROT_ALL, region.bytes.data()),
              "map a region");
    }
    uc_hook hook = 0;
    Check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Engine::OnInterrupt), engine_.get(),
                      1, 0),
          "hook");
    // Long mode with paging from the copied top level: PAE, then LME and LMA, then PG with WP.
    std::uint64_t cr4 = 0x20, root = kProbeBase + kRootCopy, cr0 = 0x80010011ull;
    uc_x86_msr efer{0xC0000080, 0x500};
    Check(uc_reg_write(uc, UC_X86_REG_CR4, &cr4), "cr4");
    Check(uc_reg_write(uc, UC_X86_REG_MSR, &efer), "efer");
    Check(uc_reg_write(uc, UC_X86_REG_CR3, &root), "cr3");
    Check(uc_reg_write(uc, UC_X86_REG_CR0, &cr0), "cr0");
    std::uint64_t rsp = kProbeBase + kStackTop, rbx = linear;
    Check(uc_reg_write(uc, UC_X86_REG_RSP, &rsp), "rsp");
    Check(uc_reg_write(uc, UC_X86_REG_RBX, &rbx), "rbx");

    engine_->Fault = PageProbe{};
    const uc_err err = uc_emu_start(uc, kProbeBase + kCode, kProbeBase + kCode + sizeof(kReadCode), 0, 1);
    PageProbe result = engine_->Fault;
    if (!result.Faulted) {
        result.Refused = err != UC_ERR_OK;
        uc_reg_read(uc, UC_X86_REG_RAX, &result.Value);
    }
    uc_close(uc);
    return result;
}

} // namespace tpm_window_test
