// A read-only stream buffer over caller-owned bytes: reads come straight from the range, and a
// seek that would leave [0, size] fails instead of moving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>

namespace dunmar {

class membuf : public std::streambuf {
 public:
  membuf(const uint8_t* data, size_t size) {
    // The get area is only read: std::streambuf has no const form of it.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    off_type base = 0;
    if (dir == std::ios_base::cur) base = gptr() - eback();
    else if (dir == std::ios_base::end) base = size;
    // Checked against the range before adding, so no overflow either.
    if (off < -base || off > size - base) return pos_type(off_type(-1));
    setg(eback(), eback() + base + off, egptr());
    return pos_type(base + off);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

}  // namespace dunmar
