// The inflater: one complete zlib stream per binary frame, bounded output, fresh state per frame.
#include "discord/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using discord::Inflater;

// A Hello as Discord sends it with compress=true, deflated once: the zlib header (78 9c), the
// deflate data and the Adler-32 trailer.
const std::string kHelloText =
    R"({"t":null,"s":null,"op":10,"d":{"heartbeat_interval":41250,"_trace":["[\"gateway-prd-us-east1-b-0568\",{\"micros\":0.0}]"]}})";
const unsigned char kHelloZlib[] = {
    0x78, 0x9c, 0x35, 0xc9, 0x41, 0x0a, 0x83, 0x30, 0x10, 0x05, 0xd0, 0xbb, 0xfc, 0x75, 0x22, 0x49, 0xa9,
    0xa5, 0xcc, 0x55, 0x8c, 0xc8, 0xa8, 0x43, 0x2b, 0xa4, 0x2a, 0xc9, 0xd8, 0x52, 0x42, 0xee, 0x6e, 0x37,
    0xdd, 0x3d, 0x78, 0x05, 0x0a, 0x5a, 0x8f, 0x18, 0x0d, 0xf2, 0x1f, 0xdb, 0x0e, 0xf2, 0xce, 0x60, 0x06,
    0x15, 0x3c, 0x85, 0x93, 0x8e, 0xc2, 0x3a, 0x2c, 0xab, 0x4a, 0x7a, 0x73, 0x04, 0x5d, 0xfd, 0xa5, 0xfd,
    0xfd, 0xa0, 0x89, 0x27, 0x01, 0x75, 0xe8, 0x02, 0x1e, 0xac, 0xf2, 0xe1, 0xaf, 0xdd, 0xd3, 0x6c, 0x8f,
    0x6c, 0x85, 0xb3, 0x7a, 0x3b, 0x5a, 0xd7, 0xde, 0xee, 0x01, 0xa6, 0x04, 0xbc, 0x96, 0x29, 0x6d, 0x39,
    0x80, 0x5c, 0xe3, 0x6a, 0x8f, 0xbe, 0xd6, 0x13, 0xa6, 0xed, 0x27, 0xad};
const std::string kHello(reinterpret_cast<const char*>(kHelloZlib), sizeof kHelloZlib);

constexpr std::size_t kMax = 16u << 20;

std::string deflate(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  const int rc =
      compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_BEST_SPEED);
  EXPECT_EQ(rc, Z_OK);
  out.resize(size);
  return out;
}

// Incompressible-ish text, so the frame spans many internal output chunks.
std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(Inflater, InflatesARecordedHello) {
  Inflater inflater;
  std::string out;
  ASSERT_EQ(inflater.inflate(kHello, kMax, out), std::nullopt);
  EXPECT_EQ(out, kHelloText);
}

TEST(Inflater, EachFrameIsItsOwnStream) {
  Inflater inflater;
  std::string out;
  const std::string big = noise(3u << 20);
  for (const std::string& text : {std::string("{\"op\":11}"), big, kHelloText, std::string(100000, 'x')}) {
    ASSERT_EQ(inflater.inflate(deflate(text), kMax, out), std::nullopt);
    EXPECT_EQ(out, text);
  }
}

TEST(Inflater, RefusesBrokenFramesAndRecovers) {
  std::string corrupt = kHello;
  corrupt[20] = static_cast<char>(corrupt[20] ^ 0x5a);
  std::string bad_checksum = kHello;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  // Sync-flushed, never finished (as a zlib-stream transport sends each message).
  std::string unfinished(256, '\0');
  {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kHelloText.data()));
    z.avail_in = static_cast<uInt>(kHelloText.size());
    z.next_out = reinterpret_cast<Bytef*>(unfinished.data());
    z.avail_out = static_cast<uInt>(unfinished.size());
    ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    unfinished.resize(unfinished.size() - z.avail_out);
    deflateEnd(&z);
  }
  struct Case {
    const char* what;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain JSON", kHelloText},
      {"corrupt", corrupt},
      {"bad checksum", bad_checksum},
      {"first half", kHello.substr(0, kHello.size() / 2)},
      {"second half", kHello.substr(kHello.size() / 2)},
      {"no trailer", kHello.substr(0, kHello.size() - 4)},
      {"trailing byte", kHello + "x"},
      {"two streams", kHello + kHello},
  };
  // A payload flushed with Z_SYNC_FLUSH but never finished still holds the whole message.
  {
    Inflater inflater;
    std::string out;
    ASSERT_EQ(inflater.inflate(unfinished, kMax, out), std::nullopt);
    EXPECT_EQ(out, kHelloText);
    const std::string cut = unfinished.substr(0, unfinished.size() - 6);
    EXPECT_TRUE(inflater.inflate(cut, kMax, out).has_value()) << "cut before the flush marker";
  }
  Inflater inflater;
  for (const auto& c : cases) {
    std::string out = "stale";
    auto failed = inflater.inflate(c.frame, kMax, out);
    ASSERT_TRUE(failed.has_value()) << c.what;
    EXPECT_NE(failed->text.find("zlib"), std::string::npos) << c.what << ": " << failed->text;
    EXPECT_TRUE(out.empty()) << c.what;
    // A broken frame leaves no state behind for the next one.
    ASSERT_EQ(inflater.inflate(kHello, kMax, out), std::nullopt) << "after " << c.what;
    EXPECT_EQ(out, kHelloText);
  }
}

TEST(Inflater, OutputIsBounded) {
  Inflater inflater;
  std::string out;
  // A small frame that inflates to 8 MiB of zeros: refused at a 1 MiB bound.
  const std::string bomb = deflate(std::string(8u << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  auto failed = inflater.inflate(bomb, 1u << 20, out);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->text.find("more than 1048576 bytes"), std::string::npos) << failed->text;
  EXPECT_TRUE(out.empty());

  // The bound is inclusive.
  ASSERT_EQ(inflater.inflate(kHello, kHelloText.size(), out), std::nullopt);
  EXPECT_EQ(out, kHelloText);
  EXPECT_TRUE(inflater.inflate(kHello, kHelloText.size() - 1, out).has_value());
}

}  // namespace
