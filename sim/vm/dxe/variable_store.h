// UEFI variables with attributes. Non-volatile variables are kept in an NV store file that is read when the
// store opens and rewritten after every change, so that they survive between runs.
#pragma once

#include "Uefi/UefiSpec.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace simvm::dxe {

class VariableStore {
public:
    struct Variable {
        UINT32 attributes;
        std::vector<std::uint8_t> data;
    };
    using Key = std::pair<std::u16string, std::array<std::uint8_t, 16>>;

    // Loads the store file when it exists. A damaged file is set aside: its variables are not used, it is
    // never rewritten (the variables of this run stay in memory), and LoadError() says where it is damaged.
    void Open(const std::filesystem::path& nv_store_path);
    const std::string& LoadError() const { return load_error_; }

    EFI_STATUS Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                   void* data) const;
    EFI_STATUS GetNextName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) const;
    EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data);
    EFI_STATUS SetUnlogged(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                           const void* data);

    const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
    std::size_t Count() const { return variables_.size(); }
    // Every variable, in the store's order (name, then GUID bytes).
    const std::map<Key, Variable>& All() const { return variables_; }

    // Every SetVariable call that reached the store, in order (name, attributes, size, status).
    struct Write {
        std::u16string name;
        UINT32 attributes;
        UINTN size;
        EFI_STATUS status;
        std::vector<std::uint8_t> data;
    };
    const std::vector<Write>& Writes() const { return writes_; }

    // Fault injection: every later write (or delete) of the variable of that name, under any GUID, fails with
    // the status and changes nothing; EFI_SUCCESS removes the failure.
    void FailWrites(const std::u16string& name, EFI_STATUS status);

private:
    void Save() const;

    std::filesystem::path path_;
    std::map<Key, Variable> variables_;
    std::map<std::u16string, EFI_STATUS> failing_writes_;
    std::vector<Write> writes_;
    std::string load_error_;
};

} // namespace simvm::dxe
