// The VP8/VP9 session front end: creation and teardown of the decoder object around the generic decoder
// session, the operation table, the buffer requirements, and the three internal buffers of set-buffers and
// release-buffers (bin buffer, internal scratch, internal persist) with the host's obligations on them.
#include <cstring>

#include "memheap.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_hfi_packet.h"
#include "quarn_main_task.h"
#include "vdec_session_ops.h"
#include "vpx_dec_steps.h"
#include "vpx_decoder.h"
#include "vpx_prob_buffers.h"

namespace {

constexpr const char* kSource = "vpx_decoder";

VpxDecoder* Decoder(void* object) {
    QUARN_ASSERT(object != nullptr, kSource);
    return static_cast<VpxDecoder*>(object);
}

// The object bound to the session is the VpxDecoder, while the generic code works on the base
// session it points to. The operation table takes this function as its way from one to the other.
QuarnVideoDecoder* Base(void* object) {
    return Decoder(object)->base;
}

// Shared by Destroy and Abort, which call it once the base session has ended and free d themselves
// afterwards. The contexts go first because they live in the buffers of probPool. The bin managers
// may be null, since they are created only when a two-stage bin buffer is set.
void FreeResources(VpxDecoder* d) {
    vpxDec_ReleaseContexts(d);
    VBUF_DestroyPool(&d->frameInfoPool);
    VBUF_DestroyPool(&d->probPool);
    if (d->bin1Manager != nullptr) {
        (void)CBuffer_FreeManager(&d->bin1Manager);
    }
    if (d->bin2Manager != nullptr) {
        (void)CBuffer_FreeManager(&d->bin2Manager);
    }
    vsys_queue_Destroy(&d->bseQueue);
    vsys_queue_Destroy(&d->vppQueue);
    vsys_queue_Destroy(&d->reorderQueue);
}

// A set-buffers command that breaks one of the host's obligations is refused whole: nothing is read past
// the head, carved or attached.
uint32_t RefuseBuffers(QuarnVideoDecoder* base, const char* text, uint32_t type) {
    // The refusal is reported as a session error, so the return value is still 1. The text must
    // hold exactly one %d, which receives the buffer type.
    vDec_SessionError(base, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, HFI_CMD_SESSION_SET_BUFFERS);
    QuarnDiag_Printf(QUARN_DBG_ERROR, text, static_cast<int>(type));
    return 1;
}

// Count, size, alignment and space of an internal buffer against its requirement, before its address is
// used for anything.
bool MeetsRequirement(QuarnVideoDecoder* base, const VDecBuffersCmd* command, uint32_t address,
                      VDecBufferKind kind) {
    // The requirement is the one SetBuffers has just recomputed for the current frame size, so a
    // buffer that was large enough for an earlier, smaller frame can fail here.
    const BufferRequirement& req = vDec_Req(base, kind);
    const uint32_t alignment = req.alignment != 0 ? req.alignment : VPX_BUFFER_ALIGNMENT;
    // A requirement without a count is taken as one buffer.
    if (command->count != (req.actualCount != 0 ? req.actualCount : 1u)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "vpxDecoder: buffer type %d: count %d, %d required",
                         static_cast<int>(command->bufferType), static_cast<int>(command->count),
                         static_cast<int>(req.actualCount));
        return false;
    }
    // Address 0 is refused because a start of 0 stands for "not attached" in the bin managers. The
    // sum is formed in 64 bits: 0x1000 bytes at 0xFFFFF000 end exactly at 4 GiB and pass, 0x1100
    // bytes there do not.
    if (command->bufferSize < req.size || address % alignment != 0 || address == 0 ||
        uint64_t{address} + command->bufferSize > 0x100000000ull) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "vpxDecoder: buffer type %d: size %d at 0x%x, %d required",
                         static_cast<int>(command->bufferType), static_cast<int>(command->bufferSize),
                         static_cast<unsigned>(address), static_cast<int>(req.size));
        return false;
    }
    return true;
}

// Makes all its checks before it changes anything, so a refused command leaves the earlier bin
// buffer attached and recorded. Only then are old areas detached, the new ones attached and the
// addresses stored for the later release.
uint32_t SetBinBuffer(VpxDecoder* d, const VDecBuffersCmd* command, uint32_t address) {
    QuarnVideoDecoder* base = d->base;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Setting Internal buffers \n");
    const bool twoStage = d->twoStage != 0;
    if (!MeetsRequirement(base, command, address, VDecBufferKind::Scratch) ||
        (twoStage && (d->binSizes.header == 0 || d->binSizes.residue == 0))) {
        return RefuseBuffers(base, "vpxDecoder: bin buffer (type %d) refused", command->bufferType);
    }
    // For 1920 x 1080 at 0x10000000 the header bins take 0x396000 bytes, so bin 2 starts at
    // 0x10396000 and ends at 0x10F8A000.
    const VpxBinAreas areas = vpxDec_PlaceBinAreas(address, VPX_BUFFER_ALIGNMENT, d->binSizes, twoStage);
    // Direct mode uses fixed small areas that the required size covers.
    if (twoStage && uint64_t{areas.end} > uint64_t{address} + command->bufferSize) {
        return RefuseBuffers(base, "vpxDecoder: bin buffer (type %d) too small for its areas",
                             command->bufferType);
    }
    // A manager with a nonzero start has an area attached. Either one is enough to make the
    // replacement depend on framesHoldingBins.
    const bool attached = (d->bin1Manager != nullptr && d->bin1Manager->start != 0) ||
                          (d->bin2Manager != nullptr && d->bin2Manager->start != 0);
    if (attached && d->framesHoldingBins != 0) {
        // Frames in flight still read their bins from the old area.
        return RefuseBuffers(base, "vpxDecoder: bin buffer (type %d) replaced while frames hold bins",
                             command->bufferType);
    }
    if (twoStage) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Binbuffer start address :  1: 0x%x  2: 0x%x",
                         static_cast<unsigned>(areas.bin1), static_cast<unsigned>(areas.bin2));
        // Managers are created at the first two-stage buffer and reused after that. One that still
        // has an area must be detached before the new one is attached below; one left without an
        // area by a release is ready as it is.
        for (CBufferManager** manager : {&d->bin1Manager, &d->bin2Manager}) {
            if (*manager == nullptr) {
                (void)CBuffer_CreateManager(manager);
            } else if ((*manager)->start != 0) {
                CBuffer_Detach(*manager);
            }
        }
        (void)CBuffer_Attach(d->bin1Manager, areas.bin1, d->binSizes.header, 0);
        (void)CBuffer_Attach(d->bin2Manager, areas.bin2, d->binSizes.residue, 0);
    } else {
        // Direct mode attaches nothing, but areas from an earlier two-stage size may still be
        // there, for example after a change from 1920 x 1080 to 640 x 480. They are detached so
        // that the managers don't keep pointing into the old buffer.
        for (CBufferManager* manager : {d->bin1Manager, d->bin2Manager}) {
            if (manager != nullptr && manager->start != 0) {
                CBuffer_Detach(manager);
            }
        }
    }
    d->bin1Start = areas.bin1;
    d->bin2Start = areas.bin2;
    d->binAddress = address;
    // ReleaseBuffers accepts a release only if the flag is set and the address equals the one
    // stored here.
    base->internalSize[kVDecScratch] = command->bufferSize;
    base->internalAddress[kVDecScratch] = address;
    base->internalSet[kVDecScratch] = 1;
    return 1;
}

uint32_t SetScratch(VpxDecoder* d, const VDecBuffersCmd* command, uint32_t address) {
    QuarnVideoDecoder* base = d->base;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Setting Internal buffers \n");
    // The order matters: the carving runs only on a buffer that passed the requirement, and it
    // stores nothing in d when it fails. A refusal at either step therefore leaves the earlier
    // sections in place.
    if (!MeetsRequirement(base, command, address, VDecBufferKind::Scratch1) ||
        vpxDec_SetInternalScratch(d, address, command->bufferSize) == 0) {
        return RefuseBuffers(base, "vpxDecoder: internal scratch (type %d) refused", command->bufferType);
    }
    d->scratchAddress = address;
    base->internalSize[kVDecScratch1] = command->bufferSize;
    base->internalAddress[kVDecScratch1] = address;
    base->internalSet[kVDecScratch1] = 1;
    return 1;
}

// Checks the buffer, carves it, and hands the probability part to probPool. Unlike the other two
// internal buffers it can't be replaced while set: the host has to release it first.
uint32_t SetPersist(VpxDecoder* d, const VDecBuffersCmd* command, const uint32_t* entries) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t address = entries[0];
    // SetBuffers branches here before its own validation, so this call is the one that covers the
    // persist buffer. A failure is logged and nothing is attached.
    if (vDec_validateBuffer(base, entries, command->count, command->bufferType) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "CP breached - buffer type %d",
                         static_cast<int>(command->bufferType));
        return 1;
    }
    // A persist buffer already set still holds the probability buffers that frames use.
    if (base->internalRequired[kVDecPersist] == 0 || base->internalSet[kVDecPersist] != 0 ||
        !MeetsRequirement(base, command, address, VDecBufferKind::Persist)) {
        return RefuseBuffers(base, "vpxDecoder: internal persist (type %d) refused", command->bufferType);
    }
    const bool vp9 = vpxDec_IsVp9(d);
    const uint32_t probBuffers = vpxDec_ProbBufferCount(vp9);
    // VP8 carves only the first section. For VP9 at 0x20000000 the probability buffers take
    // 0x15900 bytes, so the block data starts at 0x20015900 and the superframe copy at 0x20895900.
    uint32_t sizes[3] = {probBuffers * VPX_PROB_BUFFER_SIZE, VPX_VP9_BLOCK_DATA_SIZE,
                         VPX_SUPERFRAME_COPY_SIZE};
    uint32_t starts[3] = {};
    if (vpxDec_CarveSections(address, VPX_BUFFER_ALIGNMENT, sizes, vp9 ? 3u : 1u, command->bufferSize,
                             starts) == 0) {
        return RefuseBuffers(base, "vpxDecoder: internal persist (type %d) too small", command->bufferType);
    }
    // The pool is created without memory of its own and gets it from the attach below. Failing
    // here returns 0, before any address is recorded.
    if (d->probPool == nullptr &&
        VBUF_CreatePool(probBuffers, VPX_PROB_BUFFER_SIZE, &d->probPool, VBUF_POOL_EXTERNAL) == 0) {
        vDec_SessionError(base, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, 0);
        return 0;
    }
    // The plain address can be passed because it equals starts[0]: MeetsRequirement has already
    // refused an unaligned one.
    VBUF_AttachBufs(d->probPool, probBuffers, VPX_PROB_BUFFER_SIZE, &address, 0);
    // In VP8 blockData points into the internal scratch and is set by vpxDec_SetInternalScratch,
    // so it must not be touched here.
    if (vp9) {
        d->blockData = starts[1];
        d->superframeCopy = starts[2];
    }
    d->persistAddress = address;
    base->internalSize[kVDecPersist] = command->bufferSize;
    base->internalAddress[kVDecPersist] = address;
    base->internalSet[kVDecPersist] = 1;
    return 1;
}

// Checks the packet size first, then passes host buffers to the generic session and handles the
// three internal types itself. For those, the requirements are recomputed before any entry is
// looked at, since the checks and the carving both depend on them.
uint32_t SetBuffers(void* object, const uint32_t* packet) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    const uint32_t type = command->bufferType;
    // The size is computed without wrap; a packet of no entries is refused below, before any is read.
    const uint64_t expected = VDEC_BUFFERS_CMD_HEADER + uint64_t{command->count} * vDec_BufferEntrySize(type);
    if (command->size != expected) {
        vDec_SessionError(base, HFI_ERR_SESSION_BAD_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: vpxDec_SessionSetBuffers, command size error!\n", __func__,
                         __LINE__);
        return 0;
    }
    const bool internal = type == HFI_BUFFER_INTERNAL_PERSIST_1 || type == HFI_BUFFER_INTERNAL_SCRATCH ||
                          type == HFI_BUFFER_INTERNAL_SCRATCH_1;
    // The result of the generic call is dropped, so 1 is returned for host buffers whatever it
    // reports.
    if (!internal) {
        (void)vDec_SessionSetBuffers(base, packet);
        return 1;
    }
    // The obligations are those of the frame size set now.
    vpxDec_CalcBufferRequirements(base);
    if (command->count == 0) {
        return RefuseBuffers(base, "vpxDecoder: buffer type %d without an address", type);
    }
    // The header size is in bytes and the packet is an array of 32-bit words, hence the division
    // by 4.
    const uint32_t* entries = packet + VDEC_BUFFERS_CMD_HEADER / 4;
    if (type == HFI_BUFFER_INTERNAL_PERSIST_1) {
        return SetPersist(d, command, entries);
    }
    if (vDec_validateBuffer(base, entries, command->count, type) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "CP breached - buffer type %d", static_cast<int>(type));
        return 1;
    }
    return type == HFI_BUFFER_INTERNAL_SCRATCH ? SetBinBuffer(d, command, entries[0])
                                               : SetScratch(d, command, entries[0]);
}

// Drops the codec's own references to an internal buffer first and leaves the rest to the generic
// release. That last call is made even when the address did not match or no buffer was set; only a
// packet refused at the start returns early.
uint32_t ReleaseBuffers(void* object, const uint32_t* packet) {
    VpxDecoder* d = Decoder(object);
    QuarnVideoDecoder* base = d->base;
    if (!vDec_BeginReleaseBuffers(
            base, packet, "%s(%d): vpxDec_SessionReleaseBuffers packet size %d wrong -- expect %d !\n")) {
        return 0;
    }
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    const uint32_t type = command->bufferType;
    const uint32_t address = packet[VDEC_BUFFERS_CMD_HEADER / 4];
    // Decides whether the buffer may be let go. No buffer set is only logged, while a wrong
    // address is also a session error. On a match the flag and address are cleared, so a second
    // release of the same buffer takes the first path.
    auto matches = [&](VDecInternalKind kind, const char* invalid, const char* none) {
        if (base->internalSet[kind] == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, none, __func__, __LINE__);
            base->internalSet[kind] = 0;
            return false;
        }
        if (address != base->internalAddress[kind]) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, invalid, __func__, __LINE__);
            vDec_SessionError(base, HFI_ERR_SESSION_INVALID_PARAMETER, HFI_CMD_SESSION_RELEASE_BUFFERS);
            return false;
        }
        base->internalSet[kind] = 0;
        base->internalAddress[kind] = 0;
        return true;
    };
    if (type == HFI_BUFFER_INTERNAL_PERSIST_1) {
        if (matches(kVDecPersist,
                    "%s(%d): Invalid Internal Persist address received in ReleaseBuffers command",
                    "%s(%d): Internal Persist address is NULL")) {
            // The contexts live in the buffers going away.
            vpxDec_ReleaseContexts(d);
            VBUF_DestroyPool(&d->probPool);
            d->blockData = 0;
            d->superframeCopy = 0;
            d->persistAddress = 0;
            QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: ReleaseBuffers Internal Persist Done\n");
        }
    } else if (type == HFI_BUFFER_INTERNAL_SCRATCH) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Releasing Internal Bin buffers\n");
        if (matches(kVDecScratch,
                    "%s(%d): Invalid Internal Scratch address received in ReleaseBuffers command",
                    "%s(%d): Internal Scratch Address is NULL.")) {
            // The managers are only detached, not freed, so that the next SetBinBuffer can attach
            // to them again.
            for (CBufferManager* manager : {d->bin1Manager, d->bin2Manager}) {
                if (manager != nullptr && manager->start != 0) {
                    CBuffer_Detach(manager);
                }
            }
            d->bin1Start = 0;
            d->bin2Start = 0;
            d->binAddress = 0;
        }
    } else if (type == HFI_BUFFER_INTERNAL_SCRATCH_1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Releasing Internal buffers\n");
        if (matches(kVDecScratch1,
                    "%s(%d): Invalid Internal Scratch address received in ReleaseBuffers command",
                    "%s(%d): Internal Scratch Address is NULL.")) {
            std::memset(d->scratchSections, 0, sizeof d->scratchSections);
            // The VP8 block data is part of this scratch buffer and goes with it. For VP9 it lies
            // in the persist buffer, which may still be set, so the pointer has to survive.
            if (!vpxDec_IsVp9(d)) {
                d->blockData = 0;
            }
            d->scratchAddress = 0;
        }
    }
    return vDec_SessionReleaseBuffers(base, packet);
}

// Ends the base session before anything of the decoder is freed. If that fails, the status is
// returned with d and its resources intact, so the object stays usable for another call.
uint32_t Destroy(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Destroying Session \n");
    QuarnDiag_Printf(QUARN_DBG_PERF, "PROFILING: Total_Frames_Decoded - %d",
                     static_cast<int>(d->frameCounter));
    const uint32_t status = vDec_SessionDestroy(d->base);
    if (status != 0) {
        return status;
    }
    FreeResources(d);
    QuarnHeap_Free(d);
    return 0;
}

uint32_t Abort(void* object) {
    VpxDecoder* d = Decoder(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Aborting Session \n");
    const uint32_t status = vDec_SessionAbort(d->base);
    // Abort has no way back as Destroy does: a nonzero status is an assertion failure and not a
    // return value.
    QUARN_ASSERT(status == 0, kSource);
    FreeResources(d);
    QuarnHeap_Free(d);
    return 0;
}

// These four operations are specific to this decoder; the others come from the generic session
// through Base.
constexpr SessionOps kVpxOps = vDec_GenericSessionOps<Base>({SetBuffers, ReleaseBuffers, Destroy, Abort});

// A return of 0 from vsys_queue_Create means failure, and it is treated as fatal instead of being
// passed to the caller. The text needs a %s and a %d, for the function name and the line.
void QueueOrStop(vsys_queue* queue, const char* text) {
    if (vsys_queue_Create(queue, nullptr, sizeof(uint32_t), VPX_QUEUE_DEPTH, nullptr, 0) == 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, text, "vpxDec_Initialize", __LINE__);
        QUARN_ASSERT(false, kSource);
    }
}

} // namespace

// Fills in what the host has to provide for the current frame size. It runs as the session's
// bufSizeHook and again from SetBuffers, and also refreshes twoStage, binSizes and second in the
// decoder, which the set-buffers path then reads. The hook receives only the base session, so the
// decoder comes from the object of its step closure.
void vpxDec_CalcBufferRequirements(QuarnVideoDecoder* session) {
    VpxDecoder* d = Decoder(session->closures[kVDecStepForward].object);
    const uint32_t w = session->frameWidth;
    const uint32_t h = session->frameHeight;
    const bool vp9 = vpxDec_IsVp9(d);
    // Set before the bin sizes, which depend on it: 1280 x 720 has 921,600 pixels and stays in
    // direct mode, 1920 x 1080 has 2,073,600 and uses two stages.
    d->twoStage = vpxDec_IsTwoStage(w, h) ? 1 : 0;
    if (d->twoStage == 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "small resolution, use direct mode only");
    }
    // The generic calculation runs first so that the codec's own values, written below, are the
    // ones that remain.
    vDec_CalcBufReq(session);
    d->binSizes = vpxDec_CalcBinSizes(w, h, d->twoStage != 0);
    if (session->internalRequired[kVDecScratch] != 0) {
        if (d->twoStage != 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Total Bin Buffer size requested HDR %d RESIDUE %d",
                             static_cast<int>(d->binSizes.header), static_cast<int>(d->binSizes.residue));
        } else {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "In direct mode - requesting Min bin buffer");
        }
        vDec_Req(session, VDecBufferKind::Scratch) =
            BufferRequirement{d->binSizes.total, 0, 1, 1, 1, 1, VPX_BUFFER_ALIGNMENT};
    }
    // Has to precede the scratch total, because the line buffer sizes are taken from d->second.
    vpxDec_UpdateSecondOutput(session, vp9, &d->second);
    if (session->internalRequired[kVDecScratch1] != 0) {
        uint32_t sizes[VPX_SCRATCH_SECTIONS + 1] = {};
        // The total must cover the same sections that vpxDec_SetInternalScratch carves: the eight
        // line sections, the VP8 block data and the second output's lines. A section added in one
        // place only would make a buffer of the requested size too small.
        uint32_t total = vpxDec_CalcScratchSizes(vp9, w, h, sizes);
        uint32_t lines[VPX_DOWNSCALER_LINE_BUFFERS] = {};
        vpxDec_SecondOutputLines(d->second, lines);
        for (uint32_t size : lines) {
            total += size;
        }
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Total Internal Scratch Buffer size requested %d",
                         static_cast<int>(total));
        vDec_Req(session, VDecBufferKind::Scratch1) =
            BufferRequirement{total, 0, 1, 1, 1, 1, VPX_BUFFER_ALIGNMENT};
    }
    if (session->internalRequired[kVDecPersist] != 0) {
        const uint32_t persist = vpxDec_PersistSize(vp9);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Total Internal Persist Buffer size requested %d",
                         static_cast<int>(persist));
        vDec_Req(session, VDecBufferKind::Persist) =
            BufferRequirement{persist, 0, 1, 1, 1, 1, VPX_BUFFER_ALIGNMENT};
    }
    // Taken by reference because only some fields are set here; the others keep what the generic
    // calculation left in them.
    BufferRequirement& input = vDec_Req(session, VDecBufferKind::Input);
    input.size = vpxDec_InputBufferSize(w, h);
    input.regionSize = 0;
    input.contiguous = 0;
    input.alignment = VPX_BUFFER_ALIGNMENT;
    input.actualCount = session->inputCount;
}

// Recomputes the section sizes from the current frame size, carves them out of the buffer and
// stores the starts. Returns the bytes used, or 0 with d unchanged if the address is unaligned or
// the sections don't fit.
uint32_t vpxDec_SetInternalScratch(VpxDecoder* d, uint32_t address, uint32_t size) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "vpxDecoder: Setting Internal Scratch buffers \n");
    if (address % VPX_BUFFER_ALIGNMENT != 0) {
        return 0;
    }
    QuarnVideoDecoder* base = d->base;
    const bool vp9 = vpxDec_IsVp9(d);
    // Sections 1 to 8, the second output's eight line buffers, then the VP8 per-block data.
    uint32_t sections[VPX_SCRATCH_SECTIONS + 1] = {};
    (void)vpxDec_CalcScratchSizes(vp9, base->frameWidth, base->frameHeight, sections);
    uint32_t lines[VPX_DOWNSCALER_LINE_BUFFERS] = {};
    vpxDec_SecondOutputLines(d->second, lines);
    constexpr uint32_t kAll = VPX_SCRATCH_SECTIONS + VPX_DOWNSCALER_LINE_BUFFERS + 1;
    uint32_t sizes[kAll] = {};
    std::memcpy(sizes, sections, VPX_SCRATCH_SECTIONS * sizeof(uint32_t));
    std::memcpy(sizes + VPX_SCRATCH_SECTIONS, lines, sizeof lines);
    // The VP8 block data is moved to the very end of the list, so that VP9 can leave it out simply
    // by carving one section less.
    sizes[kAll - 1] = sections[VPX_VP8_BLOCK_DATA];
    uint32_t starts[kAll] = {};
    const uint32_t count = vp9 ? kAll - 1 : kAll;
    const uint32_t used = vpxDec_CarveSections(address, VPX_BUFFER_ALIGNMENT, sizes, count, size, starts);
    if (used == 0) {
        return 0;
    }
    std::memcpy(d->scratchSections, starts, sizeof d->scratchSections);
    std::memcpy(d->scratchSizes, sections, sizeof d->scratchSizes);
    // The line buffers follow the eight scratch sections, so their starts begin at index 8.
    std::memcpy(d->lineBuffers, starts + VPX_SCRATCH_SECTIONS, sizeof d->lineBuffers);
    std::memcpy(d->lineSizes, lines, sizeof d->lineSizes);
    if (!vp9) {
        d->blockData = starts[kAll - 1];
    }
    return used;
}

// Builds a decoder in steps: the object, the base session, the binding of the operations, the
// frame info pool and the queues. Returns 1, or 0 after undoing the earlier steps if one of the
// allocations fails.
uint32_t vpxDec_Initialize(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec) {
    auto* d = static_cast<VpxDecoder*>(QuarnHeap_Malloc(sizeof(VpxDecoder)));
    if (d == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vpxDecoder: No memory to create the decoder instance.\n",
                         __func__, __LINE__);
        return 0;
    }
    // Later code relies on the zeros: null bin managers and a null probPool mean "not created
    // yet", and zero addresses mean that no buffer is set.
    std::memset(d, 0, sizeof *d);
    auto* driver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
    // The decoder is handed over as the object for the steps, which is how
    // vpxDec_CalcBufferRequirements finds it again from the base session.
    d->base = vDec_Initialize(d, sessionId, slot, codec, &kVpxSteps, driver);
    if (d->base == nullptr) {
        QuarnHeap_Free(d);
        return 0;
    }
    QuarnVideoDecoder* base = d->base;
    const bool vp9 = codec == QUARN_CODEC_VP9;
    base->maxWidth = VPX_MAX_DIMENSION;
    base->maxHeight = VPX_MAX_DIMENSION;
    base->maxMbs = VPX_MAX_MBS;
    base->bufSizeHook = vpxDec_CalcBufferRequirements;
    const uint32_t outputs = vp9 ? VPX_VP9_OUTPUTS : VPX_VP8_OUTPUTS;
    base->hostOutputCount = outputs;
    base->hostOutputMinCount = outputs;
    base->hostOutput2Count = outputs;
    base->hostOutput2MinCount = outputs;
    for (VDecBufferKind kind : {VDecBufferKind::Output, VDecBufferKind::Output2}) {
        BufferRequirement& req = vDec_Req(base, kind);
        req.minCount = outputs;
        req.minCountHost = outputs;
        req.actualCount = outputs;
    }
    base->profile = 1;
    base->level = 1;
    d->frameCounter = 0;
    QuarnSession_Bind(d, &kVpxOps, binding, sessionId);
    (void)VBUF_CreatePool(vp9 ? VPX_VP9_FRAME_INFOS : VPX_VP8_FRAME_INFOS, VPX_FRAME_INFO_SIZE,
                          &d->frameInfoPool, VBUF_POOL_OWNED);
    // Success is judged by the pool pointer, not by the return value. The base session already
    // exists at this point and has to be destroyed before d is freed.
    if (d->frameInfoPool == nullptr) {
        (void)vDec_SessionDestroy(base);
        QuarnHeap_Free(d);
        return 0;
    }
    d->fwdState = 0;
    d->bseState = 0;
    d->vppState = 0;
    d->transitionToken = 0;
    QueueOrStop(&d->bseQueue, "%s(%d): vpxDecoder: Failed to create SDE Task queue.\n");
    QueueOrStop(&d->vppQueue, "%s(%d): vpxDecoder: Failed to create VPP Task queue. \n");
    QueueOrStop(&d->reorderQueue, "%s(%d): vpxDecoder: Failed to create Reorder Task queue.\n");
    base->seqChangeState = 3;
    // With these flags set, vpxDec_CalcBufferRequirements writes requirements for all three
    // internal buffers. SetPersist refuses its buffer when its flag is 0.
    base->internalRequired[kVDecScratch1] = 1;
    base->internalRequired[kVDecScratch] = 1;
    base->internalRequired[kVDecPersist] = 1;
    d->noSubFramePending = 1;
    // Subsampling of 1 in both directions is 4:2:0, the format the 3/2 bytes per pixel in the size
    // calculations assume.
    d->subsamplingX = 1;
    d->subsamplingY = 1;
    QuarnDiag_Printf(QUARN_DBG_PERF,
                     "PROFILING:<thread_name>:<task_type>:<frame_no>:<ETB_nfilllen>:<start_time>:"
                     "<end_time>:<difference>");
    return 1;
}
