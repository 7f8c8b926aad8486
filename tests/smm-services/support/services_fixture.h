// What the SMM services suites share: the services machine booted with SecureModeCores and the drivers a
// test names, a root SMI handler that runs test code on each SMI's BSP, restarts over the same flash
// file, and assertions that a test expects (a driver that fails an assertion stops; the handler counts
// it and lets the driver go on, as an outside agent releasing it would).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine.h"
#include "smm/services_machine.h"

namespace services_tests {

inline std::function<void()>& InSmi() {
    static std::function<void()> body;
    return body;
}

inline EFI_STATUS EFIAPI RunInSmi(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    if (InSmi()) {
        InSmi()();
    }
    return EFI_SUCCESS;
}

// A file of the test's own (a flash image, a variable store) in the test's temporary folder, gone at the
// start and at the end.
class TempFile {
public:
    // The test's name and the process are in the file's name: the cases of a suite run in parallel.
    explicit TempFile(const std::string& name, const std::string& suffix = ".fd")
        : Path(std::filesystem::path(::testing::TempDir()) /
               (name + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                std::to_string(::getpid()) + suffix)) {
        std::filesystem::remove(Path);
    }
    ~TempFile() { std::filesystem::remove(Path); }
    const std::filesystem::path& path() const { return Path; }

private:
    std::filesystem::path Path;
};

// A whole file's bytes (a flash image between two starts), and the file made of them.
inline std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}
inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

class ServicesFixture : public ::testing::Test {
protected:
    // Boots a machine and loads the drivers in order; their entry statuses are in Loaded.
    void Start(const simvm::smm::SmmServicesOptions& options, const std::vector<std::string>& drivers) {
        Options = options;
        Drivers = drivers;
        Boot();
    }
    // The platform started again: a new machine with the same options over the same flash file.
    void Restart() {
        Shutdown();
        Boot();
    }
    void Shutdown() {
        InSmi() = nullptr;
        M.reset();
    }
    void TearDown() override { Shutdown(); }

    // Runs Body on the BSP of the next SMI.
    void InSmm(std::function<void()> body) {
        InSmi() = std::move(body);
        M->Machine().Smi();
        InSmi() = nullptr;
    }
    template <typename T> T* Protocol(const EFI_GUID& guid) {
        void* interface = nullptr;
        return M->Smm().LocateProtocol(guid, &interface) == EFI_SUCCESS ? static_cast<T*>(interface)
                                                                        : nullptr;
    }
    std::string Output() const { return M->DebugOutput(); }
    bool Logged(const std::string& text) const { return Output().find(text) != std::string::npos; }

    std::unique_ptr<simvm::smm::SmmServicesMachine> M;
    simvm::smm::SmmServicesOptions Options;
    std::vector<std::string> Drivers;
    std::map<std::string, EFI_STATUS> Loaded;
    // Assertions the drivers failed since the machine was made, by module.
    std::vector<std::string> Stops;
    std::mutex StopsLock;

private:
    void Boot() {
        Stops.clear();
        Loaded.clear();
        M = std::make_unique<simvm::smm::SmmServicesMachine>(Options);
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop& stop) {
            // Processors stop on their own threads, maybe at once.
            const std::lock_guard<std::mutex> guard(StopsLock);
            Stops.push_back(stop.Module);
            return true;
        });
        ASSERT_EQ(M->Boot(), EFI_SUCCESS) << M->DebugOutput();
        EFI_HANDLE dispatch = nullptr;
        M->Smm().RegisterRootHandler(RunInSmi, &dispatch);
        for (const std::string& driver : Drivers) {
            Loaded[driver] = M->Load(driver);
        }
    }
};

} // namespace services_tests
