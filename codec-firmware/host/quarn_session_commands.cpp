// The system commands that open and close sessions: session initialisation, session end and session
// abort.
#include <cstring>

#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_host_driver.h"
#include "quarn_hwver.h"
#include "quarn_mem.h"
#include "quarn_msg.h"
#include "quarn_session.h"

namespace {

constexpr const char* kSource = "quarn_session_commands";
// Twelve bytes are three 32-bit words, just enough to reach word 2, where CloseSession finds the
// session id.
constexpr uint32_t kEndAbortSize = 12;
// Covers the four domain bits CreateSession tells apart; a value with none of them set, such as
// 0x10, is refused as a wrong domain.
constexpr uint32_t kDomainLowBits = 0xF;

// Word 0 is the message's own length in bytes, so it has to change with the array: 4 words give
// 16.
void SendReply(QuarnHostDriver* driver, uint32_t type, uint32_t sessionId, uint32_t status) {
    const uint32_t reply[4] = {16, type, sessionId, status};
    QuarnHostDriver_SendSessionMsg(driver, reply);
}

void SendInitReply(QuarnHostDriver* driver, uint32_t sessionId, uint32_t status) {
    const uint32_t reply[6] = {24, HFI_MSG_SESSION_INIT_DONE, sessionId, status, 0, 0};
    QuarnHostDriver_SendSessionMsg(driver, reply);
}

// Opens the session of a decoder or encoder domain in the free slot. Returns the reply status.
uint32_t CreateInDomain(QuarnHostDriver* driver, uint32_t slot, uint32_t domain, uint32_t sessionId,
                        uint32_t codec) {
    // A non-null create implies a non-null entry, which is why entry is used without a further
    // check below.
    const QuarnFrontEndEntry* entry = QuarnFrontEnd_Find(domain, codec);
    const QuarnFrontEndCreate create = entry != nullptr ? QuarnFrontEnd_GetCreate(entry->frontEnd) : nullptr;
    if (create == nullptr) {
        // A codec this domain does not know, or whose front end is not part of the image.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: SessionType not supported\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED;
    }
    // Zeroed before create sees it, so a field the front end leaves alone reads as 0 or null.
    auto* binding = static_cast<SessionBinding*>(QuarnMem_Alloc(sizeof(SessionBinding)));
    std::memset(binding, 0, sizeof(SessionBinding));
    driver->sessions[slot] = binding;
    const uint32_t created = create(binding, sessionId, slot, codec);
    // Success is 1 here, whereas Destroy and Abort in CloseSession report success as 0.
    if (created != 1) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, entry->failedLog, __func__, __LINE__);
        assert_loop(0, __LINE__, kSource, nullptr);
        return HFI_ERR_SESSION_UNSUPPORTED;
    }
    // Written only after create has returned, so a create function cannot read the codec index
    // from the binding.
    binding->codecIndex = entry->codecIndex;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", entry->createdLog);
    return QUARN_SESSION_STATUS_OK;
}

// Sends nothing itself; the returned status goes into the caller's reply. The order of the checks
// decides which error the host sees: with every slot taken, even a domain of 0 is answered with
// HFI_ERR_SESSION_MAX_REACHED.
uint32_t CreateSession(QuarnHostDriver* driver, const uint32_t* packet) {
    const uint32_t sessionId = packet[2];
    const uint32_t domain = packet[3];
    const uint32_t codec = packet[4];

    uint32_t slot = 0;
    // Takes the lowest free slot, so one cleared by CloseSession is reused: with slots 0 and 2
    // occupied, the new session gets slot 1.
    while (slot < QUARN_MAX_SESSIONS && driver->sessions[slot] != nullptr) {
        ++slot;
    }
    if (slot == QUARN_MAX_SESSIONS) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: Max [8]  number of sessions reached\n",
                         __func__, __LINE__);
        return HFI_ERR_SESSION_MAX_REACHED;
    }
    const bool decoder = (domain & QUARN_SESSION_DOMAIN_DECODER) != 0;
    const bool encoder = (domain & QUARN_SESSION_DOMAIN_ENCODER) != 0;
    // A slot holds one binding: a session cannot be decoder and encoder at once.
    if ((domain & kDomainLowBits) == 0 || (decoder && encoder)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: Error, wrong SessionDomain\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED;
    }
    // For a domain with neither bit this yields the encoder value, but the condition below then
    // skips the fuse query.
    const uint32_t fuseDomain = decoder ? QUARN_DOMAIN_DECODER : QUARN_DOMAIN_ENCODER;
    if ((decoder || encoder) && QuarnIsCodecFuseDisabled(codec, fuseDomain) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: unsupported codec \n", __func__, __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED;
    }
    if (decoder) {
        return CreateInDomain(driver, slot, QUARN_SESSION_DOMAIN_DECODER, sessionId, codec);
    }
    if (encoder) {
        return CreateInDomain(driver, slot, QUARN_SESSION_DOMAIN_ENCODER, sessionId, codec);
    }
    // Reached only when neither the decoder nor the encoder bit is set; a decoder domain that also
    // carries the VPE bit has already been opened as a decoder above.
    if ((domain & QUARN_SESSION_DOMAIN_VPE) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver:VPE Standlone not support\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED;
    }
    // Only the fourth domain bit: no kind of session this firmware opens.
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: SessionType not supported\n", __func__, __LINE__);
    return HFI_ERR_SESSION_UNSUPPORTED;
}

// Session end and abort share their checks; the operation differs.
enum class CloseKind { End, Abort };

// A wrong size is answered with an error event and no done message. With the right size the
// matching done message always follows, carrying the invalid-id error or whatever Destroy or Abort
// returned.
void CloseSession(QuarnHostDriver* driver, const uint32_t* packet, CloseKind kind) {
    const uint32_t size = packet[0];
    const uint32_t sessionId = packet[2];
    if (size != kEndAbortSize) {
        QuarnHostDriver_PostEvent(driver, sessionId, HFI_EVENT_SESSION_ERROR, HFI_ERR_SESSION_BAD_PACKET_SIZE,
                                  size, nullptr, 0);
        if (kind == CloseKind::End) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): HostDriver: DestroySession packet size %d wrong -- expect %d !\n",
                             __func__, __LINE__, static_cast<int>(size), static_cast<int>(kEndAbortSize));
        } else {
            QuarnDiag_Printf(
                QUARN_DBG_ERROR,
                "%s(%d): HostDriver:  QuarnHostDriver_AbortSession packet size %d wrong -- expect %d !\n",
                __func__, __LINE__, static_cast<int>(size), static_cast<int>(kEndAbortSize));
        }
        return;
    }
    int32_t slot = -1;
    // Preset so that a failed lookup falls straight through to the reply with this error.
    uint32_t status = HFI_ERR_SESSION_INVALID_ID;
    if (HostDriver_GetSessionIdx(driver, &slot, sessionId) == 1) {
        SessionBinding* binding = driver->sessions[slot];
        if (kind == CloseKind::End) {
            QuarnSession_SaveCommand(binding, packet);
            status = QuarnSession_Destroy(binding);
        } else {
            status = QuarnSession_Abort(binding);
        }
        // On any other status the binding stays in its slot, so a later end or abort can still
        // find the session. Clearing the pointer after the free makes the slot available to
        // CreateSession and leaves no dangling entry in the table.
        if (status == 0) {
            QuarnSession_Free(binding);
            driver->sessions[slot] = nullptr;
        }
    }
    if (kind == CloseKind::End) {
        SendReply(driver, HFI_MSG_SESSION_END_DONE, sessionId, status);
    } else {
        // Runs before the reply, so the host hears of the abort only once the cache operation has
        // been issued, and it runs even when the id was unknown.
        QuarnCache_CleanInvalidateAll();
        SendReply(driver, HFI_MSG_SESSION_ABORT_DONE, sessionId, status);
    }
}

} // namespace

// Success and refusal are both answered here, with the session id taken from the same packet word
// that CreateSession reads.
void QuarnHostDriver_CreateSession(QuarnHostDriver* driver, const uint32_t* packet) {
    const uint32_t status = CreateSession(driver, packet);
    SendInitReply(driver, packet[2], status);
}

void QuarnHostDriver_DestroySession(QuarnHostDriver* driver, const uint32_t* packet) {
    CloseSession(driver, packet, CloseKind::End);
}

void QuarnHostDriver_AbortSession(QuarnHostDriver* driver, const uint32_t* packet) {
    CloseSession(driver, packet, CloseKind::Abort);
}
