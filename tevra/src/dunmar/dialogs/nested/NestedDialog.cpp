// The nested generator dialog and its adaptor on the outer engine.
#include "dunmar/dialogs/nested/NestedDialog.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/dialogs/nested/NestedDialogExecutionPolicy.hpp"
#include "dunmar/engines/Engine.hpp"

namespace dunmar {

namespace {

const char kSetupFailed[] = "execution policy failed to register primary or secondary engine";
const char kAdaptorRefused[] = "primary engine failed to register adaptor";

Engine* primaryEngine(const Dialog& dialog) { return dialog.findEngine("primary"); }

}  // namespace

// Sits on the outer engine and runs the policy on the nested dialog around the engine's
// inferences. It shares ownership of both, so they stay valid while the engine can still call it.
NestedARModelAdaptor::NestedARModelAdaptor(std::shared_ptr<NestedDialogExecutionPolicy> policy,
                                           std::shared_ptr<Dialog> nested)
    : m_policy(std::move(policy)), m_nested(std::move(nested)) {}

NestedARModelAdaptor::~NestedARModelAdaptor() {
  m_nested.reset();
  m_policy.reset();
}

bool NestedARModelAdaptor::setup(std::shared_ptr<Env>, ModelIOSpec*) { return true; }

// Both hooks come here, but only one of them gets through: before the graphs if the policy skips
// the nested outputs, after them if not. The policy therefore runs at most once for an inference,
// and only for the last one.
void NestedARModelAdaptor::executeAt(const InferenceInfo& info, bool beforeGraphs) {
  if (!info.isLast || !m_policy) return;
  if (m_policy->skipNestedOutputs() != beforeGraphs) return;
  // Without a nested dialog there is nothing to run the policy on.
  if (m_nested) (void)m_policy->execute(*m_nested, info);
}

bool NestedARModelAdaptor::prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap&) {
  executeAt(info, true);
  return true;
}

void NestedARModelAdaptor::handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap&) {
  executeAt(info, false);
}

const std::string& NestedARModelAdaptor::getName() const {
  static const std::string name = "NestedARModelAdaptor";
  return name;
}

// The adaptor is built from the members because the parameters have been moved from. Members are
// initialized in declaration order, so the class must declare m_nested and m_policy ahead of
// m_adaptor.
template <class Base>
NestedDialog<Base>::NestedDialog(const std::shared_ptr<Env>& env, const std::string& name,
                                 const nlohmann::json& config, std::unique_ptr<Dialog> nested,
                                 std::shared_ptr<NestedDialogExecutionPolicy> policy)
    : Base(env, name, config), m_nested(std::move(nested)), m_policy(std::move(policy)),
      m_adaptor(std::make_shared<NestedARModelAdaptor>(m_policy, m_nested)) {
  registerWithEngines();
}

template <class Base>
NestedDialog<Base>::~NestedDialog() {
  // Drops only this dialog's share of the adaptor; wherever else it is still held, it keeps the
  // policy and the nested dialog alive too.
  m_adaptor.reset();
  m_policy.reset();
  m_nested.reset();
}

// Connects the two engines through the policy, then hooks the adaptor to the outer one. A missing
// policy, nested dialog or engine counts as the same error as a refused setup, and the adaptor is
// not registered in that case.
template <class Base>
void NestedDialog<Base>::registerWithEngines() {
  Engine* outer = primaryEngine(*this);
  Engine* inner = m_nested ? primaryEngine(*m_nested) : nullptr;
  if (!m_policy || outer == nullptr || inner == nullptr || !m_policy->setup(outer, inner)) {
    this->error(kSetupFailed);
    return;
  }
  if (!outer->registerModelAdaptor(m_adaptor)) this->error(kAdaptorRefused);
}

template <class Base>
void NestedDialog<Base>::completeInit() {
  // Returning early when the primary is already up prevents a second registration. Otherwise the
  // base finishes first, and the engines are connected only if that made the primary ready.
  if (this->m_primaryReady) return;
  Base::completeInit();
  if (this->m_primaryReady) registerWithEngines();
}

template <class Base>
bool NestedDialog<Base>::process(std::vector<int32_t>& tokens, ResponseCallback& callback) {
  if (this->failed()) return false;
  // The policy has to know the query before the base runs, since the outer engine's inferences may
  // call it through the adaptor.
  if (m_policy) {
    // A resumed query is the paused one: the policy keeps its state and takes the new stream.
    if (this->isPaused()) {
      m_policy->resumeQuery(callback);
    } else {
      m_policy->executeTokens(tokens, callback);
    }
  }
  // The base takes the callback by non-const reference, so it gets a copy and the caller's object
  // stays as it was.
  ResponseCallback own = callback;
  return Base::process(tokens, own);
}

template <class Base>
bool NestedDialog<Base>::process(std::vector<uint8_t>& embeddings, T2ECallback t2e, ResponseCallback& callback) {
  if (this->failed()) return false;
  if (m_policy) {
    if (this->isPaused()) {
      m_policy->resumeQuery(callback);
    } else {
      m_policy->executeEmbeddings(embeddings, callback);
    }
  }
  ResponseCallback own = callback;
  return Base::process(embeddings, std::move(t2e), own);
}

// The template bodies are in this source file, so other files can link only against the bases
// instantiated here. A further base needs a line of its own.
template class NestedDialog<BasicDialog>;

}  // namespace dunmar
