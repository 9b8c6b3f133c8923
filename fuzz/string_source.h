// fuzz: the fuzz input as a byte stream, read at most `chunk` bytes at a
// time, for the targets that feed it to a reader.
#ifndef TERVAK_FUZZ_STRING_SOURCE_H_
#define TERVAK_FUZZ_STRING_SOURCE_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "mcp/transport.h"

namespace tervak::fuzz {

class StringSource final : public mcp::ReadCloser {
 public:
  explicit StringSource(std::string_view data, size_t chunk = std::numeric_limits<size_t>::max())
      : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    if (data_.empty()) return base::EOFError();
    const size_t n = std::min({size, chunk_, data_.size()});
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string_view data_;
  size_t chunk_;
};

}  // namespace tervak::fuzz

#endif  // TERVAK_FUZZ_STRING_SOURCE_H_
