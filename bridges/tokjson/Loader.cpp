// Definition parser: builds the DOM of the definition except "model"."vocab" (object
// form) and "model"."merges", which are large and go straight into the model's tables.
#include "tokjson/Internal.hpp"

namespace tokjson {
namespace {

// The JSON library copies and prints values by recursion: a definition nested deeper than any
// real one is refused before its DOM is built.
constexpr size_t kMaxNesting = 512;
// The number in the text is written out by hand, so it must change together with kMaxNesting.
constexpr const char* kTooDeep = "definition nested deeper than 512 levels";

// Receives the parser's events and acts on them by mode. In Dom mode value() hangs each value on
// the container at the top of m_stack; in Vocab mode key() holds a token until its number arrives;
// in Merges and MergePair modes strings go to mergeBlob and mergeParts. The opening bracket of a
// streamed member enters its mode and the closing one returns to Dom. A method that returns false
// stops the parse.
class Handler {
 public:
  explicit Handler(ModelStreams& st) : m_st(st) {}
  json root;

  // No mode test is needed here, because value() refuses whatever arrives while a table is being
  // streamed.
  bool null() { return value(json()); }
  bool boolean(bool b) {
    if (m_mode != Mode::Dom) return fail("invalid vocab or merges entry");
    return value(json(b));
  }
  bool number_integer(json::number_integer_t v) {
    if (m_mode == Mode::Vocab) {
      if (v < 0 || v > static_cast<json::number_integer_t>(kMaxId)) return fail("token id out of range");
      m_st.vocab.set(m_key, static_cast<uint32_t>(v));
      return true;
    }
    if (m_mode != Mode::Dom) return fail("invalid merges entry");
    return value(json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (m_mode == Mode::Vocab) {
      if (v > kMaxId) return fail("token id out of range");
      m_st.vocab.set(m_key, static_cast<uint32_t>(v));
      return true;
    }
    if (m_mode != Mode::Dom) return fail("invalid merges entry");
    return value(json(v));
  }
  bool number_float(json::number_float_t v, const std::string&) {
    if (m_mode != Mode::Dom) return fail("token id is not an integer");
    return value(json(v));
  }
  bool string(std::string& s) {
    if (m_mode == Mode::Merges) {
      // Each merge takes four numbers in mergeParts. A one-string merge stores its offset, ~0u as
      // the mark of this form, 0 and its length; a pair stores offset and length of both halves.
      // "a b" followed by ["th","e"] gives {0, ~0u, 0, 3} and {3, 2, 5, 1}.
      uint32_t off = static_cast<uint32_t>(m_st.mergeBlob.size());
      m_st.mergeBlob += s;
      m_st.mergeParts.insert(m_st.mergeParts.end(), {off, ~0u, 0u, static_cast<uint32_t>(s.size())});
      return true;
    }
    if (m_mode == Mode::MergePair) {
      if (m_pairCount >= 2) return fail("invalid merge entry");
      m_pair[m_pairCount++] = s;
      return true;
    }
    if (m_mode != Mode::Dom) return fail("token id is not an integer");
    return value(json(std::move(s)));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (m_mode != Mode::Dom) return fail("invalid vocab or merges entry");
    // Only the object form is streamed. The array form, which Unigram reads, goes through
    // start_array() into the DOM.
    if (m_streamNext == Mode::Vocab) {
      m_streamNext = Mode::Dom;
      m_mode = Mode::Vocab;
      m_st.haveVocab = true;
      return true;
    }
    m_streamNext = Mode::Dom;
    if (m_stack.size() >= kMaxNesting) return fail(kTooDeep);
    json* v = value(json::object()) ? m_last : nullptr;
    if (!v) return false;
    if (modeNext_model_) {
      m_model = v;
      modeNext_model_ = false;
    }
    m_stack.push_back(v);
    return true;
  }
  bool key(std::string& k) {
    if (m_mode == Mode::Vocab) {
      m_key = std::move(k);
      return true;
    }
    if (m_mode != Mode::Dom) return fail("invalid merges entry");
    json* obj = m_stack.back();
    // A depth of one means a member of the root, so a "model" key further down does not start
    // streaming.
    modeNext_model_ = m_stack.size() == 1 && k == "model";
    m_streamNext = Mode::Dom;
    if (m_model && obj == m_model) {
      if (k == "vocab") m_streamNext = Mode::Vocab;
      if (k == "merges") m_streamNext = Mode::Merges;
    }
    // operator[] creates a null member that value() then overwrites; a repeated key reuses the
    // same member. For a streamed table value() is not called, so the null stays in the DOM.
    m_element = &(*obj)[k];
    return true;
  }
  bool end_object() {
    if (m_mode == Mode::Vocab) {
      m_mode = Mode::Dom;
      return true;
    }
    if (m_mode != Mode::Dom) return fail("invalid merges entry");
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (m_mode == Mode::Merges) {
      m_mode = Mode::MergePair;
      m_pairCount = 0;
      return true;
    }
    if (m_mode != Mode::Dom) return fail("invalid vocab or merges entry");
    if (m_streamNext == Mode::Merges) {
      m_streamNext = Mode::Dom;
      m_mode = Mode::Merges;
      m_st.haveMerges = true;
      return true;
    }
    m_streamNext = Mode::Dom;
    if (m_stack.size() >= kMaxNesting) return fail(kTooDeep);
    json* v = value(json::array()) ? m_last : nullptr;
    if (!v) return false;
    m_stack.push_back(v);
    return true;
  }
  bool end_array() {
    if (m_mode == Mode::MergePair) {
      // string() already refuses a third part, so this catches pairs with none or one.
      if (m_pairCount != 2) return fail("invalid merge entry");
      uint32_t offA = static_cast<uint32_t>(m_st.mergeBlob.size());
      m_st.mergeBlob += m_pair[0];
      uint32_t offB = static_cast<uint32_t>(m_st.mergeBlob.size());
      m_st.mergeBlob += m_pair[1];
      m_st.mergeParts.insert(m_st.mergeParts.end(), {offA, static_cast<uint32_t>(m_pair[0].size()), offB,
                                                   static_cast<uint32_t>(m_pair[1].size())});
      m_mode = Mode::Merges;
      return true;
    }
    if (m_mode == Mode::Merges) {
      m_mode = Mode::Dom;
      return true;
    }
    if (m_mode != Mode::Dom) return fail("invalid vocab entry");
    m_stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  enum class Mode { Dom, Vocab, Merges, MergePair };
  bool fail(std::string msg) {
    // Keeps the first message, so a later failure cannot hide the cause.
    if (m_st.error.empty()) m_st.error = std::move(msg);
    return false;
  }
  // Places a value in the current container; m_last points at it.
  bool value(json v) {
    if (m_mode != Mode::Dom) return fail("invalid vocab or merges entry");
    if (m_stack.empty()) {
      root = std::move(v);
      m_last = &root;
    } else if (m_stack.back()->is_array()) {
      m_stack.back()->push_back(std::move(v));
      m_last = &m_stack.back()->back();
    } else {
      *m_element = std::move(v);
      m_last = m_element;
    }
    m_streamNext = Mode::Dom;
    return true;
  }

  ModelStreams& m_st;
  // Open containers, outermost first. The pointers lead into root and stay valid because a parent
  // gets no new element while a child of it is open.
  std::vector<json*> m_stack;
  json* m_element = nullptr;
  json* m_last = nullptr;
  json* m_model = nullptr;
  bool modeNext_model_ = false;
  Mode m_mode = Mode::Dom;
  Mode m_streamNext = Mode::Dom;
  std::string m_key;
  std::string m_pair[2];
  int m_pairCount = 0;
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
  // root is a member of h, so a plain return would copy the whole tree.
  return std::move(h.root);
}

}  // namespace tokjson
