// Decompression of zlib-compressed gateway frames. With compress=true in Identify, each binary
// frame is one complete zlib stream; output is bounded so a hostile frame cannot exhaust memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace discord {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates one complete zlib stream into `out` (replaced). Fails on corrupt, truncated or
  // trailing data, or when the output would exceed `max_out` bytes.
  bot::Status inflate(std::string_view compressed, std::size_t max_out, std::string& out);

 private:
  struct State;
  State* state_;
};

}  // namespace discord
