// The checks that keep a configuration the rest of the encoder cannot work with out of a loaded session:
// the rules a raw configuration block must keep (the host-property path always keeps them), the layouts
// and counts the fixed tables and the heap can hold, and the load of resources that applies them.
#pragma once

#include <cstdint>

#include "quarn_venc_param.h"
#include "quarn_venc_settings.h"

struct QuarnVencSession;

// Why a configuration was refused: session event 2 with the code and the detail (0: not refused).
struct VencRefusal {
    uint32_t code;
    uint32_t detail;
    [[nodiscard]] bool refused() const { return code != 0; }
};

// Limits of the session's own tables and of what its heap gives to descriptors and queues.
inline constexpr uint32_t QUARN_VENC_MAX_BUFFER_COUNT = 64;  // input and output buffer counts
inline constexpr uint32_t QUARN_VENC_MAX_INPUT_FRAMES = 256; // input descriptors (grid tiles included)
inline constexpr uint32_t QUARN_VENC_MAX_REORDER_ENTRIES = 1024;
inline constexpr uint32_t QUARN_VENC_MAX_DIMENSION = 16384;
inline constexpr uint32_t QUARN_VENC_MIN_COLUMNS = 3;
inline constexpr uint32_t QUARN_VENC_MAX_H264_LAYERS = 9;
inline constexpr uint32_t QUARN_VENC_MAX_RC_LAYERS = 6; // the layers rate control keeps models of

// Rules of the raw block's own fields, checked right after it was copied (before anything is derived).
[[nodiscard]] VencRefusal QuarnVencCheckRawPrefix(const VencHostSettings* settings, uint32_t sessionCodec);
// Rules of the derived block that only a raw block can break, checked at the end of the load.
[[nodiscard]] VencRefusal QuarnVencCheckRawDerived(const VencSharedParam* param);
// Rules every loaded session must keep: codec, output size, layouts, counts and tables.
[[nodiscard]] VencRefusal QuarnVencCheckLoadable(const QuarnVencSession* session);

// The configuration load: derives the live parameter block from the host settings (correcting them in
// place). A configuration that cannot be loaded is reported as a refusal, which load resources posts;
// the events the load itself gives (corrected conflicts) are posted as it goes.
[[nodiscard]] VencRefusal QuarnVencSessionLoadConfig(QuarnVencSession* session);

// The number of input descriptors the session loads with.
[[nodiscard]] uint32_t QuarnVencInputDescriptorCount(const QuarnVencSession* session);

// Load resources in the loaded state: configuration load, checks, frame-size limit, component creation
// and carving. False after the refusal was posted (the session stays loaded).
bool QuarnVencLoadResourcesChecked(QuarnVencSession* session);
