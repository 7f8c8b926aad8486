// The host-parsed command layer as the host driver reaches it in host-parsed mode (system initialisation
// mode 2): context creation and the two ways of handing it packets. The layer installs its functions
// here, so the host driver does not depend on how it is built.
#pragma once

#include <cstdint>

// Host-parsed context record, one for the decoder (kind 0) and, on hardware that routes both codecs
// through the layer, one for the encoder (kind 1).
struct QuarnDxRecord {
    void* context; // filled by the layer's context creation
    void* hostDriver; // the host driver that made the record (its events and system properties)
    uint32_t kind; // 0 decoder, 1 encoder
    uint32_t spare[5];
};
static_assert(sizeof(void*) > 4 || sizeof(QuarnDxRecord) == 32);

inline constexpr uint32_t QUARN_DX_KIND_DECODER = 0;
inline constexpr uint32_t QUARN_DX_KIND_ENCODER = 1;

struct QuarnDxLayer {
    // dx_CreateContext (core, record, feedback): 1 on success.
    int (*createContext)(uint32_t core, QuarnDxRecord* record, uint32_t feedback);
    // dx_ProcessCommand (decoder context, encoder context, packet): two-context routing.
    void (*processCommand)(void* decoderContext, void* encoderContext, const uint32_t* packet);
    // dx_QueueCommand (context, packet): 1 queued, 0 the layer's queue is full.
    int (*queueCommand)(void* context, const uint32_t* packet);
};

// Installs the layer (null: none, host-parsed mode then cannot start).
void QuarnDxLayer_Install(const QuarnDxLayer* layer);
[[nodiscard]] const QuarnDxLayer* QuarnDxLayer_Get();
