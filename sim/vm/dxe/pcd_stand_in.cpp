#include "dxe/pcd_stand_in.h"

#include "dxe/dxe_core.h"

namespace simvm::dxe {

namespace {

PcdStandIn& Pcd() {
    return DxeCore::Current().Pcd();
}

// Slot numbers in the protocol table.
constexpr unsigned kGet8 = 1, kGet16 = 2, kGet32 = 3, kGet64 = 4, kGetPtr = 5, kGetBool = 6, kGetSize = 7;
// Slots 8 to 14 belong to the by-GUID reads and 19 to SetPtr, hence the gaps.
constexpr unsigned kSet8 = 15, kSet16 = 16, kSet32 = 17, kSet64 = 18, kSetBool = 20;

} // namespace

PcdStandIn::PcdStandIn() {
    protocol_.SetSku = [](UINTN) EFIAPI {};
    // The cast keeps only the low bits: a stored 0x1FF reads as 0xFF through Get8.
    protocol_.Get8 = [](UINTN t) EFIAPI -> UINT8 { return static_cast<UINT8>(Pcd().Read(kGet8, t)); };
    protocol_.Get16 = [](UINTN t) EFIAPI -> UINT16 { return static_cast<UINT16>(Pcd().Read(kGet16, t)); };
    protocol_.Get32 = [](UINTN t) EFIAPI -> UINT32 { return static_cast<UINT32>(Pcd().Read(kGet32, t)); };
    protocol_.Get64 = [](UINTN t) EFIAPI -> UINT64 { return Pcd().Read(kGet64, t); };
    protocol_.GetPtr = [](UINTN t) EFIAPI -> VOID* { return Pcd().ReadPtr(t); };
    protocol_.GetBool = [](UINTN t) EFIAPI -> BOOLEAN { return Pcd().Read(kGetBool, t) != 0; };
    protocol_.GetSize = [](UINTN t) EFIAPI -> UINTN { return Pcd().Read(kGetSize, t); };
    protocol_.Set8 = [](UINTN t, UINT8 v) EFIAPI -> EFI_STATUS { return Pcd().Write(kSet8, t, v); };
    protocol_.Set16 = [](UINTN t, UINT16 v) EFIAPI -> EFI_STATUS { return Pcd().Write(kSet16, t, v); };
    protocol_.Set32 = [](UINTN t, UINT32 v) EFIAPI -> EFI_STATUS { return Pcd().Write(kSet32, t, v); };
    protocol_.Set64 = [](UINTN t, UINT64 v) EFIAPI -> EFI_STATUS { return Pcd().Write(kSet64, t, v); };
    protocol_.SetBool = [](UINTN t, BOOLEAN v) EFIAPI -> EFI_STATUS { return Pcd().Write(kSetBool, t, v); };
    // The by-GUID forms, pointer writes, callbacks and enumeration are not offered by this stand-in.
    protocol_.SetPtr = [](UINTN, UINTN*, VOID*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    protocol_.CallbackOnSet = [](const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK)
                                  EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    protocol_.CancelCallback = [](const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK)
                                   EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    protocol_.GetNextToken = [](const EFI_GUID*, UINTN*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    protocol_.GetNextTokenSpace = [](const EFI_GUID**) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
}

// An unknown token reads as 0, just like one set to 0, and the lookup adds no entry.
std::uint64_t PcdStandIn::Get(UINTN token) const {
    auto it = numbers_.find(token);
    return it == numbers_.end() ? 0 : it->second;
}

// Logging comes before the lookup, so reads of unknown tokens show up too, both here and in the
// core's call record.
std::uint64_t PcdStandIn::Read(unsigned slot, UINTN token) {
    calls_.push_back({slot, token});
    DxeCore::Current().RecordCall({"Pcd", std::nullopt, token, slot});
    // Sizes come from the byte buffers alone; a token that has only a number gives 0.
    if (slot == kGetSize) {
        auto it = pointers_.find(token);
        return it == pointers_.end() ? 0 : it->second.size();
    }
    return Get(token);
}

// The pointer leads into the stored buffer, so a module can change the bytes in place; a later
// SetPtr on the same token ends its validity.
void* PcdStandIn::ReadPtr(UINTN token) {
    calls_.push_back({kGetPtr, token});
    auto it = pointers_.find(token);
    return it == pointers_.end() ? nullptr : it->second.data();
}

// A new token is created on the spot, so there is no failure for an unknown one.
EFI_STATUS PcdStandIn::Write(unsigned slot, UINTN token, std::uint64_t value) {
    calls_.push_back({slot, token});
    numbers_[token] = value;
    return EFI_SUCCESS;
}

} // namespace simvm::dxe
