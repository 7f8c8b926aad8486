// Session bindings: binding, the command and message copies, the per-slot forwarders and the slot lookup.
#include "quarn_session.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_host_driver.h"
#include "quarn_mem.h"
#include "quarn_msg.h"

namespace {

// Word 0 of the packet is its size in bytes. Since the toggle flips after each save, the copy it
// selects now is the older one and the other holds the latest packet.
void SaveCopy(uint8_t* (&copies)[2], uint32_t& toggle, const uint32_t* packet) {
    uint8_t* copy = copies[toggle & 1];
    if (copy != nullptr) {
        // A packet of 40 bytes is cut to 24. One of 16 bytes is copied whole, and the last 8 bytes
        // of the copy keep what an earlier packet left there.
        const uint32_t bytes = packet[0] < QUARN_SESSION_COPY_SIZE ? packet[0] : QUARN_SESSION_COPY_SIZE;
        std::memcpy(copy, packet, bytes);
    }
    toggle ^= 1;
}

// The member pointer picks the table entry, so one function serves every operation that takes a
// packet. A binding without a table is answered like an empty entry, but the binding itself must
// not be null. Otherwise the result is whatever the codec's operation returns.
uint32_t Forward(SessionBinding* binding, QuarnSessionOp SessionOps::*slot, const uint32_t* packet) {
    const QuarnSessionOp op = binding->ops != nullptr ? binding->ops->*slot : nullptr;
    if (op == nullptr) {
        return HFI_ERR_SYS_UNSUPPORTED_COMMAND;
    }
    return op(binding->codecObject, packet);
}

// Separate from Forward because these entries have another function type, without a packet.
uint32_t ForwardObject(SessionBinding* binding, QuarnSessionObjectOp SessionOps::*slot) {
    const QuarnSessionObjectOp op = binding->ops != nullptr ? binding->ops->*slot : nullptr;
    if (op == nullptr) {
        return HFI_ERR_SYS_UNSUPPORTED_COMMAND;
    }
    return op(binding->codecObject);
}

} // namespace

// Overwrites the copy pointers without freeing them, so it is meant for a binding that holds no
// copies yet. The codec index is not set here.
void QuarnSession_Bind(void* codecObject, const SessionOps* ops, SessionBinding* binding,
                       uint32_t sessionId) {
    binding->codecObject = codecObject;
    binding->ops = ops;
    binding->sessionId = sessionId;
    for (uint32_t i = 0; i < 2; ++i) {
        binding->commandCopy[i] = static_cast<uint8_t*>(QuarnMem_Alloc(QUARN_SESSION_COPY_SIZE));
        binding->messageCopy[i] = static_cast<uint8_t*>(QuarnMem_Alloc(QUARN_SESSION_COPY_SIZE));
        // Zeroed copies read as packets of size 0 until something is saved in them.
        std::memset(binding->commandCopy[i], 0, QUARN_SESSION_COPY_SIZE);
        std::memset(binding->messageCopy[i], 0, QUARN_SESSION_COPY_SIZE);
    }
    binding->commandToggle = 0;
    binding->messageToggle = 0;
}

// The binding must come from the firmware heap. The codec object is not released here, and a
// driver slot that points to the binding is not cleared, so the caller has to see to both.
void QuarnSession_Free(SessionBinding* binding) {
    if (binding == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        QuarnMem_Delete(binding->commandCopy[i]);
        QuarnMem_Delete(binding->messageCopy[i]);
    }
    QuarnMem_Free(binding);
}

// Commands and messages have their own copies and toggles, so a run of messages does not push out
// the last two commands.
void QuarnSession_SaveCommand(SessionBinding* binding, const uint32_t* packet) {
    SaveCopy(binding->commandCopy, binding->commandToggle, packet);
}

void QuarnSession_SaveMessage(SessionBinding* binding, const uint32_t* message) {
    SaveCopy(binding->messageCopy, binding->messageToggle, message);
}

uint32_t QuarnSession_LoadResources(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::LoadResources, p);
}
uint32_t QuarnSession_Start(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Start, p);
}
uint32_t QuarnSession_Suspend(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Suspend, p);
}
uint32_t QuarnSession_Resume(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Resume, p);
}
uint32_t QuarnSession_Flush(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Flush, p);
}
uint32_t QuarnSession_Continue(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Continue, p);
}
uint32_t QuarnSession_Stop(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Stop, p);
}
uint32_t QuarnSession_ReleaseResources(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::ReleaseResources, p);
}
uint32_t QuarnSession_SetProperty(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::SetProperty, p);
}
uint32_t QuarnSession_GetSequenceHeader(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::GetSequenceHeader, p);
}
uint32_t QuarnSession_GetProperty(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::GetProperty, p);
}
uint32_t QuarnSession_SetBuffers(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::SetBuffers, p);
}
uint32_t QuarnSession_ReleaseBuffers(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::ReleaseBuffers, p);
}
uint32_t QuarnSession_EmptyBuffer(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::EmptyBuffer, p);
}
uint32_t QuarnSession_FillBuffer(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::FillBuffer, p);
}
// Reaches only the codec's object. The binding and its copies stay allocated until
// QuarnSession_Free.
uint32_t QuarnSession_Destroy(SessionBinding* b) {
    return ForwardObject(b, &SessionOps::Destroy);
}
uint32_t QuarnSession_GetCapabilities(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::GetCapabilities, p);
}
uint32_t QuarnSession_Abort(SessionBinding* b) {
    return ForwardObject(b, &SessionOps::Abort);
}
uint32_t QuarnSession_Sync(SessionBinding* b, const uint32_t* p) {
    return Forward(b, &SessionOps::Sync, p);
}

// Searches from slot 0 upwards and skips empty slots, so if two bindings shared an id the lower
// slot would win. On a result of 0 the slot is -1 and must not be used as an index.
int HostDriver_GetSessionIdx(QuarnHostDriver* driver, int32_t* slot, uint32_t sessionId) {
    for (uint32_t i = 0; i < QUARN_MAX_SESSIONS; ++i) {
        const SessionBinding* binding = driver->sessions[i];
        if (binding != nullptr && binding->sessionId == sessionId) {
            *slot = static_cast<int32_t>(i);
            return 1;
        }
    }
    *slot = -1;
    // The event carries the id that was asked for, with the error code as its first argument and
    // no payload. The host has thus already been told when this returns 0.
    QuarnHostDriver_PostEvent(driver, sessionId, HFI_EVENT_SESSION_ERROR, HFI_ERR_SESSION_INVALID_ID, 0,
                              nullptr, 0);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: HostDriver_GetSessionIdx fail, ID %X not find",
                     __func__, __LINE__, static_cast<unsigned>(sessionId));
    return 0;
}
