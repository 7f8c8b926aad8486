/*
 * Makes test streams with outside commands, or from bytes the caller supplies, and keeps them in
 * one cache folder. Both ways write to a partial name of this process and rename it into place, so
 * a file under its final name is complete. CachedStream only adds the ffmpeg prefix and leaves the
 * rest to CachedFile.
 */
#include "stream_cache.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace codecstreams {

std::string CacheDirectory() {
    return CODEC_STREAM_CACHE;
}

std::optional<std::string> Capture(const std::string& command, bool withStderr) {
    const std::string full = command + (withStderr ? " 2>&1" : "");
    std::FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // A command killed by a signal counts as failed, like a non-zero exit code, and its partial
    // output is discarded.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

std::optional<std::string> CachedFile(const std::string& name, const std::string& command) {
    std::filesystem::create_directories(CacheDirectory());
    const std::string path = CacheDirectory() + "/" + name;
    // Only the name and a non-zero size are checked, not the command: changed arguments need a new
    // name or a cleared cache to take effect.
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) {
        return path;
    }
    // Made under a temporary name, so that an interrupted run leaves no half file in the cache.
    const std::string partial = PartialName(path);
    // The path goes last, so the command must end where its output argument belongs. It ends in
    // ".partial" and a process number, so a tool cannot tell the format from the extension; it has
    // to be named in the arguments.
    if (std::system((command + " " + partial).c_str()) != 0 || !std::filesystem::exists(partial)) {
        std::fprintf(stderr, "codec-streams: making %s failed: %s\n", name.c_str(), command.c_str());
        std::filesystem::remove(partial);
        return std::nullopt;
    }
    std::filesystem::rename(partial, path);
    return path;
}

std::optional<std::string> CachedStream(const std::string& name, const std::string& ffmpegArguments) {
    return CachedFile(name, "ffmpeg -hide_banner -nostats -loglevel error -y " + ffmpegArguments);
}

std::string PartialName(const std::string& path) {
    return path + ".partial" + std::to_string(getpid());
}

std::string WrittenFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(CacheDirectory());
    const std::string path = CacheDirectory() + "/" + name;
    if (std::filesystem::exists(path) && ReadBytes(path) == bytes) {
        return path;
    }
    // The trace goes before the new bytes arrive, so an interruption cannot leave an old trace
    // beside new contents.
    std::filesystem::remove(path + ".trace");
    const std::string partial = PartialName(path);
    {
        // The inner scope closes the file, and so flushes it, before the rename.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(partial, path);
    return path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace codecstreams
