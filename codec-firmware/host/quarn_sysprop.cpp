/*
 * Carries out the host's set and get commands for system properties. A set packet is walked from
 * word 3 as a run of ids, each followed by its payload, and each property takes effect as soon as
 * it is reached. Memory-bank and power-collapse values are stored in one state object reached
 * through State(), which the getters at the end read; debug and idle settings are passed on to
 * their own modules. A get packet is answered with one message per version id.
 */
#include "quarn_sysprop.h"

#include <cstring>

#include "quarn_boot_state.h"
#include "quarn_debuglog.h"
#include "quarn_idle.h"
#include "quarn_msg.h"
#include "quarn_thread_trace.h"
#include "quarn_version.h"

namespace {

struct SysPropState {
    uint32_t generation;
    QuarnMemBankConfig memBank;
    uint32_t powerCollapseEnable;
    bool tracePortOn; // the debug configuration switched the trace port on
};
SysPropState g_storage = {};

// Settings last for the run; a hosted run boots many machines in one process, each starting afresh.
SysPropState& State() {
    return QuarnBoot_State(g_storage);
}

// Bad values are not reported; they only lose their flag, so a reader must test the flag before
// using the value. Bit 0 is always cleared. For example flags 7 with value[1] = 64 and value[2] =
// 20 become flags 2 with value[1] = 1: bit 0 goes, 64 is encoded as 1, and 20 lies outside 13 to
// 19, which drops bit 2.
void NormaliseMemBank(QuarnMemBankConfig& config) {
    config.flags &= ~1u;
    if ((config.flags & QUARN_MEMBANK_FLAG_BANK_TABLE) != 0) {
        if (config.value[1] == 32) {
            config.value[1] = 0;
        } else if (config.value[1] == 64) {
            config.value[1] = 1;
        } else {
            config.flags &= ~QUARN_MEMBANK_FLAG_BANK_TABLE;
        }
    }
    if ((config.flags & QUARN_MEMBANK_FLAG_WORD3) != 0 && (config.value[2] < 13 || config.value[2] > 19)) {
        config.flags &= ~QUARN_MEMBANK_FLAG_WORD3;
    }
}

// Payload words of each settable property; 0 for an unknown id.
uint32_t PayloadWords(uint32_t id) {
    switch (id) {
    case HFI_PROPERTY_SYS_DEBUG_CONFIG:
        return 2;
    case HFI_PROPERTY_SYS_COMMON_IDLE_INDICATOR:
    case HFI_PROPERTY_SYS_POWER_COLLAPSE:
        return 1;
    case HFI_PROPERTY_SYS_MEMORY_BANK:
        return 6;
    default:
        return 0;
    }
}

void PostSysError(QuarnHostDriver* driver, uint32_t code, uint32_t argument) {
    QuarnHostDriver_PostEvent(driver, HFI_SYSTEM_SESSION_ID, HFI_EVENT_SYS_ERROR, code, argument, nullptr, 0);
}

// The trace port follows the debug output mode, but only where thread tracing is on; once switched on
// it is switched off again when the host clears the mode bit.
void SwitchTracePort(bool wanted) {
    SysPropState& state = State();
    // While thread tracing is off a request to switch on is dropped, not remembered; the host has
    // to send the debug configuration again.
    if (wanted && QuarnTrace_IsEnabled()) {
        QuarnTrace_SetPortSwitch(true);
        state.tracePortOn = true;
    } else if (!wanted && state.tracePortOn) {
        if (QuarnTrace_IsEnabled()) {
            QuarnTrace_SetPortSwitch(false);
        }
        state.tracePortOn = false;
    }
}

} // namespace

void QuarnHostDriver_SetSysProperty(QuarnHostDriver* driver, const uint32_t* packet) {
    // Only the words the packet's size covers are read; the command buffer holds at most 1024.
    const uint32_t size = packet[0];
    // Rounds down, so a trailing partial word is never read: a size of 23 gives 5 words.
    uint32_t words = size / 4;
    if (words > HFI_MAX_PACKET_WORDS) {
        words = HFI_MAX_PACKET_WORDS;
    }
    // Words 0 to 2 are the size, the command and the property count; a packet without them, or
    // with a count of 0, is ignored without an error event.
    if (words < 3 || packet[2] == 0) {
        return;
    }
    const uint32_t count = packet[2];
    uint32_t at = 3;
    for (uint32_t i = 0; i < count; ++i) {
        // Past the end of the packet 0 stands in for the id and is what the error event then
        // reports.
        const uint32_t id = at < words ? packet[at] : 0;
        const uint32_t payloadWords = PayloadWords(id);
        // The test of at comes first so that the unsigned subtraction cannot wrap. With 5 words
        // and a memory-bank id at word 3, 5 - 3 - 1 = 1 word is left where 6 are needed, and the
        // packet is refused. Properties handled earlier in the same packet stay applied.
        if (at >= words || (payloadWords != 0 && words - at - 1 < payloadWords)) {
            PostSysError(driver, HFI_ERR_SYS_BAD_PACKET_SIZE, id);
            QuarnDiag_Printf(
                QUARN_DBG_ERROR,
                "%s(%d): HostDriver:  QuarnHostDriver_SetSysProperty packet size %d too small -- at "
                "property %8X !\n",
                __func__, __LINE__, static_cast<int>(size), static_cast<unsigned>(id));
            return;
        }
        const uint32_t* payload = packet + at + 1;
        switch (id) {
        case HFI_PROPERTY_SYS_DEBUG_CONFIG:
            // Set before the version lines are printed, so they go out under the configuration
            // just received.
            QuarnDiag_SetConfig(payload[0], payload[1]);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", QUARN_IMAGE_VERSION_STRING);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", QUARN_IMAGE_VARIANT_STRING);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", QUARN_OEM_IMAGE_VERSION_STRING);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "BUILD_TIME: %s %s", __DATE__, __TIME__);
            SwitchTracePort((payload[1] & QUARN_DBG_MODE_TRACE) != 0);
            break;
        case HFI_PROPERTY_SYS_COMMON_IDLE_INDICATOR:
            QuarnDiag_Printf(QUARN_DBG_HIGH, "HostDriver: HFI_PROPERTY_SYS_COMMON_IDLE_INDICATOR %d\n",
                             static_cast<int>(payload[0]));
            QuarnIdle_SetIndicator(true);
            break;
        case HFI_PROPERTY_SYS_POWER_COLLAPSE:
            State().powerCollapseEnable = payload[0];
            break;
        case HFI_PROPERTY_SYS_MEMORY_BANK:
            // The size check has already assured six payload words, the 24 bytes copied here.
            std::memcpy(&State().memBank, payload, sizeof(QuarnMemBankConfig));
            NormaliseMemBank(State().memBank);
            break;
        default:
            PostSysError(driver, HFI_ERR_SYS_UNSUPPORTED_PROPERTY, at + 1 < words ? packet[at + 1] : 0);
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): HostDriver:  QuarnHostDriver_SetSysProperty unsupport property!\n",
                             __func__, __LINE__);
            // The payload length of an unknown id is not known, so the next id cannot be located
            // and the walk ends.
            return;
        }
        // Steps over the id and its payload: a power-collapse property at word 3 puts the next id
        // at word 5.
        at += 1 + payloadWords;
    }
}

void QuarnHostDriver_SysGetProperty(QuarnHostDriver* driver, const uint32_t* packet) {
    uint32_t words = packet[0] / 4;
    if (words > HFI_MAX_PACKET_WORDS) {
        words = HFI_MAX_PACKET_WORDS;
    }
    if (words < 3 || packet[2] == 0) {
        return;
    }
    const uint32_t count = packet[2];
    // Ids are read only as far as the packet reaches.
    for (uint32_t i = 0; i < count && 3 + i < words; ++i) {
        const uint32_t id = packet[3 + i];
        // Version is the only property that can be read. Another id ends the command with just a
        // log line; replies already sent for earlier ids stand.
        if (id != HFI_PROPERTY_SYS_IMAGE_VERSION) {
            QuarnDiag_Printf(QUARN_DBG_FATAL,
                             "%s(%d): HostDriver:Invalid PROPERTY_SYS queried, PropertyId = 0x%x", __func__,
                             __LINE__, static_cast<unsigned>(id));
            return;
        }
        QuarnDiag_Printf(QUARN_DBG_HIGH, "HostDriver: GET_PROPERTY:HFI_MSG_SYS_PROPERTY_INFO\n");
        // Four header words and 128 / 4 = 32 record words make 36 words, or 144 bytes.
        uint32_t message[4 + QUARN_VERSION_RECORD_SIZE / 4];
        static_assert(sizeof(message) == 144);
        message[0] = sizeof(message);
        message[1] = HFI_MSG_SYS_PROPERTY_INFO;
        message[2] = 1;
        message[3] = HFI_PROPERTY_SYS_IMAGE_VERSION;
        std::memcpy(message + 4, QuarnHostDriver_GetVersionRecord(), QUARN_VERSION_RECORD_SIZE);
        QuarnHostDriver_SendSessionMsg(driver, message);
    }
}

// Points into the live state, so a later memory-bank command changes what the caller sees.
const QuarnMemBankConfig* QuarnSysProp_GetMemBankConfig() {
    return &State().memBank;
}
uint32_t QuarnSysProp_GetPowerCollapseEnable() {
    return State().powerCollapseEnable;
}
bool QuarnSysProp_IdleIndicatorOn() {
    return QuarnIdle_Indicator();
}
