#include "discord/payloads.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "decimal.h"

namespace discord {

namespace {

// Identify's fixed values (gateway-events.md, Identify Structure): the smallest offline-member
// threshold Discord allows, and a single shard.
constexpr int kLargeThreshold = 50;
constexpr int kShardId = 0;
constexpr int kShardCount = 1;
// Discord's interval is about 41 s; anything beyond an hour is garbage and would overflow timers.
constexpr std::int64_t kMaxHeartbeatIntervalMs = 3'600'000;
// Nesting deeper than this is refused; simdjson's own default limit, so both passes agree.
constexpr int kMaxDepth = 1024;
// Exponents beyond this are all alike (far past a double's range of about 1e308).
constexpr long kExponentCap = 100000;

// Tokens and names come from the environment and may hold invalid UTF-8; replacing it keeps
// dump() from throwing (Discord would refuse such a token anyway).
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bot::Error missing(std::string_view what) { return bot::Error{std::string(what)}; }

// ---- documents: d of the events the client reads ----

// d of READY, INTERACTION_CREATE and Hello is parsed with simdjson, which validates without an
// allocation per value; the typed event is built straight from it.
simdjson::dom::parser& frame_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The parser keeps its buffers for the next frame; after a large one they are given back, so
// one rare frame does not pin memory for good.
constexpr std::size_t kParserKeepBytes = 256u << 10;

class ParsedDocument {
 public:
  explicit ParsedDocument(std::string_view text) : parser_(frame_parser()) {
    ok_ = parser_.parse(text.data(), text.size()).get(root_) == simdjson::SUCCESS;
  }
  ~ParsedDocument() {
    if (parser_.capacity() > kParserKeepBytes) parser_ = simdjson::dom::parser{};
  }
  ParsedDocument(const ParsedDocument&) = delete;
  ParsedDocument& operator=(const ParsedDocument&) = delete;

  bool ok() const { return ok_; }
  simdjson::dom::element root() const { return root_; }

 private:
  simdjson::dom::parser& parser_;
  simdjson::dom::element root_;
  bool ok_ = false;
};

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// ---- the envelope: one validating pass over the frame, nothing built ----
//
// A frame is validated whole, but only its top-level members are located. The event's d is
// parsed into a document only for the few events the client reads (READY, INTERACTION_CREATE,
// Hello); a 10 MiB GUILD_CREATE costs one pass and no allocation.

enum class Kind : std::uint8_t { object, array, string, number, true_value, false_value, null_value };

// A top-level member: as written (the scanner's pass), or as parsed (a whole-frame document).
struct Member {
  Kind kind = Kind::null_value;
  std::string_view text;           // the scanner's: the value as written, quotes included
  std::optional<Element> element;  // the document's
};

struct Envelope {
  std::optional<Member> op, s, t, d;  // the last of each where a key is repeated
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False unless the text is one JSON object (whitespace around it allowed).
  bool envelope(Envelope& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') {
      not_object_ = p_ != end_ && value(0) && (skip_ws(), p_ == end_);
      return false;
    }
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return finish();
    }
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      const char* start = p_;
      Kind kind{};
      if (!value(1, &kind)) return false;
      const Member m{kind, std::string_view(start, static_cast<std::size_t>(p_ - start)), std::nullopt};
      std::string unescaped;
      if (escaped) {
        if (!unescape(key, unescaped)) return false;
        key = unescaped;
      }
      if (key == "op") {
        out.op = m;
      } else if (key == "s") {
        out.s = m;
      } else if (key == "t") {
        out.t = m;
      } else if (key == "d") {
        out.d = m;
      }
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return finish();
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  // Valid JSON, but not an object.
  bool not_object() const { return not_object_; }

  // The text of a JSON string's content with its escapes resolved (already validated).
  static bool unescape(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out.push_back(raw[i]);
        continue;
      }
      const char e = raw[++i];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4(raw.data() + i + 1);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::uint32_t low = hex4(raw.data() + i + 3);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          append_utf8(cp, out);
          break;
        }
        default:
          out.push_back(e);
          break;  // " \ /
      }
    }
    return true;
  }

 private:
  bool finish() {
    skip_ws();
    return p_ == end_;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static std::uint32_t hex4(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex(p[i]));
    return v;
  }
  static void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool read_hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Skips whole 8-byte words holding no quote, backslash or control character: most of a
  // frame is string content, and a byte at a time was most of the time spent on a click.
  void skip_plain_string_bytes() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      // A zero byte in quote or backslash, or a byte below 0x20 in w (exact for a yes/no answer).
      const std::uint64_t special =
          ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
      if ((special & kHighs) != 0) return;
      p_ += 8;
    }
  }

  // At the opening quote; leaves p_ after the closing one. UTF-8 was checked for the whole frame
  // beforehand, so only control characters and escapes need a look here.
  bool string(std::string_view& content, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    escaped = false;
    for (;;) {
      skip_plain_string_bytes();
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') break;
      escaped = true;
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
    content = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // JSON's number grammar, and the ranges simdjson accepts: an integer must fit in 64 bits
  // (unsigned, or signed when negative), a number with a fraction or exponent must not
  // overflow a double (underflow is fine).
  bool number() {
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    const std::string_view int_digits(int_start, static_cast<std::size_t>(p_ - int_start));
    bool is_float = false;
    std::size_t fraction_zeros = 0;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      const char* frac_start = p_;
      if (!digits()) return false;
      while (frac_start + fraction_zeros < p_ && frac_start[fraction_zeros] == '0') ++fraction_zeros;
    }
    long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      const char* exp_start = p_;
      if (!digits()) return false;
      for (const char* c = exp_start; c < p_; ++c)
        exponent = std::min(exponent * 10 + (*c - '0'), kExponentCap);
      if (exp_negative) exponent = -exponent;
    }
    if (!is_float) {
      const auto magnitude = bot::parse_decimal_u64(int_digits);
      if (!magnitude) return false;
      return !negative ||
             *magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: too large fails, too small is 0 as simdjson reads it.
      const long magnitude =
          (int_digits != "0" ? static_cast<long>(int_digits.size()) : -static_cast<long>(fraction_zeros)) +
          exponent;
      return magnitude <= 0;
    }
    return ec == std::errc{} && end == p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(int depth, Kind* kind = nullptr) {
    if (p_ == end_) return false;
    Kind k{};
    bool ok = false;
    switch (*p_) {
      case '{':
        k = Kind::object;
        ok = container(depth, '}', true);
        break;
      case '[':
        k = Kind::array;
        ok = container(depth, ']', false);
        break;
      case '"': {
        k = Kind::string;
        std::string_view ignored;
        bool escaped = false;
        ok = string(ignored, escaped);
        break;
      }
      case 't':
        k = Kind::true_value;
        ok = literal("true");
        break;
      case 'f':
        k = Kind::false_value;
        ok = literal("false");
        break;
      case 'n':
        k = Kind::null_value;
        ok = literal("null");
        break;
      default:
        k = Kind::number;
        ok = number();
        break;
    }
    if (kind != nullptr) *kind = k;
    return ok;
  }

  bool container(int depth, char close, bool object) {
    if (depth + 1 > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (object) {
        std::string_view key;
        bool escaped = false;
        if (!string(key, escaped)) return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
      }
      if (!value(depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  const char* p_;
  const char* end_;
  bool not_object_ = false;
};

// The member key of v, the last one where the key is repeated; empty when v is no object.
std::optional<Element> find(Element v, std::string_view key) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return std::nullopt;
  std::optional<Element> found;
  for (const auto field : o)
    if (field.key == key) found = field.value;
  return found;
}

std::optional<std::int64_t> as_int64(Element v) {
  std::int64_t n = 0;
  if (v.type() == Type::INT64 && v.get(n) == simdjson::SUCCESS) return n;
  return std::nullopt;  // UINT64 values are beyond int64; doubles are not integers
}

// A JSON integer as written (no fraction, no exponent), if it fits in int64.
std::optional<std::int64_t> integer_of(const Member& m) {
  if (m.kind != Kind::number) return std::nullopt;
  if (m.element) return as_int64(*m.element);
  std::string_view text = m.text;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const auto magnitude = bot::parse_decimal_u64(text);  // fails on '.', 'e'
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > max + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<int> as_int(Element v) {
  const auto wide = as_int64(v);
  if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*wide);
}

std::string_view text_of(Element v) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return {};
  return s;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// The members of one object named by `keys`, found in one pass over it (the last one where a key
// is repeated, as find() gives); all empty when v is no object. An interaction's object is read
// for seven members: one pass where seven finds would walk it seven times.
template <std::size_t N>
std::array<std::optional<Element>, N> members(Element v, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<Element>, N> out;
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return out;
  for (const auto field : o) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        out[i] = field.value;
        break;
      }
    }
  }
  return out;
}

// The member `key` of `where` as found (v), read as the field's type requires. Discord writes
// snowflakes as decimal strings so that 64-bit values survive JavaScript.
bot::Result<Snowflake> snowflake_of(const std::optional<Element>& v, std::string_view key, std::string_view where) {
  if (!v) return missing(concat(where, " has no ", key));
  if (!v->is_string()) return missing(concat(where, ".", key, " is not a string"));
  const auto id = bot::parse_decimal_u64(text_of(*v));
  if (!id) return missing(concat(where, ".", key, " is not a decimal snowflake"));
  return *id;
}

bot::Status string_of(const std::optional<Element>& v, std::string_view key, std::string_view where, std::string& out) {
  if (!v) return missing(concat(where, " has no ", key));
  if (!v->is_string()) return missing(concat(where, ".", key, " is not a string"));
  out.assign(text_of(*v));
  return std::nullopt;
}

bot::Result<int> int_of(const std::optional<Element>& v, std::string_view key, std::string_view where) {
  if (!v) return missing(concat(where, " has no ", key));
  const auto n = as_int(*v);
  if (!n) return missing(concat(where, ".", key, " is not an integer"));
  return *n;
}

// The member `key` of `object`, read the same way.
bot::Result<Snowflake> snowflake_field(Element object, std::string_view key, std::string_view where) {
  return snowflake_of(find(object, key), key, where);
}

bot::Status string_field(Element object, std::string_view key, std::string_view where, std::string& out) {
  return string_of(find(object, key), key, where, out);
}

bot::Result<int> int_field(Element object, std::string_view key, std::string_view where) {
  return int_of(find(object, key), key, where);
}

// A member that is absent or JSON null counts as left out.
std::optional<Element> present(std::optional<Element> v) {
  if (v && v->is_null()) return std::nullopt;
  return v;
}

std::optional<Element> present(Element object, std::string_view key) {
  return present(find(object, key));
}

// The members of an interaction's object that the client reads.
struct InteractionMembers {
  std::optional<Element> type, id, token, member, user, data, message;

  explicit InteractionMembers(Element d) {
    const auto m = members(d, std::array<std::string_view, 7>{"type", "id", "token", "member", "user", "data", "message"});
    type = m[0];
    id = m[1];
    token = m[2];
    member = m[3];
    user = m[4];
    data = m[5];
    message = m[6];
  }
};

bot::Status fill_common(const InteractionMembers& d, Interaction& out) {
  auto id = snowflake_of(d.id, "id", "interaction");
  if (!id) return id.error();
  out.id = id.value();
  if (auto failed = string_of(d.token, "token", "interaction", out.token)) return failed;

  // In a guild Discord sends member (with member.user), in a DM user.
  const auto member = present(d.member);
  if (member && !member->is_object()) return missing("interaction.member is not an object");
  auto user = present(d.user);
  std::string_view user_where = "interaction.user";
  if (!user && member) {
    user = find(*member, "user");
    user_where = "interaction.member.user";
  }
  if (!user) return missing("interaction has neither user nor member.user");
  if (!user->is_object()) return missing(concat(user_where, " is not an object"));
  auto user_id = snowflake_field(*user, "id", user_where);
  if (!user_id) return user_id.error();
  out.user.id = user_id.value();
  if (auto failed = string_field(*user, "username", user_where, out.user.username)) return failed;

  out.member_permissions.reset();
  if (member) {
    if (const auto permissions = present(*member, "permissions")) {
      if (!permissions->is_string()) return missing("interaction.member.permissions is not a string");
      const auto bits = bot::parse_decimal_u64(text_of(*permissions));
      if (!bits) return missing("interaction.member.permissions is not a decimal number");
      out.member_permissions = *bits;
    }
  }
  return std::nullopt;
}

bot::Result<InteractionEvent> parse_command(const InteractionMembers& d) {
  ApplicationCommandEvent event;
  if (auto failed = fill_common(d, event)) return *failed;
  const auto& data = d.data;
  if (!data || !data->is_object()) return missing("application command interaction has no data object");
  if (auto failed = string_field(*data, "name", "interaction.data", event.data.name)) return *failed;
  event.data.kind = CommandType::chat_input;  // Discord's default when type is left out
  if (const auto type = present(*data, "type")) {
    const auto kind = as_int(*type);
    if (!kind) return missing("interaction.data.type is not an integer");
    event.data.kind = static_cast<CommandType>(*kind);
  }
  if (const auto options = present(*data, "options")) {
    simdjson::dom::array list;
    if (options->get(list) != simdjson::SUCCESS) return missing("interaction.data.options is not an array");
    event.data.options.reserve(list.size());
    for (const Element option : list) {
      if (!option.is_object()) return missing("interaction.data.options holds a non-object");
      CommandOptionValue value;
      if (auto failed = string_field(option, "name", "interaction.data.options[]", value.name))
        return *failed;
      auto option_type = int_field(option, "type", "interaction.data.options[]");
      if (!option_type) return option_type.error();
      value.type = static_cast<OptionType>(option_type.value());
      if (value.type == OptionType::string) {
        const std::string where = concat("interaction.data.options[", value.name, "]");
        if (auto failed = string_field(option, "value", where, value.string_value)) return *failed;
      }
      event.data.options.push_back(std::move(value));
    }
  }
  return InteractionEvent{std::move(event)};
}

bot::Result<InteractionEvent> parse_component(const InteractionMembers& d) {
  MessageComponentEvent event;
  if (auto failed = fill_common(d, event)) return *failed;
  const auto& data = d.data;
  if (!data || !data->is_object()) return missing("component interaction has no data object");
  auto kind = int_field(*data, "component_type", "interaction.data");
  if (!kind) return kind.error();
  event.data.kind = static_cast<ComponentType>(kind.value());
  if (auto failed = string_field(*data, "custom_id", "interaction.data", event.data.custom_id))
    return *failed;

  // The message text is the poll's only record, so an event without it cannot be handled.
  const auto& message = d.message;
  if (!message || !message->is_object()) return missing("component interaction has no message object");
  auto message_id = snowflake_field(*message, "id", "interaction.message");
  if (!message_id) return message_id.error();
  event.message_id = message_id.value();
  if (auto failed = string_field(*message, "content", "interaction.message", event.message_content))
    return *failed;
  return InteractionEvent{std::move(event)};
}

bot::Result<InteractionEvent> parse_interaction(Element object) {
  if (!object.is_object()) return bot::Error{"interaction is not a JSON object"};
  const InteractionMembers d(object);
  auto type = int_of(d.type, "type", "interaction");
  if (!type) return type.error();
  // Interaction types (receiving-and-responding.md): 2 application command, 3 component.
  switch (type.value()) {
    case 2:
      return parse_command(d);
    case 3:
      return parse_component(d);
    default:
      return InteractionEvent{std::monostate{}};
  }
}

// The element of a member that the client reads: from the whole-frame document, or parsed
// from the member's text into `holder` (the scanner's path, for a large frame).
std::optional<Element> element_of(const Member& m, std::optional<ParsedDocument>& holder) {
  if (m.element) return m.element;
  holder.emplace(m.text);
  if (!holder->ok()) return std::nullopt;
  return holder->root();
}

bot::Result<GatewayMessage> decode_hello(const std::optional<Member>& d) {
  const bot::Error no_interval{"hello has no d.heartbeat_interval"};
  if (!d || d->kind != Kind::object) return no_interval;
  std::optional<ParsedDocument> holder;
  const auto root = element_of(*d, holder);
  if (!root) return bot::Error{"payload is not valid JSON"};
  const auto interval = find(*root, "heartbeat_interval");
  if (!interval) return no_interval;
  auto ms = as_int64(*interval);
  // Some gateways write the interval as a JSON float ("41250.0"); whole milliseconds suffice.
  double v = 0;
  if (!ms && interval->type() == Type::DOUBLE && interval->get(v) == simdjson::SUCCESS) {
    if (std::isfinite(v) && v >= 1 && v <= static_cast<double>(kMaxHeartbeatIntervalMs)) ms = std::llround(v);
  }
  if (!ms || *ms <= 0 || *ms > kMaxHeartbeatIntervalMs)
    return bot::Error{"hello d.heartbeat_interval is not a positive number of milliseconds"};
  return GatewayMessage{Hello{std::chrono::milliseconds(*ms)}};
}

bot::Result<GatewayMessage> decode_invalid_session(const std::optional<Member>& d) {
  // d says whether the session may be resumed; only a missing or null d counts as false.
  if (!d || d->kind == Kind::null_value || d->kind == Kind::false_value)
    return GatewayMessage{InvalidSession{}};
  if (d->kind == Kind::true_value) return GatewayMessage{InvalidSession{true}};
  return bot::Error{"invalid session d is not a boolean"};
}

bot::Result<Ready> decode_ready(const Member& d) {
  const bot::Error no_session{"READY has no session_id"};
  if (d.kind != Kind::object) return no_session;
  std::optional<ParsedDocument> holder;
  const auto root = element_of(d, holder);
  if (!root) return bot::Error{"payload is not valid JSON"};
  Ready ready;
  const auto id = find(*root, "session_id");
  if (!id || !id->is_string() || text_of(*id).empty()) return no_session;
  ready.session_id.assign(text_of(*id));
  if (const auto url = find(*root, "resume_gateway_url"); url && url->is_string())
    ready.resume_gateway_url.emplace(text_of(*url));
  return ready;
}

bot::Result<GatewayMessage> decode_dispatch(const Envelope& e, std::optional<std::int64_t> seq) {
  if (!e.t || e.t->kind != Kind::string) return bot::Error{"dispatch has no event name t"};
  Dispatch out;
  out.seq = seq;
  const std::string_view raw =
      e.t->element ? text_of(*e.t->element) : e.t->text.substr(1, e.t->text.size() - 2);
  if (e.t->element || raw.find('\\') == std::string_view::npos) {
    out.name.assign(raw);
  } else {
    Scanner::unescape(raw, out.name);
  }
  if (!e.d) return bot::Error{"dispatch " + out.name + " has no d"};

  if (out.name == "INTERACTION_CREATE") {
    std::optional<ParsedDocument> holder;
    const auto d = element_of(*e.d, holder);
    if (!d) return bot::Error{"payload is not valid JSON"};
    out.data = InteractionCreate{parse_interaction(*d)};
  } else if (out.name == "READY") {
    auto ready = decode_ready(*e.d);
    if (!ready) return ready.error();
    out.data = std::move(ready.value());
  } else if (out.name == "RESUMED") {
    out.data = Resumed{};
  }
  return GatewayMessage{std::move(out)};
}

Kind kind_of(Element v) {
  switch (v.type()) {
    case Type::OBJECT:
      return Kind::object;
    case Type::ARRAY:
      return Kind::array;
    case Type::STRING:
      return Kind::string;
    case Type::BOOL: {
      bool b = false;
      return v.get(b) == simdjson::SUCCESS && b ? Kind::true_value : Kind::false_value;
    }
    case Type::NULL_VALUE:
      return Kind::null_value;
    default:
      return Kind::number;
  }
}

bot::Result<GatewayMessage> decode_envelope(const Envelope& e);

}  // namespace

bot::Result<GatewayMessage> decode_payload(std::string_view json_text) {
  if (json_text.size() <= kParserKeepBytes) {
    // A click, a heartbeat ACK, READY: one simdjson pass validates the frame, and the event is
    // built from that document.
    const ParsedDocument doc(json_text);
    if (!doc.ok()) return bot::Error{"payload is not valid JSON"};
    simdjson::dom::object top;
    if (doc.root().get(top) != simdjson::SUCCESS) return bot::Error{"payload is not a JSON object"};
    Envelope e;
    for (const auto field : top) {
      Member m{kind_of(field.value), {}, field.value};
      if (field.key == "op") {
        e.op = m;
      } else if (field.key == "s") {
        e.s = m;
      } else if (field.key == "t") {
        e.t = m;
      } else if (field.key == "d") {
        e.d = m;
      }
    }
    return decode_envelope(e);
  }
  // A large frame (a big guild's GUILD_CREATE): the scanner validates it without building
  // anything; one SIMD pass settles UTF-8 for the whole frame, so the scanner need not look at it.
  if (!simdjson::validate_utf8(json_text.data(), json_text.size()))
    return bot::Error{"payload is not valid JSON"};
  Envelope e;
  Scanner scanner(json_text);
  if (!scanner.envelope(e)) {
    if (scanner.not_object()) return bot::Error{"payload is not a JSON object"};
    return bot::Error{"payload is not valid JSON"};
  }
  return decode_envelope(e);
}

namespace {

bot::Result<GatewayMessage> decode_envelope(const Envelope& e) {
  if (!e.op) return bot::Error{"payload has no op"};
  const auto op64 = integer_of(*e.op);
  if (!op64 || *op64 < std::numeric_limits<int>::min() || *op64 > std::numeric_limits<int>::max())
    return bot::Error{"payload op is not an integer"};
  const int op = static_cast<int>(*op64);

  std::optional<std::int64_t> seq;
  if (e.s && e.s->kind != Kind::null_value) {
    seq = integer_of(*e.s);
    if (!seq) return bot::Error{"payload s is neither an integer nor null"};
  }

  switch (static_cast<Opcode>(op)) {
    case Opcode::dispatch:
      return decode_dispatch(e, seq);
    case Opcode::hello:
      return decode_hello(e.d);
    case Opcode::heartbeat_ack:
      return GatewayMessage{HeartbeatAck{}};
    case Opcode::heartbeat:
      return GatewayMessage{HeartbeatRequest{}};
    case Opcode::reconnect:
      return GatewayMessage{Reconnect{}};
    case Opcode::invalid_session:
      return decode_invalid_session(e.d);
    default:
      return GatewayMessage{UnknownOpcode{op}};
  }
}

}  // namespace

std::string identify_payload(const IdentifyParams& p) {
  nlohmann::ordered_json j = {
      {"op", static_cast<int>(Opcode::identify)},
      {"d",
       {
           {"token", p.token},
           {"properties", {{"os", "linux"}, {"browser", p.client_name}, {"device", p.client_name}}},
           {"compress", true},
           {"large_threshold", kLargeThreshold},
           {"shard", {kShardId, kShardCount}},
           {"intents", p.intents},
       }},
  };
  return dump(j);
}

std::string resume_payload(const std::string& token, const std::string& session_id,
                           std::optional<std::int64_t> seq) {
  nlohmann::ordered_json d = {{"token", token}, {"session_id", session_id}, {"seq", nullptr}};
  if (seq) d["seq"] = *seq;
  nlohmann::ordered_json j = {{"op", static_cast<int>(Opcode::resume)}, {"d", std::move(d)}};
  return dump(j);
}

std::string heartbeat_payload(std::optional<std::int64_t> seq) {
  nlohmann::ordered_json j = {{"op", static_cast<int>(Opcode::heartbeat)}, {"d", nullptr}};
  if (seq) j["d"] = *seq;
  return dump(j);
}

}  // namespace discord
