/*
 * SecEnter turns a BootConfig into the machine state the PEI core starts from, then switches
 * stacks into the core and never comes back. Volumes go into guest memory first, followed by
 * temporary RAM, the descriptor tables, the PPI list, the core module and last the hand-off
 * record. The PPI list and its GUIDs live at namespace scope, since the core goes on reading them
 * through plain pointers. A configuration that cannot be entered ends the boot through the current
 * session instead of returning an error.
 */
#include "sec_stand_in.h"

#include "boot_session.h"
#include "dxe_ipl_stand_in.h"
#include "ffs_reader.h"
#include "guest_memory.h"
#include "module_load_file.h"
#include "platform_ppis.h"
#include "section_decoders.h"

#include "Platform/CpuInstructions.h"
#include "Ppi/DxeIpl.h"
#include "Ppi/LoadFile.h"
#include "Ppi/SectionExtraction.h"

#include <cstdio>
#include <cstring>

namespace simvm::pei {

namespace {

constexpr std::uint32_t kStackFillPattern = 0x5AA55AA5;
constexpr std::uint64_t kIdtBase = kSecDataBase + 0x100;
// An IDT limit is the offset of the last byte: 32 gates of 16 bytes give 511.
constexpr std::uint16_t kIdtLimit = 32 * 16 - 1;
constexpr std::uint64_t kGdtBase = kSecDataBase + 0x40;
// Flat segments: limit 0xFFFFF in 4 KiB units, present, ring 0; access 0x9B code, 0x93 data; flags 0xC
// 32-bit, 0x8 16-bit, 0xA 64-bit.
constexpr std::uint64_t Segment(std::uint8_t access, std::uint8_t flags) {
    // The base stays 0 and the limit is split around the access byte. Segment(0x9B, 0xC) gives
    // 0x00CF9B000000FFFF: 0xFFFF at the bottom, 0x9B at bit 40, and 0xCF at bit 48 holding the
    // flags and the limit's top four bits.
    return 0xFFFFull | std::uint64_t{access} << 40 | (0xFull | std::uint64_t{flags} << 4) << 48;
}
// An entry's index times 8 is its selector, so the order matters: index 2 is 0x10, index 3 is 0x18
// and index 7 is 0x38.
constexpr std::uint64_t kGdt[8] = {0,
                                   0,
                                   Segment(0x9B, 0xC),
                                   Segment(0x93, 0xC),
                                   0,
                                   Segment(0x9B, 0x8),
                                   Segment(0x93, 0x8),
                                   Segment(0x9B, 0xA)};
// The table fills 0x40 to 0x80 of the SEC data, and the pointer slot in front of the IDT starts at
// 0xF8. A table grown past that would be damaged when the slot is cleared.
static_assert(kGdtBase + sizeof(kGdt) <= kIdtBase - sizeof(std::uint64_t));
constexpr std::uint64_t kSecHobListBase = kSecDataBase + 0x1000;
constexpr std::uint64_t kShadowSpace = 32;

// The SEC list: descriptors side by side, as SEC would keep them in its image.
std::vector<GUID> gSecGuids;
std::vector<EFI_PEI_PPI_DESCRIPTOR> gSecList;

// Callers rely on this not returning: they carry on without a check, and CoreLoad has no return
// statement behind its last call.
[[noreturn]] void Refuse(const char* reason) {
    std::fprintf(stderr, "sim/vm/pei: SEC cannot enter the PEI core: %s\n", reason);
    BootSession::Current().End(BootResult::Stopped, std::string("SEC: ") + reason, "SEC");
}

// The core's module inside the boot volume's PEI core file.
std::unique_ptr<LoadedModule> CoreLoad(std::span<const std::uint8_t> boot_volume) {
    // The first PEI core file decides. Its freeform sections are tried in order until one reads as
    // a wrapped module; if none does, the boot ends without looking at a later core file.
    for (const FfsFile& file : VolumeFiles(boot_volume)) {
        if (file.type != EFI_FV_FILETYPE_PEI_CORE) {
            continue;
        }
        for (const FfsSection& section : Sections(file.data)) {
            WrappedModule module;
            if (section.type == EFI_SECTION_FREEFORM_SUBTYPE_GUID &&
                WrappedModuleRead(section.data, &module)) {
                const std::string name = FileUiName(file);
                return LoadedModule::FromBytes(module.object, name.empty() ? "PhaseOneKernel" : name);
            }
        }
        Refuse("the PEI core file holds no module");
    }
    Refuse("the boot volume has no PEI core file");
}

} // namespace

void SecEnter(BootSession& session) {
    const BootConfig& config = session.Config();
    if (config.volumes.empty()) {
        Refuse("no boot volume");
    }
    for (const VolumeImage& volume : config.volumes) {
        std::memcpy(GuestMemory::pointer(volume.address), volume.bytes.data(), volume.bytes.size());
    }
    const TemporaryRam& ram = config.temporary_ram;
    // With base 0x10000, a 0x8000 stack, a 0x1000 hole and a 0x8000 heap, stack_below_heap puts
    // the stack at 0x10000 and the heap at 0x19000; otherwise the two addresses swap.
    const std::uint64_t heap = ram.stack_below_heap ? ram.base + ram.stack_size + ram.hole_size : ram.base;
    const std::uint64_t stack = ram.stack_below_heap ? ram.base : ram.base + ram.heap_size + ram.hole_size;
    std::memset(GuestMemory::pointer(heap), 0, ram.heap_size);
    auto* fill = reinterpret_cast<std::uint32_t*>(GuestMemory::pointer(stack));
    for (std::uint64_t i = 0; i < ram.stack_size / sizeof(std::uint32_t); ++i) {
        fill[i] = kStackFillPattern;
    }
    // Clears 8 + 512 bytes from the slot onward, so that the services pointer is null and no gate
    // is present until the core fills them.
    std::memset(GuestMemory::pointer(kIdtBase - sizeof(std::uint64_t)), 0,
                sizeof(std::uint64_t) + kIdtLimit + 1);
    const IA32_DESCRIPTOR idt{kIdtLimit, kIdtBase};
    CpuWriteIdtr(&idt);
    // The GDT the reset code left: 32-bit code and data, 16-bit code and data, the 64-bit code segment the
    // firmware runs in (0x38).
    std::memcpy(GuestMemory::pointer(kGdtBase), kGdt, sizeof(kGdt));
    const IA32_DESCRIPTOR gdt{static_cast<UINT16>(sizeof(kGdt) - 1), kGdtBase};
    CpuWriteGdtr(&gdt);

    // The PPI list.
    std::vector<SecListEntry> entries = PlatformPpis(config, SecHobListBuild(config, kSecHobListBase));
    if (config.ppis.module_load_file) {
        entries.push_back({gEfiPeiLoadFilePpiGuid, ModuleLoadFilePpi(), nullptr});
    }
    if (config.ppis.dxe_ipl) {
        entries.push_back({gEfiDxeIplPpiGuid, DxeIplPpi(), nullptr});
    }
    if (config.ppis.decompress) {
        entries.push_back({gEfiPeiDecompressPpiGuid, DecompressPpi(), nullptr});
    }
    if (config.ppis.extraction) {
        entries.push_back({kTestExtractionGuid, ExtractionPpi(), nullptr});
    }
    // The terminator below is set through back() and front(), which need at least one entry.
    if (entries.empty()) {
        Refuse("the PPI list is empty");
    }
    // Each descriptor points into gSecGuids, so the vector must not reallocate while the loop
    // appends; the reservation keeps earlier pointers valid.
    gSecGuids.reserve(entries.size());
    for (const SecListEntry& entry : entries) {
        gSecGuids.push_back(entry.guid);
        EFI_PEI_PPI_DESCRIPTOR descriptor{};
        descriptor.Guid = &gSecGuids.back();
        // A notify routine takes precedence: such an entry goes out as a callback notification and
        // its interface is not passed on.
        if (entry.notify != nullptr) {
            descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
            descriptor.Ppi = reinterpret_cast<VOID*>(entry.notify);
        } else {
            descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
            descriptor.Ppi = entry.interface;
        }
        gSecList.push_back(descriptor);
    }
    // The list carries no count, so a reader finds its end only by this flag.
    gSecList.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    if (config.sec_list_first_ends) {
        gSecList.front().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    }

    const VolumeImage& boot = config.volumes.front();
    std::unique_ptr<LoadedModule> core = CoreLoad(boot.bytes);
    if (core == nullptr) {
        Refuse("the PEI core module does not load");
    }
    // The address has to be taken before the move, which leaves core null. The session then owns
    // the module, so the image outlives this function's locals.
    const auto entry = reinterpret_cast<CPU_STACK_SWITCH_ENTRY>(core->entry_address());
    session.KeepModule(std::move(core));

    // The hand-off record at the top of the temporary stack; the core's stack starts below it.
    const std::uint64_t record_address =
        (stack + ram.stack_size - sizeof(EFI_SEC_PEI_HAND_OFF)) & ~std::uint64_t{15};
    // With the stack's top at 0x21000 and a 72-byte record, 0x20FB8 rounds down to 0x20FB0, which
    // keeps the record 16-byte aligned.
    auto* record = reinterpret_cast<EFI_SEC_PEI_HAND_OFF*>(GuestMemory::pointer(record_address));
    *record = EFI_SEC_PEI_HAND_OFF{};
    record->DataSize = sizeof(EFI_SEC_PEI_HAND_OFF);
    record->BootFirmwareVolumeBase = GuestMemory::pointer(boot.address);
    record->BootFirmwareVolumeSize = boot.bytes.size();
    record->TemporaryRamBase = GuestMemory::pointer(ram.base);
    // The hole is counted in, so base and size span the whole range whichever part lies lower.
    record->TemporaryRamSize = ram.heap_size + ram.hole_size + ram.stack_size;
    record->PeiTemporaryRamBase = GuestMemory::pointer(heap);
    record->PeiTemporaryRamSize = ram.heap_size;
    record->StackBase = GuestMemory::pointer(stack);
    record->StackSize = ram.stack_size;
    // The hook sees guest memory as the core will find it, with the tables, list and record
    // complete.
    if (config.before_entry) {
        config.before_entry();
    }
    session.Call("SecEnter", {reinterpret_cast<std::uintptr_t>(record),
                              reinterpret_cast<std::uintptr_t>(gSecList.data())});
    // The stack pointer starts 32 bytes below the record. The Microsoft x64 convention lets a
    // called function store its register arguments in that space, which would otherwise overwrite
    // the record.
    CpuStackSwitch(entry, record, gSecList.data(), GuestMemory::pointer(record_address - kShadowSpace));
    __builtin_unreachable();
}

} // namespace simvm::pei
