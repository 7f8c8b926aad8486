// The MP services of the plain builds of EarlyApStarter: the same two PPIs as the SEV build, serving the
// boot processor alone.
#pragma once

#include "Ppi/MpServices.h"

extern EFI_PEI_MP_SERVICES_PPI mSingleProcessorMpServicesPpi;
extern PEI_MP_SERVICES2_PPI mSingleProcessorMpServices2Ppi;
// The PPI list that installs both, the second PPI first.
extern EFI_PEI_PPI_DESCRIPTOR mSingleProcessorMpServicesPpiList[2];
