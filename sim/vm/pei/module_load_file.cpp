/*
 * Answers the PEI core's load-file calls for shared objects carried in wrapper sections.
 * ModuleLoadFile goes through the freeform sections of a file, lets WrappedModuleRead split a
 * wrapper into PE32+ header and object, and loads the object through LoadedModule. The core is
 * given the header's address as the image, while the entry point lies in the separately loaded
 * module, which the session keeps.
 */
#include "module_load_file.h"

#include "boot_session.h"
#include "guid_text.h"

#include "IndustryStandard/PeImage.h"
#include "Ppi/LoadFile.h"

#include <cstring>

namespace simvm::pei {

// Fills *module only on success. Its header pointer and object span point into data, so the
// section must stay in place while they are used.
bool WrappedModuleRead(std::span<const std::uint8_t> data, WrappedModule* module) {
    GUID subtype{};
    // Guarantees that the subtype GUID and the DOS header can both be copied below.
    if (data.size() < sizeof(GUID) + sizeof(EFI_IMAGE_DOS_HEADER)) {
        return false;
    }
    std::memcpy(&subtype, data.data(), sizeof(subtype));
    if (!GuidEqual(subtype, kModuleWrapperGuid)) {
        return false;
    }
    const std::span<const std::uint8_t> image = data.subspan(sizeof(GUID));
    EFI_IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, image.data(), sizeof(dos));
    // e_lfanew is compared with the size first, so that the subtraction cannot wrap.
    if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE || dos.e_lfanew > image.size() ||
        image.size() - dos.e_lfanew < sizeof(EFI_IMAGE_NT_HEADERS64)) {
        return false;
    }
    EFI_IMAGE_NT_HEADERS64 nt{};
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof(nt));
    if (nt.Signature != EFI_IMAGE_NT_SIGNATURE || nt.OptionalHeader.SizeOfHeaders > image.size()) {
        return false;
    }
    module->header = image.data();
    module->size_of_image = nt.OptionalHeader.SizeOfImage;
    // The object starts where the PE headers end: with SizeOfHeaders 0x200 in an image of 0x5200
    // bytes, the object is the last 0x5000.
    module->object = image.subspan(nt.OptionalHeader.SizeOfHeaders);
    return true;
}

namespace {

// The data length of the section whose data starts at `data` (from the header before it, either form).
std::uint64_t SectionDataSize(const std::uint8_t* data) {
    EFI_COMMON_SECTION_HEADER common{};
    std::memcpy(&common, data - sizeof(common), sizeof(common));
    if (FfsSize24(common.Size) != SECTION_SIZE_LARGE_MARK) {
        return FfsSize24(common.Size) - sizeof(common);
    }
    EFI_COMMON_SECTION_HEADER2 large{};
    std::memcpy(&large, data - sizeof(large), sizeof(large));
    return large.ExtendedSize - sizeof(large);
}

EFI_STATUS EFIAPI ModuleLoadFile(IN CONST EFI_PEI_LOAD_FILE_PPI*, IN EFI_PEI_FILE_HANDLE FileHandle,
                                 OUT EFI_PHYSICAL_ADDRESS* ImageAddress, OUT UINT64* ImageSize,
                                 OUT EFI_PHYSICAL_ADDRESS* EntryPoint, OUT UINT32* AuthenticationState) {
    BootSession& session = BootSession::Current();
    CONST EFI_PEI_SERVICES** services = session.Services();
    // Set by a test to make every load through this PPI fail.
    if (session.Config().load_file_fails) {
        return EFI_NOT_FOUND;
    }
    // The instance number selects the next freeform section of the file; the loop ends when the
    // core finds no further one.
    for (UINTN instance = 0;; ++instance) {
        VOID* data = nullptr;
        UINT32 authentication = 0;
        if ((*services)->FindSectionData3(services, EFI_SECTION_FREEFORM_SUBTYPE_GUID, instance, FileHandle,
                                          &data, &authentication) != EFI_SUCCESS) {
            return EFI_NOT_FOUND;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        WrappedModule wrapped;
        if (!WrappedModuleRead(std::span<const std::uint8_t>(bytes, SectionDataSize(bytes)), &wrapped)) {
            // A freeform section with another subtype GUID, or with unfit headers, does not end
            // the search.
            continue;
        }
        auto module = LoadedModule::FromBytes(wrapped.object, session.FileDisplayName(FileHandle));
        // A wrapper was found but its object does not load: that is a load error, and later
        // sections are not tried.
        if (module == nullptr) {
            return EFI_LOAD_ERROR;
        }
        // The entry address is read before the move, which leaves `module` empty. The session must
        // take the module over, since the entry point has to stay valid after this function
        // returns.
        const std::uint64_t entry = module->entry_address();
        session.KeepModule(std::move(module));
        *ImageAddress = reinterpret_cast<std::uintptr_t>(wrapped.header);
        *ImageSize = wrapped.size_of_image;
        *EntryPoint = entry;
        *AuthenticationState = authentication;
        // Logged only once the outputs are set, so the record holds the addresses the core
        // receives.
        session.Call("LoadFile", {reinterpret_cast<std::uintptr_t>(FileHandle), *ImageAddress, entry});
        session.ModuleLoaded(FileHandle, *ImageAddress, entry);
        return EFI_SUCCESS;
    }
}
EFI_PEI_LOAD_FILE_PPI gModuleLoadFilePpi = {ModuleLoadFile};

} // namespace

void* ModuleLoadFilePpi() {
    return &gModuleLoadFilePpi;
}

} // namespace simvm::pei
