// The H.264 parse-mode hooks: one global table whose functions differ between firmware-parsed sessions
// (which parse the bitstream through the header engine) and host-parsed sessions (whose host gives the
// picture parameters). The last session created decides which set is in force.
#pragma once

#include <cstdint>

#include "h264_dpb.h"

struct H264Decoder;

struct DecParseModeHooks {
    uint32_t (*SpsParseHook)(H264Decoder* decoder);
    uint32_t (*SubsetSpsParseHook)(H264Decoder* decoder);
    uint32_t (*PpsParseHook)(H264Decoder* decoder);
    uint32_t (*SetupNewPicFrmInfo)(H264Decoder* decoder);
    void (*DpbInit)(H264Dpb* dpb, const H264Sps* sps, uint32_t maxDpbFrames);
    H264SecondFieldTest IsSecondFieldOfPair;
    void* (*GetFrmBufInfo)(H264Dpb* dpb, uint32_t store);
    uint32_t (*GetFrmRefAddr)(const H264Dpb* dpb, uint32_t store);
    uint32_t (*GetFrmAuxAddr)(const H264Dpb* dpb, uint32_t store);
    // Set with the hardware programming of the engines.
    int32_t (*GetHwDpbSlot)(H264Decoder* decoder, uint32_t store);
    void (*BuildHwDpbMap)(H264Decoder* decoder);
    void (*SetOutputIdx)(H264Decoder* decoder, uint32_t store);
    uint32_t (*GetOutputAddr)(H264Decoder* decoder, uint32_t store);
};

// The hooks in force.
[[nodiscard]] const DecParseModeHooks& h264DecParseModeHooks();
// Installs the firmware-parsed set (session creation of a firmware-parsed H.264 session).
void h264DecInstallFirmwareParsedHooks();

// DpbInit with the active SPS and the largest MaxDpbFrames of the active and every stored SPS.
void h264DecInitDpb(H264Decoder* decoder);
