// What the SMM suites share: a machine booted with SecureModeCores and a root SMI handler that runs the
// test's code on each SMI's BSP inside the SMM core.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "machine.h"
#include "smm/smm_machine.h"

namespace smm_tests {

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

class SmmFixture : public ::testing::Test {
protected:
    void Boot(simvm::smm::SmmMachineOptions options) {
        M = std::make_unique<simvm::smm::SmmMachine>(options);
        ASSERT_EQ(M->Boot(), EFI_SUCCESS) << M->DebugOutput();
        EFI_HANDLE dispatch = nullptr;
        M->Smm().RegisterRootHandler(RunInSmi, &dispatch);
    }
    void Boot(unsigned cpus) { Boot(simvm::smm::SmmMachineOptions::WithCpus(cpus)); }
    void TearDown() override {
        InSmi() = nullptr;
        M.reset();
    }
    // Runs Body on the BSP of the next SMI.
    void InNextSmi(std::function<void()> body) {
        InSmi() = std::move(body);
        M->Smi();
        InSmi() = nullptr;
    }
    // Where the processors' SMM stacks begin, as initialisation reports it (each 0x6000 bytes, its second
    // page the guard).
    std::uint64_t StackArrayBase() const {
        const std::string out = M->DebugOutput();
        const std::string key = "Stacks                   - 0x";
        const std::size_t at = out.find(key);
        EXPECT_NE(at, std::string::npos) << out;
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size(), 16), nullptr, 16);
    }
    std::uint64_t GuardPage(unsigned cpu) const { return StackArrayBase() + cpu * 0x6000ull + 0x1000; }
    template <typename T> T* Protocol(const EFI_GUID& guid) {
        void* interface = nullptr;
        EXPECT_EQ(M->Smm().LocateProtocol(guid, &interface), EFI_SUCCESS);
        return static_cast<T*>(interface);
    }
    std::unique_ptr<simvm::smm::SmmMachine> M;
};

} // namespace smm_tests
