// EarlyVariableReader on NV images from fv-build: the variable PPI's answers as plain values.
#pragma once

#include "pei_module_fixture.h"

#include "Guid/FtwLastWrite.h"
#include "Guid/NvVariableStore.h"
#include "Ppi/ReadOnlyVariable2.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace variable_test {

inline constexpr std::uint64_t kFlash = 0x20000000;
// Manifest statements take a GUID as text and the PPI takes it as a struct, so both vendors exist
// in both forms. The two forms must stay equal, or a variable placed under one is not found under
// the other.
inline constexpr const char* kVendor = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
inline constexpr EFI_GUID kVendorGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr const char* kOther = "3C7A1E52-8D4B-4F96-A210-5E6B7C8D9E0F";
inline constexpr EFI_GUID kOtherGuid = {
    0x3C7A1E52, 0x8D4B, 0x4F96, {0xA2, 0x10, 0x5E, 0x6B, 0x7C, 0x8D, 0x9E, 0x0F}};

struct Listed {
    std::u16string name;
    EFI_GUID guid;
};

class VariableFixture : public pei_module_test::PeiModuleFixture {
protected:
    // Places the flash image, names it in the flash information HOB and runs the reader.
    void Start(const std::string& flash_statements, bool with_write_check = false) {
        FlashPlace("flash nv\n" + flash_statements, kFlash);
        FlashInfoHobAdd(kFlash);
        // The write check runs first because the reader's view of the store depends on what it
        // finds about an interrupted write. A test that adds the last-write HOB itself leaves this
        // off.
        if (with_write_check) {
            ASSERT_EQ(
                RunModule(MODULE_EarlySafeWriteCheck, "EarlySafeWriteCheck", "EarlySafeWriteCheckEntry"),
                EFI_SUCCESS);
        }
        ASSERT_EQ(RunModule(MODULE_EarlyVariableReader, "EarlyVariableReader", "EarlyVariableReaderEntry"),
                  EFI_SUCCESS);
        ppi_ = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi(gEfiPeiReadOnlyVariable2PpiGuid));
        ASSERT_NE(ppi_, nullptr);
    }

    // Asks twice: the call with size 0 yields EFI_BUFFER_TOO_SMALL and the size needed, the second
    // fetches the data. Any other first status is final, including EFI_SUCCESS for a variable
    // without data, and leaves *data empty.
    EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, std::vector<std::uint8_t>* data,
                   UINT32* attributes = nullptr) {
        UINTN size = 0;
        std::uint8_t none = 0; // a buffer for a variable without data
        EFI_STATUS status = ppi_->GetVariable(ppi_, name.c_str(), &guid, attributes, &size, &none);
        if (status != EFI_BUFFER_TOO_SMALL) {
            data->clear();
            return status;
        }
        data->assign(size, 0);
        return ppi_->GetVariable(ppi_, name.c_str(), &guid, attributes, &size, data->data());
    }
    // An empty vector means the variable exists without data; nullopt stands for every failure,
    // not just EFI_NOT_FOUND.
    std::optional<std::vector<std::uint8_t>> Value(const std::u16string& name,
                                                   const EFI_GUID& guid = kVendorGuid) {
        std::vector<std::uint8_t> data;
        if (Get(name, guid, &data) != EFI_SUCCESS) {
            return std::nullopt;
        }
        return data;
    }

    // Every name NextVariableName gives, in order, from the empty name to EFI_NOT_FOUND.
    std::vector<Listed> List(EFI_STATUS* end = nullptr) {
        std::vector<Listed> listed;
        // Name and GUID are input and output: each call continues from the pair the previous one
        // left here.
        std::vector<CHAR16> name(2, 0);
        EFI_GUID guid{};
        // The bound ends the loop if the listing never does; *end is then left unwritten.
        for (int guard = 0; guard < 1000; ++guard) {
            UINTN size = name.size() * sizeof(CHAR16);
            EFI_STATUS status = ppi_->NextVariableName(ppi_, &size, name.data(), &guid);
            if (status == EFI_BUFFER_TOO_SMALL) {
                // Growing keeps the old characters, which the repeated call still needs as the
                // name to continue from. From the empty name, "Lang" needs 10 bytes, so the buffer
                // becomes 10 / 2 + 1 = 6 characters.
                name.resize(size / sizeof(CHAR16) + 1, 0);
                status = ppi_->NextVariableName(ppi_, &size, name.data(), &guid);
            }
            if (status != EFI_SUCCESS) {
                if (end != nullptr) {
                    *end = status;
                }
                break;
            }
            listed.push_back({std::u16string(name.data()), guid});
        }
        return listed;
    }
    static std::vector<std::u16string> Names(const std::vector<Listed>& listed) {
        std::vector<std::u16string> names;
        for (const Listed& entry : listed) {
            names.push_back(entry.name);
        }
        return names;
    }

    EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi_ = nullptr;
};

// Takes int so that a list can mix numbers and character literals; each value keeps only its low 8
// bits.
inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

} // namespace variable_test
