// Hardware unit start and done operations of the core controller. Every use of a unit by a session is
// bracketed by a start (unit lock, power vote, unit reset, completion and watchdog callbacks that wake the
// calling session's task, DMA tables and system-cache words) and a done that undoes it in reverse order.
// Between the two the caller programs the unit, arms the unit watchdog and waits on its task signal.
// Callback registration and unregistration failures are fatal: a done with another unit or codec than its
// start stops the firmware.
#pragma once

#include <cstdint>

#include "quarn_dma.h"
#include "quarn_session.h" // the codec words

// Unit interrupt registers (offsets in the core block).
inline constexpr uint32_t QUARN_CCE_STATUS = 0x878;
inline constexpr uint32_t QUARN_CCE_CLEAR = 0x87C;
inline constexpr uint32_t QUARN_CCE_MASK = 0x880;
inline constexpr uint32_t QUARN_SDE_STATUS = 0xDE0;
inline constexpr uint32_t QUARN_SDE_CLEAR = 0xDE4;
inline constexpr uint32_t QUARN_SDE_MASK = 0xDE8;
inline constexpr uint32_t QUARN_VPP_STATUS = 0x2038;
inline constexpr uint32_t QUARN_VPP_CLEAR = 0x203C;
inline constexpr uint32_t QUARN_VPP_MASK = 0x2034;
inline constexpr uint32_t QUARN_POST_STATUS = 0x28A0;
inline constexpr uint32_t QUARN_POST_CLEAR = 0x28A4;
inline constexpr uint32_t QUARN_POST_MASK = 0x28A8;
inline constexpr uint32_t QUARN_VPP_SOURCE_MASK = 0x1004;
inline constexpr uint32_t QUARN_ENC_EVENT_STATUS = 0x1568;
inline constexpr uint32_t QUARN_ENC_EVENT_CLEAR = 0x156C;
inline constexpr uint32_t QUARN_ENC_EVENT_MASK = 0x1570;
inline constexpr uint32_t QUARN_SDE_SECURE = 0x40C;
inline constexpr uint32_t QUARN_VPP_SECURE = 0x1010;
// Bandwidth figures of the pixel engine.
inline constexpr uint32_t QUARN_VPP_BANDWIDTH = 0x3A20;
inline constexpr uint32_t QUARN_VPP_BANDWIDTH_PEAK = 0x3A24;
inline constexpr uint32_t QUARN_VPP_BANDWIDTH_MB = 0x3A28;
// MISRs in the order the done operations read them.
inline constexpr uint32_t QUARN_MISR_OFFSETS[4] = {0x3BA4, 0x3BB0, 0x3BA8, 0x3BB4};

// What a decoder's pixel-engine and downscaler starts need of the picture: its size (bandwidth figures)
// and the session's register values that follow the shared DMA table.
struct QuarnFrameInfo {
    uint32_t width;
    uint32_t height;
    uint32_t dmaWords[QUARN_DMA_SESSION_WORDS];
};

// The fields of the encoder's configuration record that the encoder pixel-engine start reads.
struct QuarnEncUnitConfig {
    int8_t secureDebug; // passed on to the secure stream-identifier override
    uint8_t reserved[3];
    uint32_t bandwidth;
    uint32_t frameWidth;
    uint32_t frameHeight;
};

// Encoder registration flags (their meaning beyond selecting callbacks and tables is the encoder's).
inline constexpr uint32_t QUARN_ENC_FLAG_EVERY_COMPLETION = 1u << 0;
inline constexpr uint32_t QUARN_ENC_FLAG_PARTITION = 1u << 3;

// Words of the frame-compression statistics record (seven-word entries, cache misses at word 36).
inline constexpr uint32_t QUARN_KPRS_STATS_WORDS = 37;

// Decoder units (mode 0 resets).
void QuarnCoreCtrl_CceDecStart(uint32_t core, uint32_t taskIndex, uint32_t codec);
void QuarnCoreCtrl_CceDecDone(uint32_t core, uint32_t codec);
void QuarnCoreCtrl_SdeDecStart(uint32_t core, uint32_t taskIndex, uint32_t codec, uint32_t secure);
void QuarnCoreCtrl_SdeDecDone(uint32_t core);
void QuarnCoreCtrl_VppDecStart(uint32_t core, uint32_t taskIndex, uint32_t vppOnly, uint32_t codec,
                               const QuarnFrameInfo* frame, uint32_t secure);
void QuarnCoreCtrl_VppDecDone(uint32_t core, uint32_t vppOnly, uint32_t ignored, uint32_t* misrs);
void QuarnCoreCtrl_VpssDecStart(uint32_t core, uint32_t taskIndex, uint32_t vppOnly,
                                const QuarnFrameInfo* frame, uint32_t secure);
void QuarnCoreCtrl_VpssDecDone(uint32_t core, uint32_t vppOnly);

// Encoder units (mode 1 resets). The unnamed arguments are the encoder's and not used here.
void QuarnCoreCtrl_CceEncStart(uint32_t core, uint32_t taskIndex, uint32_t, uint32_t, uint32_t withCallbacks);
void QuarnCoreCtrl_CceEncDone(uint32_t core, uint32_t, uint32_t withCallbacks);
void QuarnCoreCtrl_SdeEncStart(uint32_t core, uint32_t taskIndex, uint32_t flags, uint32_t secure);
void QuarnCoreCtrl_SdeEncDone(uint32_t core);
void QuarnCoreCtrl_VppEncStart(uint32_t core, uint32_t taskIndex, uint32_t vppOnly, uint32_t flags,
                               uint32_t secure, const QuarnEncUnitConfig* config);
void QuarnCoreCtrl_VppEncDone(uint32_t core, uint32_t, uint32_t vppOnly, uint32_t flags);

// Helpers of the family.
[[nodiscard]] uint32_t QuarnCoreCtrl_ReadErrorLcuCount(uint32_t core);
void QuarnCoreCtrl_ReadKprsStats(uint32_t core, uint32_t withOutput, uint32_t index, uint32_t* record);
// The four MISRs of a core in QUARN_MISR_OFFSETS order.
void QuarnCoreCtrl_ReadMisrs(uint32_t core, uint32_t misrs[4]);
// The completion counters of the encoder callbacks (shared by both cores).
[[nodiscard]] uint32_t QuarnCoreCtrl_SdeCompletionCount();
[[nodiscard]] uint32_t QuarnCoreCtrl_VppCompletionCount();

// The completion callbacks (the argument is the unit's QuarnCoreCbContext).
void QuarnCoreCtrl_CceDoneCb(void* context);
void QuarnCoreCtrl_SdeDoneCb(void* context);
void QuarnCoreCtrl_VppDoneCb(void* context);
void QuarnCoreCtrl_PostDoneCb(void* context);
void QuarnCoreCtrl_EncCceDoneCb(void* context);
void QuarnCoreCtrl_EncSdeDoneCb(void* context);
void QuarnCoreCtrl_EncVppDoneCb(void* context);
void QuarnCoreCtrl_EncPostDoneCb(void* context);
void QuarnCoreCtrl_EncPixelEventCb(void* context);
// Clears the encoder completion counters as a registration does.
void QuarnCoreCtrl_ClearSdeCompletions();
void QuarnCoreCtrl_ClearVppCompletions();
