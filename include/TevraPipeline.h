/* The Pipeline family of the Tevra C interface: pipelines of connected nodes. */
#ifndef TEVRA_PIPELINE_H
#define TEVRA_PIPELINE_H

#include <stdint.h>

#include "TevraCommon.h"
#include "TevraNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Any JSON text, or the empty text; its content is not read. */
TEVRA_API Tevra_Status_t TevraPipelineConfig_createFromJson(const char* str,
                                                            TevraPipelineConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraPipelineConfig_bindLogger(TevraPipelineConfig_Handle_t configHandle,
                                                        TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraPipelineConfig_bindProfiler(TevraPipelineConfig_Handle_t configHandle,
                                                          TevraProfile_Handle_t profileHandle);
TEVRA_API Tevra_Status_t TevraPipelineConfig_free(TevraPipelineConfig_Handle_t configHandle);

TEVRA_API Tevra_Status_t TevraPipeline_create(TevraPipelineConfig_Handle_t configHandle,
                                              TevraPipeline_Handle_t* pipelineHandle);
TEVRA_API Tevra_Status_t TevraPipeline_free(TevraPipeline_Handle_t pipelineHandle);
TEVRA_API Tevra_Status_t TevraPipeline_addNode(TevraPipeline_Handle_t pipelineHandle, TevraNode_Handle_t nodeHandle);
/* A primary connection (neither name TEVRA_NODE_WILDCARD) or a wildcard one (both). */
TEVRA_API Tevra_Status_t TevraPipeline_connect(TevraPipeline_Handle_t pipelineHandle,
                                               TevraNode_Handle_t producerHandle, TevraNode_IOName_t producerName,
                                               TevraNode_Handle_t consumerHandle, TevraNode_IOName_t consumerName);
TEVRA_API Tevra_Status_t TevraPipeline_execute(TevraPipeline_Handle_t pipelineHandle, void* userData);
TEVRA_API Tevra_Status_t TevraPipeline_reset(TevraPipeline_Handle_t pipelineHandle);
TEVRA_API Tevra_Status_t TevraPipeline_save(TevraPipeline_Handle_t pipelineHandle, const char* path);
TEVRA_API Tevra_Status_t TevraPipeline_restore(TevraPipeline_Handle_t pipelineHandle, const char* path);
/* Priority: 0, 100, 150 or 200. */
TEVRA_API Tevra_Status_t TevraPipeline_setPriority(TevraPipeline_Handle_t pipelineHandle, const char* engineRole,
                                                   uint32_t priority);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_PIPELINE_H */
