// The image's entry: the start-up routine reaches the core controller, the round-robin tasks, the
// hardware-reset task and the host driver through the image's component table, which is installed here
// before anything of the kernel runs. The core controller registers its unit locks itself when it
// initialises.
#include "quarn_image_components.h"
#include "quarn_start.h"
#include "quarn_vectors.h"

void QuarnStart_ImageReset() {
    QuarnImage_Install();
    QuarnVectors_Reset();
}
