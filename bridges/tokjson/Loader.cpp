// Definition parser: builds the DOM of the definition except "model"."vocab" (object
// form) and "model"."merges", which are large and go straight into the model's tables.
#include "tokjson/Internal.hpp"

namespace tokjson {
namespace {

class Handler {
 public:
  explicit Handler(ModelStreams& st) : st_(st) {}
  json root;

  bool null() { return value(json()); }
  bool boolean(bool b) {
    if (mode_ != Mode::Dom) return fail("invalid vocab or merges entry");
    return value(json(b));
  }
  bool number_integer(json::number_integer_t v) {
    if (mode_ == Mode::Vocab) {
      if (v < 0 || v > static_cast<json::number_integer_t>(kMaxId)) return fail("token id out of range");
      st_.vocab.set(key_, static_cast<uint32_t>(v));
      return true;
    }
    if (mode_ != Mode::Dom) return fail("invalid merges entry");
    return value(json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (mode_ == Mode::Vocab) {
      if (v > kMaxId) return fail("token id out of range");
      st_.vocab.set(key_, static_cast<uint32_t>(v));
      return true;
    }
    if (mode_ != Mode::Dom) return fail("invalid merges entry");
    return value(json(v));
  }
  bool number_float(json::number_float_t v, const std::string&) {
    if (mode_ != Mode::Dom) return fail("token id is not an integer");
    return value(json(v));
  }
  bool string(std::string& s) {
    if (mode_ == Mode::Merges) {
      uint32_t off = static_cast<uint32_t>(st_.mergeBlob.size());
      st_.mergeBlob += s;
      st_.mergeParts.insert(st_.mergeParts.end(), {off, ~0u, 0u, static_cast<uint32_t>(s.size())});
      return true;
    }
    if (mode_ == Mode::MergePair) {
      if (pairCount_ >= 2) return fail("invalid merge entry");
      pair_[pairCount_++] = s;
      return true;
    }
    if (mode_ != Mode::Dom) return fail("token id is not an integer");
    return value(json(std::move(s)));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (mode_ != Mode::Dom) return fail("invalid vocab or merges entry");
    if (streamNext_ == Mode::Vocab) {
      streamNext_ = Mode::Dom;
      mode_ = Mode::Vocab;
      st_.haveVocab = true;
      return true;
    }
    streamNext_ = Mode::Dom;
    json* v = value(json::object()) ? last_ : nullptr;
    if (!v) return false;
    if (modeNext_model_) {
      model_ = v;
      modeNext_model_ = false;
    }
    stack_.push_back(v);
    return true;
  }
  bool key(std::string& k) {
    if (mode_ == Mode::Vocab) {
      key_ = std::move(k);
      return true;
    }
    if (mode_ != Mode::Dom) return fail("invalid merges entry");
    json* obj = stack_.back();
    modeNext_model_ = stack_.size() == 1 && k == "model";
    streamNext_ = Mode::Dom;
    if (model_ && obj == model_) {
      if (k == "vocab") streamNext_ = Mode::Vocab;
      if (k == "merges") streamNext_ = Mode::Merges;
    }
    element_ = &(*obj)[k];
    return true;
  }
  bool end_object() {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Dom;
      return true;
    }
    if (mode_ != Mode::Dom) return fail("invalid merges entry");
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (mode_ == Mode::Merges) {
      mode_ = Mode::MergePair;
      pairCount_ = 0;
      return true;
    }
    if (mode_ != Mode::Dom) return fail("invalid vocab or merges entry");
    if (streamNext_ == Mode::Merges) {
      streamNext_ = Mode::Dom;
      mode_ = Mode::Merges;
      st_.haveMerges = true;
      return true;
    }
    streamNext_ = Mode::Dom;
    json* v = value(json::array()) ? last_ : nullptr;
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    if (mode_ == Mode::MergePair) {
      if (pairCount_ != 2) return fail("invalid merge entry");
      uint32_t offA = static_cast<uint32_t>(st_.mergeBlob.size());
      st_.mergeBlob += pair_[0];
      uint32_t offB = static_cast<uint32_t>(st_.mergeBlob.size());
      st_.mergeBlob += pair_[1];
      st_.mergeParts.insert(st_.mergeParts.end(), {offA, static_cast<uint32_t>(pair_[0].size()), offB,
                                                   static_cast<uint32_t>(pair_[1].size())});
      mode_ = Mode::Merges;
      return true;
    }
    if (mode_ == Mode::Merges) {
      mode_ = Mode::Dom;
      return true;
    }
    if (mode_ != Mode::Dom) return fail("invalid vocab entry");
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  enum class Mode { Dom, Vocab, Merges, MergePair };
  bool fail(std::string msg) {
    if (st_.error.empty()) st_.error = std::move(msg);
    return false;
  }
  // Places a value in the current container; last_ points at it.
  bool value(json v) {
    if (mode_ != Mode::Dom) return fail("invalid vocab or merges entry");
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      last_ = &stack_.back()->back();
    } else {
      *element_ = std::move(v);
      last_ = element_;
    }
    streamNext_ = Mode::Dom;
    return true;
  }

  ModelStreams& st_;
  std::vector<json*> stack_;
  json* element_ = nullptr;
  json* last_ = nullptr;
  json* model_ = nullptr;
  bool modeNext_model_ = false;
  Mode mode_ = Mode::Dom;
  Mode streamNext_ = Mode::Dom;
  std::string key_;
  std::string pair_[2];
  int pairCount_ = 0;
};

}  // namespace

json parseDefinition(std::string_view text, ModelStreams& streams) {
  Handler h(streams);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &h);
  } catch (const std::exception& e) {
    throw LoadError(e.what());
  }
  if (!ok) throw LoadError(streams.error.empty() ? "invalid JSON" : streams.error);
  return std::move(h.root);
}

}  // namespace tokjson
