/*
 * Keeps test streams as files in one folder, made by ffmpeg or written from bytes. Both makers
 * write under a temporary name and rename it when finished, so a reader of the final name never
 * meets a half-written file. An ffmpeg stream also has an ".args" file with the arguments that
 * made it, and is reused while they are the same.
 */
#include "stream_cache.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "process.h"

namespace media {

namespace {

// A file that cannot be opened reads as empty text, so a stream without its recipe does not match
// non-empty arguments and is made again.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A name unique to this process, so that suites running side by side never write the same file.
std::string Temporary(const std::string& path) {
    return path + ".tmp" + std::to_string(getpid());
}

} // namespace

std::string StreamFolder() {
    std::filesystem::create_directories(FW_TEST_STREAM_DIR);
    return FW_TEST_STREAM_DIR;
}

std::string FfmpegStream(const std::string& name, const std::string& arguments) {
    const std::string path = StreamFolder() + "/" + name;
    const std::string recipe = path + ".args";
    // Both conditions count: changed arguments under the same name encode the stream anew.
    if (std::filesystem::exists(path) && ReadText(recipe) == arguments) {
        return path;
    }
    const std::string temporary = Temporary(path);
    // The arguments go to the shell unquoted so that it splits them into words. The temporary name
    // ends in ".tmp" and the process number, which tells ffmpeg no format, so the arguments must
    // name one with -f.
    const CommandResult made =
        RunCommand("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " " + ShellQuote(temporary));
    if (made.status != 0) {
        std::fprintf(stderr, "stream %s: ffmpeg %s failed:\n%s\n", name.c_str(), arguments.c_str(),
                     made.output.c_str());
        std::filesystem::remove(temporary);
        return "";
    }
    std::filesystem::rename(temporary, path);
    // The recipe is stored after the stream is in place, so a failed encode never records its
    // arguments as done.
    WriteText(Temporary(recipe), arguments);
    std::filesystem::rename(Temporary(recipe), recipe);
    return path;
}

std::string WrittenStream(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = StreamFolder() + "/" + name;
    const std::string temporary = Temporary(path);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(temporary, path);
    return path;
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result fits FfmpegStream: 64, 48 and 3 with the rest empty give "-f lavfi -i
// testsrc2=size=64x48:rate=25 -frames:v 3 -c:v libx264 -threads 1 -f h264". The strings are
// inserted as they are, so shell characters in them need quoting by the caller.
std::string X264Arguments(uint32_t width, uint32_t height, uint32_t frames, const std::string& x264Params,
                          const std::string& extra, const std::string& filter) {
    std::string arguments = "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                            ":rate=25";
    if (!filter.empty()) {
        arguments += " -vf " + filter;
    }
    arguments += " -frames:v " + std::to_string(frames) + " -c:v libx264 -threads 1";
    if (!x264Params.empty()) {
        arguments += " -x264-params " + x264Params;
    }
    if (!extra.empty()) {
        arguments += " " + extra;
    }
    return arguments + " -f h264";
}

} // namespace media
