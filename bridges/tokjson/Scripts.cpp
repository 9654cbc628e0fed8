#include "tokjson/Internal.hpp"

namespace tokjson {

std::unique_ptr<PreTokenizer> makeUnicodeScripts() {
  throw LoadError("UnicodeScripts is not supported");
}

}  // namespace tokjson
