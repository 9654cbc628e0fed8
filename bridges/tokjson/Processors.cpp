/*
 * Adds special ids around a finished id sequence, as a JSON definition prescribes.
 * makePostProcessor turns the template, Bert and Roberta forms into the same Wrap, which holds one
 * list of ids for the front and one for the back. Templates are checked and resolved to ids while
 * loading, so process only inserts numbers. SequencePP chains processors, and its added() is the
 * sum over its children.
 */
#include <map>

#include "tokjson/Internal.hpp"

namespace tokjson {
namespace {

// Adds special ids before and after the sequence.
class Wrap : public PostProcessor {
 public:
  Wrap(std::vector<uint32_t> before, std::vector<uint32_t> after)
      : m_before(std::move(before)), m_after(std::move(after)) {}
  // Counts the ids that process inserts when `add` is true; with `add` false the sequence stays as
  // it is.
  size_t added() const override { return m_before.size() + m_after.size(); }
  void process(std::vector<uint32_t>& ids, bool add) const override {
    if (!add) return;
    ids.insert(ids.begin(), m_before.begin(), m_before.end());
    ids.insert(ids.end(), m_after.begin(), m_after.end());
  }

 private:
  std::vector<uint32_t> m_before, m_after;
};

class Identity : public PostProcessor {
 public:
  size_t added() const override { return 0; }
  void process(std::vector<uint32_t>&, bool) const override {}
};

class SequencePP : public PostProcessor {
 public:
  std::vector<std::unique_ptr<PostProcessor>> items;
  size_t added() const override {
    size_t n = 0;
    for (const auto& p : items) n += p->added();
    return n;
  }
  void process(std::vector<uint32_t>& ids, bool add) const override {
    // Later processors wrap the result of earlier ones. If the first adds 1 and 2 around 7 and the
    // second adds 3 and 4, the ids become 3 1 7 2 4.
    for (const auto& p : items) p->process(ids, add);
  }
};

uint32_t pairId(const json& spec, const char* key) {
  const json* v = member(spec, key);
  // The value must be a pair of token text and id, such as ["[CLS]", 101]. The size is tested
  // before the first element is touched, and the text is checked for its type but not used.
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string())
    throw LoadError(std::string("invalid `") + key + "`");
  return toId((*v)[1]);
}

// Template pieces: a special token's ids or the sequence A/B.
std::unique_ptr<PostProcessor> makeTemplate(const json& spec) {
  std::map<std::string, std::vector<uint32_t>> specials;
  if (const json* st = member(spec, "special_tokens")) {
    if (!st->is_object()) throw LoadError("special_tokens is not an object");
    for (auto it = st->begin(); it != st->end(); ++it) {
      const json& tok = it.value();
      requireObject(tok, "special token");
      const json* ids = member(tok, "ids");
      const json* toks = member(tok, "tokens");
      if (!ids || !ids->is_array() || !toks || !toks->is_array() || ids->size() != toks->size())
        throw LoadError("special token needs matching `ids` and `tokens`");
      std::vector<uint32_t> v;
      for (const auto& i : *ids) v.push_back(toId(i));
      specials[it.key()] = std::move(v);
    }
  }
  auto parsePieces = [&](const char* key, bool single, std::vector<uint32_t>& before,
                         std::vector<uint32_t>& after) {
    const json* t = member(spec, key);
    if (!t) {
      if (single) throw LoadError("missing field `single`");
      return;
    }
    std::vector<const json*> items;
    if (t->is_string()) {
      throw LoadError("template strings must be parsed pieces");
    }
    if (!t->is_array()) throw LoadError("template is not an array");
    bool seenSeq = false;
    for (const auto& p : *t) {
      // Exactly one key is allowed, so begin() below is sure to exist and to name the kind of
      // piece.
      if (!p.is_object() || p.size() != 1) throw LoadError("invalid template piece");
      auto it = p.begin();
      const json& body = it.value();
      requireObject(body, "template piece");
      std::string id = getString(body, "id", "", true);
      // The value is discarded, since Wrap stores ids and no segment types.
      getUInt(body, "type_id", 0);
      if (it.key() == "Sequence") {
        if (id != "A" && id != "B") throw LoadError("invalid sequence id " + id);
        if (single && id != "A") throw LoadError("single template must use sequence A only");
        if (single) seenSeq = true;
      } else if (it.key() == "SpecialToken") {
        auto f = specials.find(id);
        if (f == specials.end()) throw LoadError("missing special token " + id);
        if (single) {
          // Special tokens go to the front until sequence A has been seen, and to the back from
          // then on. A template of [CLS], A, [SEP] with ids 101 and 102 gives before = {101} and
          // after = {102}.
          auto& dst = seenSeq ? after : before;
          dst.insert(dst.end(), f->second.begin(), f->second.end());
        }
      } else {
        throw LoadError("unknown template piece " + it.key());
      }
    }
  };
  std::vector<uint32_t> before, after, pb, pa;
  parsePieces("single", true, before, after);
  // The pair template is optional and is parsed only to reject a bad one; pb and pa stay empty,
  // because ids are stored for the single template alone.
  parsePieces("pair", false, pb, pa);
  return std::make_unique<Wrap>(std::move(before), std::move(after));
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const json& spec, int depth) {
  if (depth > kMaxDepth) throw LoadError("definition nested too deeply");
  std::string t = typeOf(spec);
  if (t == "TemplateProcessing") return makeTemplate(spec);
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    uint32_t cls = pairId(spec, "cls");
    uint32_t sep = pairId(spec, "sep");
    if (t == "RobertaProcessing") {
      getBool(spec, "trim_offsets", true);
      getBool(spec, "add_prefix_space", true);
    }
    return std::make_unique<Wrap>(std::vector<uint32_t>{cls}, std::vector<uint32_t>{sep});
  }
  // Leaves the ids untouched and reports zero added, so it can sit anywhere in a Sequence without
  // effect.
  if (t == "ByteLevel") return std::make_unique<Identity>();
  if (t == "Sequence") {
    const json* a = member(spec, "processors");
    if (!a || !a->is_array()) throw LoadError("Sequence needs `processors`");
    auto seq = std::make_unique<SequencePP>();
    for (const auto& n : *a) seq->items.push_back(makePostProcessor(n, depth + 1));
    return seq;
  }
  throw LoadError("unknown post-processor type " + t);
}

}  // namespace tokjson
