/* Umbrella header of the Tevra C interface. */
#ifndef TEVRA_H
#define TEVRA_H

#include "TevraCommon.h"
#include "TevraLog.h"
#include "TevraProfile.h"
#include "TevraDialog.h"
#include "TevraEmbedding.h"
#include "TevraEngine.h"
#include "TevraSampler.h"
#include "TevraTokenizer.h"
#include "TevraPipeline.h"
#include "TevraNode.h"
#include "TevraAccuracy.h"
#include "TevraDlc.h"

#endif /* TEVRA_H */
