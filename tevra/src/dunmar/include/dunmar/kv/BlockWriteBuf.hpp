// A write-only stream buffer that gathers every write into a caller-owned block and hands the
// sink only full blocks (and the rest on sync). A file stream's own buffer passes writes of a
// kilobyte or more straight to the system, so a dump made of many row-sized writes would cost
// one system call per row; through this buffer it costs one per block.
// Bound: writes land only in [block, block + size), size at most INT_MAX; a failing sink makes
// the stream fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <streambuf>

namespace dunmar {

class BlockWriteBuf : public std::streambuf {
 public:
  BlockWriteBuf(std::streambuf* sink, char* block, size_t size) : m_sink(sink) { setp(block, block + size); }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      if (pptr() == epptr() && !drain()) break;
      const std::streamsize take = std::min<std::streamsize>(epptr() - pptr(), n - done);
      std::memcpy(pptr(), s + done, static_cast<size_t>(take));
      pbump(static_cast<int>(take));  // at most the block's size
      done += take;
    }
    return done;
  }

  int sync() override { return drain() && m_sink->pubsync() == 0 ? 0 : -1; }

 private:
  // Hands the gathered bytes to the sink and empties the block.
  bool drain() {
    const std::streamsize n = pptr() - pbase();
    if (n > 0 && m_sink->sputn(pbase(), n) != n) return false;
    setp(pbase(), epptr());
    return true;
  }

  std::streambuf* m_sink;
};

}  // namespace dunmar
