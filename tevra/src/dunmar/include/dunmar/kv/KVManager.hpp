// The KV cache manager of an NPU language model: its cache groups, the plan that cuts a
// request into graph runs, the processing of updates (accept, remove, clear, variant change)
// and the background jobs that move a split's new KV rows while the next split runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Ring.hpp"
#include "dunmar/common/State.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "dunmar/kv/KVUpdate.hpp"

namespace dunmar {

class Env;
class QnnApi;
class ThreadPool;

// Values of "kv-update-method".
enum KVManagerMode : int32_t { POINTER_SHIFT = 0, SHIFT_CONCAT = 1, SMART_MASK = 2, NATIVE_KV = 3 };

class KVManager : public State, public IOTensor {
 public:
  using Pair = std::pair<CacheGroup*, KVTensor*>;

  KVManager(std::shared_ptr<Env> env, QnnApi* qnnApi, const std::shared_ptr<IOTensor>& ioTensor,
            std::shared_ptr<ThreadPool> threadPool);
  ~KVManager() override;
  KVManager(const KVManager&) = delete;
  KVManager& operator=(const KVManager&) = delete;

  const char* getTraceName() const override { return "KVManager"; }
  void emptyHook() override {}

  // --- set-up
  void registerVariant(int32_t variant, int32_t ctxSize, int32_t graphType);
  // Adds a group under its prefix (the group's context manager is bound to its place).
  CacheGroup& addCacheGroup(CacheGroup&& group);
  // Failures are recorded on the State.
  void initialize(int32_t maxContext, const std::string& defaultGroup);
  // Records one variant's linear-attention state tensors in the group, layer by layer
  // (LinearAttentionRegistry.cpp): the first variant of a layer gives its inputs and recurrent
  // output, every variant its convolution output under `variant` (AR-n). Entries with a null
  // tensor are skipped with an error line.
  void registerLinearAttentionTensor(CacheGroup& group, int32_t variant, const LinearAttentionFound& found);
  void setLogitVariants(std::set<Variant> variants) { m_logitVariants = std::move(variants); }
  const std::set<Variant>& getLogitVariants() const noexcept { return m_logitVariants; }
  // Logit variants whose logits hold fewer rows than their window (the window's last rows).
  void setLastRowLogitVariants(std::set<Variant> variants) { m_lastRowLogitVariants = std::move(variants); }
  void setBatchCount(uint64_t count) noexcept { m_batchCount = count; }

  // --- planning
  bool prepareInferenceStrategy(int32_t n, bool excludePrefill);
  bool nextInferenceStep(InferenceStep& out);

  // --- updates
  // A selection covers the positions of the last step; after a plan of several runs it may
  // cover all of the plan's positions, the earlier runs' already cached rows included.
  bool dispatchUpdate(int32_t n, const std::vector<bool>& selection = {});
  bool processUpdate(InferenceStep& step, int32_t newNPast, int32_t ar, int32_t cl,
                     const std::vector<bool>& selection);
  bool setActiveVariant(int32_t ar, int32_t cl);

  // --- jobs
  void prepareJob(Scope scope, Job job);
  void queueJob(int32_t split);
  // Waits for the scope's jobs, running those no worker has taken yet on the calling thread.
  // False when a job failed (the failure is on the State).
  bool block(Scope scope);
  bool unblock(Scope scope);

  // --- inspection
  bool getKVHead(CacheFileSpec spec, uint32_t index, uint32_t head, uint8_t* destination,
                 double* scales);

  // --- dump and load (the caller has waited for every split's jobs)
  // The header a dump of the current cache gets; false (error on the State) when a count does
  // not fit its 16-bit field or the cache groups hold different entry counts.
  bool getCacheSpec(CacheFileSpec& spec);
  // Bytes of a whole dump with this header: header, key and value blocks, scales.
  uint64_t getDumpSize(const CacheFileSpec& spec) const;
  bool dumpKVCache(const std::string& path);
  // Writes at the buffer's position, which advances; refused when the dump would pass `size`.
  bool dumpKVCache(KVCacheBuffer& buffer);
  // A file or a "record://" path. The loaded entry count; 0 (error on the State, nothing
  // changed) when the dump does not fit this cache exactly.
  uint64_t loadKVCache(const std::string& path);
  uint64_t loadKVCache(const std::vector<uint8_t>& bytes);
  // The dump at data[position, size) of a caller's buffer.
  uint64_t loadKVCache(const KVCacheBuffer& buffer);
  bool onStepComplete() { return true; }

  int32_t getNPast() const noexcept { return m_nPast; }
  bool isLastStep() const noexcept { return m_lastStepFlag; }
  bool isPlanActive() const noexcept { return m_planActive; }
  const InferenceStep& getLastStep() const noexcept { return m_lastStep; }
  const std::vector<InferenceStep>& getPlan() const noexcept { return m_plan; }
  int32_t getMaxContext() const noexcept { return m_maxContext; }
  const std::vector<int32_t>& getSplits() const noexcept { return m_splits; }
  const std::map<int32_t, std::vector<Pair>>& getSplitTensors() const noexcept { return m_splitTensors; }
  std::map<std::string, CacheGroup>& getCacheGroups() noexcept { return m_cacheGroups; }
  CacheGroup* getDefaultGroup() const noexcept { return m_defaultGroup; }
  const std::map<int32_t, std::set<std::pair<int32_t, int32_t>>>& getVariants() const noexcept {
    return m_variants;
  }
  // Outstanding tasks of a split (0 for an unknown split).
  int32_t pendingCount(int32_t split) const;

  // A task: one chunk of a split's pair list.
  struct Task {
    KVManager* manager = nullptr;
    const std::vector<Pair>* pairs = nullptr;
    size_t start = 0;
    size_t end = 0;
    size_t length = 0;
    std::shared_ptr<const Job> job;
    std::atomic<int32_t>* inFlight = nullptr;  // lowered once the task has run (reused jobs)
  };
  struct JobSlot {
    std::mutex slotMutex;
    std::mutex runMutex;
    Ring<Task> incoming;  // guarded by slotMutex
  };
  struct SplitState {
    std::atomic<int32_t> pending{0};
    std::vector<std::unique_ptr<JobSlot>> slots;
    std::vector<std::function<void()>> runners;  // one per pool thread, made once
    // Runners in the pool's queue that have not started: at most one per pool thread, since
    // each looks at every slot once it starts (queueJob).
    std::atomic<int32_t> waitingRunners{0};
  };

 private:
  friend struct KVManagerTestAccess;

  // One cache update (processUpdate's result): kept and reused once no task reads it, so a
  // token's update allocates nothing.
  struct UpdateRecord {
    Variant from;
    Variant to;
    uint64_t batchCount = 1;
    std::vector<std::pair<const CacheGroup*, UpdateStrategy>> strategies;  // in group order
    std::atomic<int32_t> inFlight{0};  // tasks handed out and not yet run
    Job job;                           // applies this record
  };
  // A record no task, pending job or pending update holds.
  std::shared_ptr<UpdateRecord> freeUpdateRecord();
  // A new record in the list, its strategies sized for the groups.
  std::shared_ptr<UpdateRecord> makeUpdateRecord();
  static void applyUpdate(const UpdateRecord& record, CacheGroup& g, KVTensor& t);
  // Hands the record's job to the scope's splits; the record counts the tasks. A split whose
  // share is smaller than a worker's wake-up runs it on the calling thread instead.
  void handOutUpdate(Scope scope, const std::shared_ptr<UpdateRecord>& record);
  // Whether the record's update of the split's pairs writes fewer than kInlineUpdateLines.
  bool smallUpdate(const UpdateRecord& record, int32_t split) const;

  bool verbose() const;
  // The dump header; `defaultEmbed` takes the default group's n_embed, else the last pair's.
  bool makeCacheSpec(CacheFileSpec& spec, bool defaultEmbed);
  // Reads the header of a dump of `length` bytes and checks it against this cache: false (error
  // on the State) when the dump does not fit it exactly.
  bool readDumpSpec(std::istream& in, uint64_t length, CacheFileSpec& spec);
  // Whether every group's capacity at the variant holds the entries.
  bool fitsVariant(Variant v, uint64_t entries);
  // Moves the cache to the smallest variant that holds the entries; false when none does.
  bool moveToFit(uint64_t entries);
  // The blocks after a checked header; then restarts the cache at the dump's count.
  uint64_t loadDumpBlocks(std::istream& in, const CacheFileSpec& spec);
  // After a clear (0) or a load: n_past and every group's count become `entries`, held in
  // slots 0 .. entries - 1 in position order, and every long-context policy starts again
  // from there (a window not yet sliding, scored eviction with no queued positions).
  void restartAt(int32_t entries);
  uint64_t loadBytes(const uint8_t* data, uint64_t size);
  void collectScales(std::vector<double>& scales) const;
  // Records the message as the last error and raises the first failure flag.
  void fail(const std::string& message);
  [[noreturn]] void failContext(const std::string& message);
  int32_t chooseVariant(const std::set<std::pair<int32_t, int32_t>>& pairs, int32_t r,
                        bool excludePrefill) const;
  // chooseVariant among the variants of `cl` that keep a step of min(AR-n, r) tokens after kv
  // cache entries within their past capacity (`closing`: a final step whose past fits, its
  // tokens taken whole); 0 when none does.
  int32_t chooseHolding(const std::set<std::pair<int32_t, int32_t>>& pairs, int32_t cl, int32_t kv, int32_t r,
                        bool excludePrefill, bool closing) const;
  // The steps of prepareInferenceStrategy (a per-step path: nothing allocates once the plan's
  // scratch list is warm).
  using VariantsByContext = std::map<int32_t, std::set<std::pair<int32_t, int32_t>>>;
  struct PlanPosition;
  // Refuses the context management a batched query cannot share (the failure recorded).
  bool batchedQueryAllowed();
  // The first context length from `it` with a variant that is not excluded.
  VariantsByContext::const_iterator eligibleFrom(const PlanPosition& pos, VariantsByContext::const_iterator it) const;
  // The first pair: the smallest context length whose variant holds the cache; false when none.
  bool choosePair(PlanPosition& pos, int32_t total);
  // A pair, from the current context length on, whose variant keeps the next step within its
  // past capacity (chooseHolding); false when none does.
  bool rechoose(PlanPosition& pos, bool closing) const;
  // The entries the group holds once the step is committed: a long-context group evicts down
  // to the past capacity of the step's variant, and the next step attends only those.
  int32_t heldAfter(const InferenceStep& s, bool longContext) const;
  void reservePlans();
  void planSteps(PlanPosition& pos, bool longContext, std::vector<InferenceStep>& plan);
  // The last step moves to a logit variant when it is not on one.
  void endOnLogitVariant(std::vector<InferenceStep>& plan, bool longContext);
  void endOnLastRowLogits(std::vector<InferenceStep>& plan, bool longContext);
  void checkPlanHoldsCache(const std::vector<InferenceStep>& plan);
  // Makes the plan current and its first variant active; false (no plan) when that fails.
  bool commitPlan(std::vector<InferenceStep>& plan);
  // `own`: the trace collector to give the tensors; null on a worker (its own collector).
  void runTask(const Task& task, const std::shared_ptr<tevra::profiling::TraceLogger>* own = nullptr);
  void handOver(int32_t split, const std::shared_ptr<const Job>& job, std::atomic<int32_t>* inFlight);
  void prepareShared(Scope scope, const std::shared_ptr<const Job>& job, std::atomic<int32_t>* inFlight = nullptr);
  // Runs the split's queued tasks, slot by slot, that no other runner holds; `own` as for
  // runTask (the calling thread of block() passes the manager's collector).
  void runner(SplitState* state, const std::shared_ptr<tevra::profiling::TraceLogger>* own = nullptr);
  void recordJobFailure(const char* name, const char* what);
  // Waits for every split, then runs the strategies' prepare; false on a failed prepare.
  bool runPrepare(UpdateStrategy& strategy);
  // The commit of the last step's rows (all or the selected ones) and its "accept" job.
  bool acceptLastStep(int32_t n, const std::vector<bool>& selection);
  // Each group's strategy for removing the entries from position `to` on; false (and the
  // failure recorded) when a group has evicted and cannot remove.
  bool reduceStrategies(int32_t to, std::map<std::string, UpdateStrategy>& strategies);
  // dispatchUpdate of a selection over a plan's every run: the earlier runs' kept rows move
  // down over the dropped ones, whose slots are cleared, then the last run's kept rows follow.
  bool selectAcrossRuns(int32_t n, const std::vector<bool>& selection);
  void logStrategies(const InferenceStep& step, const std::map<std::string, UpdateStrategy>& strategies,
                     Variant to);

  std::shared_ptr<Env> m_env;
  std::shared_ptr<ThreadPool> m_threadPool;
  std::map<std::thread::id, std::shared_ptr<tevra::profiling::TraceLogger>> m_workerTraces;
  QnnApi* m_qnnApi = nullptr;
  int32_t m_maxContext = 0;
  std::vector<int32_t> m_splits;
  std::map<int32_t, std::vector<Pair>> m_splitTensors;
  std::map<std::string, CacheGroup> m_cacheGroups;
  CacheGroup* m_defaultGroup = nullptr;
  VariantsByContext m_variants;
  std::set<Variant> m_logitVariants;
  std::set<Variant> m_lastRowLogitVariants;
  std::map<int32_t, SplitState> m_splitStates;
  std::vector<std::shared_ptr<UpdateRecord>> m_updateRecords;
  std::shared_ptr<UpdateRecord> m_pendingUpdate;  // processed, not yet handed out
  std::shared_ptr<UpdateRecord> m_handedUpdate;   // handed to the first splits, not yet the last
  std::vector<int32_t> m_accepted;          // processUpdate's accepted rows, reused
  // Rows the current plan's earlier runs committed (the later runs attend to them), which a
  // selection over the whole plan may still drop; 0 for a plan of one run.
  int32_t m_planRows = 0;
  std::vector<bool> m_lastRunSelection;     // selectAcrossRuns' share of the last run, reused
  int32_t m_nPast = 0;
  bool m_lastStepFlag = false;
  uint64_t m_batchCount = 1;
  std::vector<InferenceStep> m_plan;
  std::vector<InferenceStep> m_planScratch;
  uint32_t m_planCursor = 0;
  bool m_planActive = false;
  InferenceStep m_lastStep;

  std::mutex m_jobErrorMutex;
  std::atomic<bool> m_jobFailed{false};
};

namespace kvdetail {
// Test-only delay point: called by a runner that found its slot empty, before it lets the
// slot go. Null in normal use.
extern std::atomic<void (*)()> runnerIdleHook;
}  // namespace kvdetail

}  // namespace dunmar
