// Disk images made by the system's own tools (sgdisk, sfdisk, mtools) in the test set-up and cached in the
// build folder, so that the storage stand-ins and the boot manager meet images they did not write themselves.
#pragma once

#include "host_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace simvm::devices::testing {

inline std::filesystem::path ImageCache() {
    std::filesystem::path dir = VM_TEST_IMAGE_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

// Gives the complete file `temporary` the name `target` unless another process got there first, and removes
// `temporary`. The first image stays: a test that already read it and then asks a tool about it must meet the
// same image (a second run of a tool that makes random identifiers would make another one).
inline void PublishOnce(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    std::error_code ignored;
    std::filesystem::create_hard_link(temporary, target, ignored);
    std::filesystem::remove(temporary, ignored);
}

// Runs `script` (sh, with $OUT the image to make) once per cache and gives the image's path; empty when the
// tools failed. The image appears under its name only when complete, so that tests running at the same time
// never see half an image.
inline std::filesystem::path ToolImage(const std::string& name, const std::string& script) {
    const std::filesystem::path image = ImageCache() / name;
    if (std::filesystem::exists(image)) {
        return image;
    }
    const std::string stem = name + ".tmp" + std::to_string(getpid());
    const std::filesystem::path temporary = ImageCache() / stem;
    const std::filesystem::path script_file = ImageCache() / (stem + ".sh");
    {
        std::ofstream out(script_file);
        out << "set -e\nOUT='" << temporary.string() << "'\nrm -f \"$OUT\"\n" << script << "\n";
    }
    const int status = std::system(("sh '" + script_file.string() + "' >/dev/null 2>&1").c_str());
    std::filesystem::remove(script_file);
    if (status != 0) {
        std::filesystem::remove(temporary);
        return {};
    }
    PublishOnce(temporary, image);
    return image;
}

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    return simvm::ReadHostFile(path);
}

// The output of a shell command.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

// The mtools commands that copy `files` (pairs of host source and volume path) into the volume `image`,
// making the directories on the way.
inline std::string FatCopyScript(const std::string& image,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
    std::string script;
    for (const auto& [source, target] : files) {
        for (auto slash = target.find('/', 1); slash != std::string::npos;
             slash = target.find('/', slash + 1)) {
            script += "mmd -D s -i " + image + " '::" + target.substr(0, slash) + "' || true\n";
        }
        script += "mcopy -D o -i " + image + " '" + source + "' '::" + target + "'\n";
    }
    return script;
}

// A GPT disk of `disk_mib` MiB with one EFI system partition from block 2048 of `partition_mib` MiB,
// formatted FAT (mformat options `format`), holding `files` (pairs of host source and volume path,
// directories made).
inline std::filesystem::path GptFatDisk(const std::string& name, int disk_mib, int partition_mib,
                                        const std::string& format,
                                        const std::vector<std::pair<std::string, std::string>>& files) {
    std::string script = "truncate -s " + std::to_string(disk_mib) + "M \"$OUT\"\n" + "sgdisk -n 1:2048:+" +
                         std::to_string(partition_mib) + "M -t 1:ef00 -c 1:ESP \"$OUT\"\n" +
                         "mformat -i \"$OUT\"@@1M -T " + std::to_string(partition_mib * 2048) + " " + format +
                         " ::\n";
    script += FatCopyScript("\"$OUT\"@@1M", files);
    return ToolImage(name, script);
}

} // namespace simvm::devices::testing
