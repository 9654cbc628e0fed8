/* Umbrella header of the Tevra C interface.
 *
 * Every family follows one pattern: a configuration is made from a JSON text (or a DLC use
 * case), loggers and profilers are bound to it, objects are created from it, and every
 * configuration and object is freed by its family's free function. An object keeps what it
 * needs of its configuration, so a configuration may be freed as soon as its objects exist;
 * objects never freed are released when the library is unloaded. Every function returns a
 * Tevra_Status_t (TevraCommon.h); each header says, per function, which statuses it gives,
 * who owns each buffer, which thread runs each callback and what may run on two threads at
 * once. Families: TevraLog.h and TevraProfile.h (diagnostics), TevraDialog.h (text
 * generation), TevraTokenizer.h and TevraSampler.h (a dialog's tokenizer and sampler, and
 * standalone samplers), TevraEngine.h (engines shared between dialogs and nodes),
 * TevraEmbedding.h, TevraNode.h and TevraPipeline.h (pipelines of nodes), TevraAccuracy.h
 * (perplexity) and TevraDlc.h (DLC containers). TevraPreload.hpp, for C++ callers only, makes
 * configurations from model packages. */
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
