/* The Pipeline family of the Tevra C interface: pipelines of connected nodes.
 *
 * A pipeline runs the nodes added to it (TevraNode.h) together: producers connected to its
 * text generator feed it through the pipeline's accumulator, and one execution is one query
 * of the text generator, streamed to that node's output callback. Statuses are the
 * TEVRA_STATUS_* codes of TevraCommon.h; a handle that is 0 or not a live object of its kind
 * gives TEVRA_STATUS_ERROR_INVALID_HANDLE (-5).
 *
 * Threads: any function may be called from any thread, and different pipelines may run at
 * once. Calls on one pipeline must not overlap, nor may its nodes be driven through
 * TevraNode_* while it executes (set their inputs and callbacks between executions). Every
 * function runs on the caller's thread; the nodes' callbacks run on the thread of
 * TevraPipeline_execute. */
#ifndef TEVRA_PIPELINE_H
#define TEVRA_PIPELINE_H

#include <stdint.h>

#include "TevraCommon.h"
#include "TevraNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Any JSON text, or the empty text; its content is not read. 0 with *configHandle set (free
 * it with TevraPipelineConfig_free); -2 for a null argument; -7 for a text that is not JSON.
 * The text may be freed on return. */
TEVRA_API Tevra_Status_t TevraPipelineConfig_createFromJson(const char* str,
                                                            TevraPipelineConfig_Handle_t* configHandle);
/* Binds a logger (or profiler, tracing or not) for the pipelines made from the configuration
 * afterwards: a pipeline takes the first bound logger and every bound profiler. -5 when either
 * handle is 0 or not live; binding one twice changes nothing. A bound profiler cannot be freed
 * until the configuration is. */
TEVRA_API Tevra_Status_t TevraPipelineConfig_bindLogger(TevraPipelineConfig_Handle_t configHandle,
                                                        TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraPipelineConfig_bindProfiler(TevraPipelineConfig_Handle_t configHandle,
                                                          TevraProfile_Handle_t profileHandle);
/* Releases the configuration's bindings and its handle: 0, or -5. Pipelines made from it live
 * on unchanged. */
TEVRA_API Tevra_Status_t TevraPipelineConfig_free(TevraPipelineConfig_Handle_t configHandle);

/* An empty pipeline: 0 with *pipelineHandle set (free it with TevraPipeline_free); -2 for a
 * null out pointer; -5 for a configuration that is 0 or not live; -1 otherwise. The
 * configuration may be freed on return. */
TEVRA_API Tevra_Status_t TevraPipeline_create(TevraPipelineConfig_Handle_t configHandle,
                                              TevraPipeline_Handle_t* pipelineHandle);
/* Releases the pipeline and its share of its nodes: 0, or -5. The nodes stay the caller's,
 * to be freed with TevraNode_free. */
TEVRA_API Tevra_Status_t TevraPipeline_free(TevraPipeline_Handle_t pipelineHandle);
/* Adds a node; the pipeline keeps a share of it, so it runs on even after TevraNode_free. Add
 * the text generator before its producers are given input: it makes the pipeline's
 * accumulator. 0; -5 for a pipeline or node handle that is 0 or not live; -1 (nothing written)
 * for a node already in a pipeline, this one or another. */
TEVRA_API Tevra_Status_t TevraPipeline_addNode(TevraPipeline_Handle_t pipelineHandle, TevraNode_Handle_t nodeHandle);
/* A primary connection (neither name TEVRA_NODE_WILDCARD) or a wildcard one (both). A primary
 * connection runs from a node of another kind into a text generator: a connected encoder then
 * sends its output to the accumulator. The names are not examined, and connecting the same
 * pair again changes nothing. A wildcard connection, made after the primary one, passes an
 * image encoder's tensors to the text generator's model; each node takes one. Results: 0; 0
 * without change when the consumer handle is 0, or the producer handle is 0 and the consumer
 * a text generator, or the consumer is of another kind and a producer is given; -1 when the
 * producer is 0 and the consumer not a text generator, or both are text generators; -2 for
 * TEVRA_NODE_WILDCARD on one side only or a refused wildcard connection (-1 when a node's
 * engine refuses it); -5 for a node handle that is not 0 and not live. Nothing is written to
 * standard error. */
TEVRA_API Tevra_Status_t TevraPipeline_connect(TevraPipeline_Handle_t pipelineHandle,
                                               TevraNode_Handle_t producerHandle, TevraNode_IOName_t producerName,
                                               TevraNode_Handle_t consumerHandle, TevraNode_IOName_t consumerName);
/* Executes every node once, in an order of the pipeline's own (not the order of adding). The
 * text generator queries its dialog with the input gathered since the last execution (the
 * accumulator's embeddings, else its token or text input) and streams the answer to its
 * callback on this thread before returning; the input is consumed whether the query succeeds
 * or not. `userData` reaches every node's output callback. Results: 0;
 * TEVRA_STATUS_CONTEXT_EXCEEDED (4) when the text generator's context is full; a refusal of
 * the library with its own status (e.g. -2: no text output callback registered), its text on
 * standard error; -1 for other failures, with nothing written. The first failing node ends
 * the execution. A query that fails without raising an error (the failure TevraDialog_query
 * reports as TEVRA_STATUS_ERROR_QUERY_FAILED) is not reported: the result is 0. */
TEVRA_API Tevra_Status_t TevraPipeline_execute(TevraPipeline_Handle_t pipelineHandle, void* userData);
/* Resets every node (a text generator's dialog, an executor's cache), then empties the
 * accumulator; nodes and connections stay. 0, -5, or -1 with nothing written. */
TEVRA_API Tevra_Status_t TevraPipeline_reset(TevraPipeline_Handle_t pipelineHandle);
/* Saves or restores the nodes' state in the directory `path` (relative to the working
 * directory). The nodes write into a new directory that replaces `path` only once every node
 * has saved, so a failed save leaves the previous one whole; the empty path lets each node
 * save under a name of its own. Results: 0 (also with no nodes, touching no file); -2 for a
 * null path; the first non-zero status of a node (-6 when a dialog refuses, -1 for an executor
 * that has run no step or whose files fail); -1 with the reason on standard error when the
 * directory cannot be made or put in place. */
TEVRA_API Tevra_Status_t TevraPipeline_save(TevraPipeline_Handle_t pipelineHandle, const char* path);
TEVRA_API Tevra_Status_t TevraPipeline_restore(TevraPipeline_Handle_t pipelineHandle, const char* path);
/* Priority: 0, 100, 150 or 200 (low, normal, normal-high, high); any other value gives -2
 * before the handle is looked at. Sets the execution priority of the text generators' engines
 * of `engineRole` ("primary" / "target", "secondary" / "draft"); other nodes ignore it. 0;
 * -5; -2 for a null role; -1 for a role or priority an engine refuses, with nothing written. */
TEVRA_API Tevra_Status_t TevraPipeline_setPriority(TevraPipeline_Handle_t pipelineHandle, const char* engineRole,
                                                   uint32_t priority);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_PIPELINE_H */
