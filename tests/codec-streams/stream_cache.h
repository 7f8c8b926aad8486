// Streams made by the independent tools in the test set-up and cached in the build folder
// (build/<preset>/stream-cache), so that a suite makes each stream once and CI stays fast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecstreams {

// The path of the cached file `name`, made first with `ffmpeg -hide_banner -nostats -loglevel error -y
// ARGUMENTS PATH` when it is missing. Nothing when ffmpeg failed (the reason on stderr).
std::optional<std::string> CachedStream(const std::string& name, const std::string& ffmpegArguments);
// The path of a cached file made by a command of the caller's: COMMAND gets the path appended.
std::optional<std::string> CachedFile(const std::string& name, const std::string& command);
// The path of a file the test writes itself (bytes), kept in the cache folder for the tools to read; a
// trace cached beside older contents is dropped.
std::string WrittenFile(const std::string& name, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
// The name under which a file of the cache is made before it is renamed into place: one of this process,
// so that suites running side by side never write the same file.
std::string PartialName(const std::string& path);
std::string CacheDirectory();
// Runs a shell command and gives what it wrote to stdout (stderr when asked), or nothing when it failed.
std::optional<std::string> Capture(const std::string& command, bool withStderr = false);

} // namespace codecstreams
