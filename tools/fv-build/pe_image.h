// PE32+ images as fv-build puts them into volumes: parsed from the linker's output, rebased to the address
// they will run at, converted to TE, or damaged on purpose (named corruptions for the loader's tests). The
// header that wraps a shared-object module is made here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fvbuild {

class PeImage {
public:
    // Throws std::runtime_error with a readable reason for anything that is not a PE32+ image.
    static PeImage FromBytes(std::vector<std::uint8_t> bytes);
    static PeImage FromFile(const std::filesystem::path& path);

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    [[nodiscard]] std::uint32_t SectionAlignment() const;
    [[nodiscard]] std::uint64_t ImageBase() const;
    [[nodiscard]] bool RelocationsStripped() const;
    // Offset of the section table: what a TE image strips.
    [[nodiscard]] std::uint32_t StrippedSize() const;
    // TRUE when the file holds every section where the loaded image has it, so it can run in place.
    [[nodiscard]] bool RunsInPlace() const;

    // Applies the base relocations for a new image base (the image must carry them).
    void Rebase(std::uint64_t new_base);
    // The TE form of the image (a TE header in place of the headers before the section table).
    [[nodiscard]] std::vector<std::uint8_t> ToTe() const;
    // Names: reloc-type5, reloc-block-outside, fixup-at-end, lfanew-past-section. Throws for others.
    void Corrupt(const std::string& name);
    static bool IsCorruption(const std::string& name);

private:
    explicit PeImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint32_t PeOffset() const;
    std::uint32_t OptionalOffset() const { return PeOffset() + 24; }
    std::uint64_t RvaToOffset(std::uint32_t rva) const;
    template <typename T> T Read(std::uint64_t offset) const;
    template <typename T> void Write(std::uint64_t offset, T value);
    std::vector<std::uint8_t> bytes_;
};

// The PE32+ header before a shared-object module in its wrapper section: valid headers without sections
// (x64, relocations not stripped) for the core's checks; SizeOfHeaders bytes long.
std::vector<std::uint8_t> ModuleWrapperHeader(std::uint64_t object_size, std::uint16_t subsystem);

} // namespace fvbuild
