// The fv-build manifest: a line-based description of firmware volumes, their files and sections. A bad
// statement is a ManifestError naming the manifest file and line.
//
//   volume NAME [ffs2|ffs3] [base=ADDRESS] [size=BYTES] [block=BYTES] [erase=0|1] [align=BYTES] [weak-align]
//               [name=GUID] [used-size] [attributes=BITS]
//   file GUID TYPE [checksum] [fixed] [large] [align=BYTES] [state=STATE]
//     pe32 PATH [large] [corrupt=NAME]      te PATH [large]      module PATH [large]
//     depex PUSH GUID | AND | OR | NOT | TRUE | FALSE | END ...      depex-bytes HEX...
//     raw HEX... [large]      raw-text TEXT      raw-file PATH      ui TEXT      fv VOLUME [unaligned]
//     section TYPE HEX... [large]      begin compression [large] ... end
//     begin guid-defined GUID [attributes=BITS] [data-offset=N] [large] ... end
//   apriori GUID...
//   corrupt volume|file|section NAME      (the current volume or file, the last section)
//   flash NAME ...                        an NV flash image and its statements (nv_image.h)
#pragma once

#include "Base.h"
#include "nv_image.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fvbuild {

class ManifestError : public std::runtime_error {
public:
    ManifestError(std::string file, int line, const std::string& message)
        : std::runtime_error(file + ":" + std::to_string(line) + ": " + message), File(std::move(file)),
          Line(line) {}
    std::string File;
    int Line;
};

struct SectionPlan {
    enum class Kind { Pe32, Te, Module, Depex, Raw, Ui, Volume, Generic, Compression, GuidDefined };
    Kind kind = Kind::Raw;
    int line = 0;
    bool large = false;
    std::filesystem::path path;      // pe32, te, module
    std::vector<std::uint8_t> bytes; // depex, raw, generic
    std::string text;                // ui
    std::string volume;              // fv
    bool unaligned = false;          // fv: leave the nested volume off its alignment
    std::uint8_t type = 0;           // generic
    GUID guid{};                     // guid-defined
    std::uint16_t attributes = 0;    // guid-defined
    std::optional<std::uint16_t> data_offset;
    std::string image_corruption; // pe32
    std::vector<std::string> corruptions;
    std::vector<SectionPlan> children; // compression, guid-defined
};

struct FilePlan {
    int line = 0;
    GUID name{};
    std::uint8_t type = 0;
    bool checksum = false;
    bool fixed = false;
    bool large = false;
    std::optional<std::uint32_t> alignment;
    std::optional<std::uint8_t> state; // the state bits as the file system means them (before erase polarity)
    std::vector<SectionPlan> sections;
    std::vector<std::string> corruptions;
};

struct VolumePlan {
    int line = 0;
    std::string name;
    bool ffs3 = false;
    std::uint64_t base = 0;
    std::optional<std::uint64_t> size;
    std::uint32_t block_size = 0x1000;
    bool erase_polarity = true;
    std::uint32_t alignment = 16;
    bool weak_alignment = false;
    std::optional<GUID> fv_name;
    bool used_size = false;
    std::uint32_t extra_attributes = 0;
    std::vector<FilePlan> files;
    std::vector<std::string> corruptions;
};

struct Manifest {
    std::string file_name;           // as given, for messages
    std::filesystem::path directory; // relative paths are taken from here
    std::vector<VolumePlan> volumes;
    std::vector<FlashPlan> flashes;    // NV flash images (nv_image.h)
    [[nodiscard]] const VolumePlan* Find(const std::string& name) const;
    // The volumes that no fv section nests: what fv-build writes.
    [[nodiscard]] std::vector<std::string> TopLevel() const;
};

// Names that `corrupt` accepts, for each element.
bool VolumeCorruptionKnown(const std::string& name);
bool FileCorruptionKnown(const std::string& name);
bool SectionCorruptionKnown(const std::string& name);

// Parses a manifest; ${NAME} is replaced from defines first.
Manifest ParseManifest(const std::string& text, const std::string& file_name,
                       const std::filesystem::path& directory,
                       const std::map<std::string, std::string>& defines = {});
Manifest ParseManifestFile(const std::filesystem::path& path,
                           const std::map<std::string, std::string>& defines = {});

// The dependency expression of `depex` words: PUSH GUID, AND, OR, NOT, TRUE, FALSE, END.
std::vector<std::uint8_t> DepexCompile(const std::vector<std::string>& words, const std::string& file,
                                       int line);

} // namespace fvbuild
