// A PE32+ or TE image as a PE32 or TE section holds it: the loader reads its headers, loads its sections
// into pages of their own (and, where it can, in place) and applies its relocations there.
#include "core_harness.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t kSectionAddress = 0x01000000;
constexpr std::uint64_t kPagesAddress = 0x02000000;
constexpr std::uint64_t kMaxImage = 0x01000000;

RETURN_STATUS Load(const ImageSource& Source, std::uint64_t Address, BOOLEAN InPlace) {
    ImageLoaderRecord Record{};
    Record.Handle = const_cast<ImageSource*>(&Source);
    Record.ImageRead = ImageReadFromSource;
    RETURN_STATUS Status = ImageInfoRead(&Record);
    if (RETURN_ERROR(Status) || Record.ImageSize > kMaxImage || Record.SectionAlignment > 0x10000) {
        return Status;
    }
    if (InPlace) {
        Record.ImageAddress = reinterpret_cast<std::uintptr_t>(Source.Data);
    } else {
        const std::uint64_t Alignment = Record.SectionAlignment == 0 ? 1 : Record.SectionAlignment;
        Record.ImageAddress = (Address + Alignment - 1) / Alignment * Alignment + TeAdjust(&Record);
    }
    Status = ImageSectionsLoad(&Record);
    if (!RETURN_ERROR(Status)) {
        Status = ImageRelocate(&Record);
    }
    return Status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxImage) {
        return 0;
    }
    static core_test::CoreHarness core;
    core.Start();
    // The section data in guest memory, as in a volume; pages of their own for the copy.
    auto* Section = static_cast<UINT8*>(core_test::CoreHarness::Pointer(kSectionAddress));
    std::memcpy(Section, data, size);
    const ImageSource Source{Section, size};
    Load(Source, kPagesAddress, FALSE);
    Load(Source, 0, TRUE);
    core.Stop();
    return 0;
}
