/* Control functions of the simulated platform libraries, for tests only. Each function is
 * exported by the stand-in named in its group and is reached with dlopen/dlsym on that same
 * library (TEVRA_SIM_SYM below), so the test drives exactly the instance the library under
 * test loaded. Untouched, every stand-in behaves as a healthy device.
 *
 * Common to every stand-in <P> (P = TvSimSystem, TvSimHtp, TvSimRpc, TvSimExt, TvSimTrain):
 *   int         <P>_inject(entry, code, fromCall)  entry answers `code` from its fromCall-th
 *                                                  call on (1 = every call; code 0 clears)
 *   uint64_t    <P>_callCount(entry)               calls of an entry so far
 *   const char* <P>_callLog(void)                  JSON array of {"entry","call",...args},
 *                                                  the last records only (4096 unless set);
 *                                                  valid until the next _callLog or _reset
 *   void        <P>_setLogLimit(records)           the log keeps the last `records` (>= 1)
 *   void        <P>_reset(void)                    back to the healthy default; log cleared,
 *                                                  its limit back to 4096
 * Entry names are the function-table field names (e.g. "graphExecute"), "getProviders" for
 * the provider query, the exported names for libcdsprpc.so, the hook names for the
 * extensions. */
#ifndef TEVRA_SIM_CONTROL_H
#define TEVRA_SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- libQnnSystem.so ------------------------------------------------------------------
 * Provider list, as JSON (null restores the default: one provider of system API 1.15.0):
 *   {"result": <code returned by getProviders>, "null_list": bool, "count": <override>,
 *    "providers": [{"version": [major, minor, patch], "null_entries": [positions...]}]}
 * Live kinds: "systemContext", "dlc", "record", "log". */
typedef int (*TvSimSystem_setProviders_t)(const char* json);
typedef int64_t (*TvSimSystem_liveCount_t)(const char* kind);

/* ---- libQnnHtp.so ---------------------------------------------------------------------
 * Provider list: as above with "core" and "backend" versions and "id" per provider;
 * "null_entries" takes table field names or positions. Default: one provider, core API
 * 2.40.0, backend API 5.40.0, id 6.
 * Device, as JSON (null restores the default: one hardware device with 1 core,
 * properties 205 and 212 supported):
 *   {"hw_devices": n, "cores": n, "capabilities": {"212": code, ...},
 *    "async_threads": n, "create_delay_ms": n (per context made from a binary),
 *    "async_order": "binary" | "reverse" (order the list's contexts are made in),
 *    "stray_notifications": bool (each list context also notifies type 7 and a graph
 *                                 named "tvsim_stray_graph" with a null handle),
 *    "execute_throws": text (graphExecute throws std::runtime_error with it)}
 * Live kinds: "log", "backend", "device", "context", "memHandle", "platformInfo".
 * TvSimHtp_emitLog makes every live log handle call its callback with (text, level) when
 * its level admits it; from a worker thread when fromWorker is non-zero. */
typedef int (*TvSimHtp_setProviders_t)(const char* json);
typedef int (*TvSimHtp_setDevice_t)(const char* json);
typedef int64_t (*TvSimHtp_liveCount_t)(const char* kind);
typedef int (*TvSimHtp_emitLog_t)(uint32_t level, const char* text, int fromWorker);
/* TvSimHtp_corrupt(tensor, element, bits, execution): before the execution-th execution (from
 * now on, 1 = the next) of a graph that has an input named `tensor`, the element `element` of
 * that input is overwritten with the low bytes of `bits` (its element width, little-endian),
 * once; a cache input keeps the change. A null tensor or execution 0 disarms. */
typedef int (*TvSimHtp_corrupt_t)(const char* tensor, uint64_t element, uint64_t bits, uint32_t execution);
/* TvSimHtp_failGraph(graph, code, execution): the execution-th execution (from now on, 1 = the
 * next) of the graph named `graph` and every later one answer `code` without running; a null
 * graph, code 0 or execution 0 disarms. TvSimHtp_executionCount(graph): completed executions of
 * graphs of that name since the library was loaded or reset. */
typedef int (*TvSimHtp_failGraph_t)(const char* graph, uint64_t code, uint32_t execution);
typedef uint64_t (*TvSimHtp_executionCount_t)(const char* graph);

/* ---- libcdsprpc.so --------------------------------------------------------------------
 * Live allocations; inject entries "rpcmem_alloc" (any code: null result) and
 * "rpcmem_to_fd" (any code: -1). */
typedef int64_t (*TvSimRpc_liveCount_t)(void);

/* ---- libdmabufheap.so, libion.so ----------------------------------------------------
 * Control prefixes TvSimDmaHeap and TvSimIon. Buffers are memfd descriptors the caller owns;
 * a buffer is live while its descriptor is still open. TvSimDmaHeap_liveAllocators counts
 * allocator objects not freed, TvSimIon_liveClients ION clients not closed. Inject entries
 * "CreateDmabufHeapBufferAllocator" (null), "DmabufHeapAlloc" and "ion_alloc_fd" (the
 * negated code), "ion_open" (-1). */
typedef int64_t (*TvSimDmaHeap_liveCount_t)(void);
typedef int64_t (*TvSimDmaHeap_liveAllocators_t)(void);
typedef int64_t (*TvSimIon_liveCount_t)(void);
typedef int64_t (*TvSimIon_liveClients_t)(void);

/* ---- libnektrow.so --------------------------------------------------------------------
 * Recent records of clog_log (at most 1024, oldest dropped). Text pointers stay valid until
 * their record is dropped or TvSimNektrow_reset is called. */
typedef size_t (*TvSimNektrow_recordCount_t)(void);
typedef int (*TvSimNektrow_record_t)(size_t index, const char** tag, int* level,
                                     const char** file, int* line, const char** text);
typedef void (*TvSimNektrow_reset_t)(void);

/* ---- libQnnHtpNetRunExtensions.so ------------------------------------------------------
 * Hook behaviour, as JSON (null restores the default: every hook true, no configs):
 *   {"fail": ["hookName", ...],                      hooks answering false
 *    "create_null": bool,                             createBackendInterface returns null
 *    "backend_configs": n, "device_configs": n,      custom configs with null payload
 *    "context_configs": [cfg...], "binary_configs": [cfg...], "list_configs": [cfg...],
 *    "per_binary": [[cfg...], ...],                  extra configs per binary of the list
 *    "graph_configs": [{"graph": name, "priority": p}],     compose-graph configs
 *    "execute": {"priority": p} | {"null_array": true} | {"count_zero": true}}
 *   cfg = {"priority": p} | {"memory_limit": n} | {"htp": option, "value": n}
 * Live kinds: interface objects. */
typedef int (*TvSimExt_configure_t)(const char* json);
typedef int64_t (*TvSimExt_liveCount_t)(void);

/* ---- libQnnGenAiTransformer.so (TvSimCpu) and libQnnGenAiTransformerModel.so
 * (TvSimGenAiModel) ------------------------------------------------------------------------
 * The common functions above under both prefixes; the model library logs "composeGraphs".
 * TvSimCpu_setExecution({"no_op": bool}): executions only check their tensors and write
 * output_npast (null restores running the decoder). Live kinds: "log", "backend",
 * "context", "graph". TvSimCpu_emitLog as TvSimHtp_emitLog. */
typedef int (*TvSimCpu_setExecution_t)(const char* json);
typedef int64_t (*TvSimCpu_liveCount_t)(const char* kind);
typedef uint64_t (*TvSimCpu_executionCount_t)(void);
typedef int (*TvSimCpu_emitLog_t)(uint32_t level, const char* text, int fromWorker);
/* TvSimGenAiModel_setHalfLogits(on): graphs composed afterwards have a float16 "output_genAI"
 * whatever the half-precision flag (until reset). */
typedef void (*TvSimGenAiModel_setHalfLogits_t)(int on);

/* ---- libTevraTraining.so (TvSimTrain) ----------------------------------------------------
 * Answers, as JSON (null restores the defaults; platform/README.md lists them):
 *   {"result": [floats], "process_result": n, "output": [bytes],
 *    "answers": {"save_snapshot": bool, "load_snapshot": bool, "save_training_parameters": bool,
 *                "saveLoraAdapter": bool},
 *    "tensors": {"<kind>": {"dims": [...], "data_type": text, "scale": x, "offset": n, "width": n}},
 *    "input_names": [text...], "initialize_throws": text}
 * Live count: interface objects. */
typedef int (*TvSimTrain_configure_t)(const char* json);
typedef int64_t (*TvSimTrain_liveCount_t)(void);

#ifdef __cplusplus
}
#endif

#endif
