// The operator's proxy settings and the proxy's answer are outside input: HTTPS_PROXY and NO_PROXY
// from the environment, the CONNECT answer from whatever listens at the proxy's address. None may
// crash the parsers, and no text shown may carry the password.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discord/proxy.h"

namespace {

constexpr std::string_view kPassword = "Zq9PASSWORD";

void must_hide_password(std::string_view shown, std::string_view what) {
  if (shown.find(kPassword) == std::string_view::npos) return;
  std::fprintf(stderr, "%.*s shows the password: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(shown.size()), shown.data());
  std::abort();
}

}  // namespace

// The first line follows "http://user:<password>@" as the rest of a proxy address; the
// remainder is a NO_PROXY list and a CONNECT answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (text.find(kPassword) != std::string_view::npos) return 0;

  auto proxy = discord::parse_proxy_url("http://user:" + std::string(kPassword) + "@" + std::string(first));
  if (!proxy) {
    must_hide_password(proxy.error().text, "the error");
    proxy = discord::parse_proxy_url("http://user:" + std::string(kPassword) + "@127.0.0.1:3128");
  }
  must_hide_password(proxy->shown, "the shown address");
  if (auto refused = discord::check_connect_reply(proxy.value(), "discord.com:443", rest))
    must_hide_password(refused->text, "the refusal");

  const discord::NoProxy no_proxy(rest);
  for (const char* host : {"discord.com", "gateway.discord.gg", "127.0.0.1", "2001:db8::1", ""})
    (void)no_proxy.matches(host, "443");
  return 0;
}
