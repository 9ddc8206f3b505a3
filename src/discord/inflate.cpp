#include "discord/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace discord {

namespace {

// Output is produced through a stack buffer of this size and appended; 64 KiB keeps the number
// of inflate() calls low for typical gateway payloads (a few KiB) without a large allocation.
constexpr std::size_t kChunk = 64u << 10;
// zlib counts in uInt (32 bits); longer input is fed in slices of this size.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();

bool ends_with_sync_flush(std::string_view data) {
  static constexpr std::string_view kSyncFlushSuffix{"\x00\x00\xff\xff", 4};
  return data.size() >= kSyncFlushSuffix.size() &&
         data.substr(data.size() - kSyncFlushSuffix.size()) == kSyncFlushSuffix;
}

}  // namespace

struct Inflater::State {
  z_stream z{};
  bool ready = false;
};

Inflater::Inflater() : state_(new State) {
  // inflateInit can only fail for lack of memory; inflate() reports it then.
  state_->ready = inflateInit(&state_->z) == Z_OK;
}

Inflater::~Inflater() {
  if (state_->ready) inflateEnd(&state_->z);
  delete state_;
}

bot::Status Inflater::inflate(std::string_view compressed, std::size_t max_out, std::string& out) {
  out.clear();
  z_stream& z = state_->z;
  if (!state_->ready) {
    state_->ready = inflateInit(&z) == Z_OK;
    if (!state_->ready) return bot::Error{"zlib: cannot initialise the decompressor"};
  } else if (inflateReset(&z) != Z_OK) {
    return bot::Error{"zlib: cannot reset the decompressor"};
  }
  // inflateReset keeps next_in/avail_in: a frame that failed halfway must not leak into this one.
  z.next_in = nullptr;
  z.avail_in = 0;
  if (compressed.empty()) return bot::Error{"zlib: empty frame"};

  std::array<unsigned char, kChunk> buffer;
  const auto* next = reinterpret_cast<const unsigned char*>(compressed.data());
  std::size_t left = compressed.size();
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      const std::size_t slice = std::min(left, kMaxSlice);
      // zlib's API takes a non-const pointer but does not write through next_in.
      z.next_in = const_cast<unsigned char*>(next);
      z.avail_in = static_cast<uInt>(slice);
      next += slice;
      left -= slice;
    }
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z.avail_out;
    if (produced > max_out - out.size()) {
      out.clear();
      return bot::Error{"zlib: frame inflates to more than " + std::to_string(max_out) + " bytes"};
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);

    if (rc == Z_STREAM_END) {
      if (z.avail_in != 0 || left != 0) {
        out.clear();
        return bot::Error{"zlib: trailing data after the end of the stream"};
      }
      return std::nullopt;
    }
    // Input is refilled before every call, so no progress means all of it was used up
    // without reaching the stream's end.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && z.avail_in == 0 && left == 0)) {
      // A frame flushed with Z_SYNC_FLUSH instead of finished holds a whole message too; peers
      // that compress each payload that way end it with the flush marker (gateway.md,
      // Transport Compression).
      if (z.avail_in == 0 && left == 0 && ends_with_sync_flush(compressed) && !out.empty())
        return std::nullopt;
      out.clear();
      return bot::Error{"zlib: truncated stream"};
    }
    if (rc != Z_OK) {
      out.clear();
      const char* why = z.msg != nullptr ? z.msg : "corrupt data";
      return bot::Error{std::string("zlib: ") + why};
    }
  }
}

}  // namespace discord
