// A real HTTP proxy for the end-to-end tests: Debian's tinyproxy, started by the test on a free
// loopback port with a configuration of its own. Its outgoing connections leave from 127.0.0.3
// (Bind), so the stand-in (on 127.0.0.1) can tell them from the bot's own: PeerWatch samples the
// kernel's socket table and records who reached the stand-in's ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bot_process.h"
#include "e2e/http_get.h"

namespace e2e {

using namespace std::chrono_literals;

// The address tinyproxy's outgoing connections leave from; the bot and the stand-in use 127.0.0.1.
inline constexpr const char* kProxyEgress = "127.0.0.3";
// tinyproxy starts in a few milliseconds; the margin is for a loaded machine.
inline constexpr std::chrono::milliseconds kProxyStartDeadline = 10s;

inline std::string tinyproxy_binary() {
  for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

inline bool accepts_connections(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class Tinyproxy {
 public:
  struct Config {
    std::vector<std::uint16_t> connect_ports;                       // the only ports CONNECT may reach
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  };

  // Writes the configuration into a fresh folder and starts the proxy; ok() says whether it runs.
  explicit Tinyproxy(Config config) : config_(std::move(config)), port_(free_port()) {
    char dir[] = "/tmp/e2e-tinyproxy-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::ofstream conf(dir_ + "/tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nBind " << kProxyEgress << "\nTimeout 600\n"
         << "LogFile \"" << dir_
         << "/tinyproxy.log\"\nLogLevel Connect\n"
         // Well above the REST pool's 64 connections, its 16 raced dials and the gateway.
         << "MaxClients 300\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    for (auto p : config_.connect_ports) conf << "ConnectPort " << p << "\n";
    if (config_.basic_auth)
      conf << "BasicAuth " << config_.basic_auth->first << " " << config_.basic_auth->second << "\n";
    conf.close();
    start();
  }

  ~Tinyproxy() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
  }

  // Gone at once, as a crashed or restarted proxy: every tunnel it carried drops.
  void stop() { kill_and_reap(pid_); }

  // Starts it again on the same port; true once it accepts connections.
  bool start() {
    if (pid_ > 0 || dir_.empty()) return false;
    const std::string binary = tinyproxy_binary();
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::vector<std::string> args = {binary, "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + kProxyStartDeadline;
    while (!accepts_connections(port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string log() const {
    std::ifstream in(dir_ + "/tinyproxy.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // How many CONNECT requests for `target` ("host:port") it has logged.
  int connects_to(const std::string& target) const {
    const std::string needle = "CONNECT " + target + " HTTP/1.1";
    const std::string text = log();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  Config config_;
  std::uint16_t port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Samples /proc/net/tcp every few milliseconds for connections to or from 127.0.0.1 on the given
// ports (the stand-in's) and records the other end's address. A connection closed between two
// samples still shows: the side that closed first keeps it in TIME_WAIT for a minute.
class PeerWatch {
 public:
  explicit PeerWatch(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {
    // Connections already there belong to an earlier user of the same port numbers (another
    // test's stand-in, its connections still in TIME_WAIT): not this test's.
    for_each_connection([this](const std::string& local, const std::string& remote, const std::string&) {
      before_.insert(local + " " + remote);
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PeerWatch() {
    stop_ = true;
    thread_.join();
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // The addresses seen on the far side of the stand-in's connections, sampled once more now.
  std::set<std::string> peers() {
    sample();
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  static std::optional<std::pair<std::string, std::uint16_t>> endpoint(const std::string& hex) {
    // "0100007F:1F90": the IPv4 address in the kernel's byte order, the port in host order.
    const auto colon = hex.find(':');
    if (colon != 8) return std::nullopt;
    in_addr a{};
    a.s_addr = static_cast<std::uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::make_pair(std::string(text),
                          static_cast<std::uint16_t>(std::stoul(hex.substr(9), nullptr, 16)));
  }

  // Each connection's ends and its socket's inode.
  template <class F>
  static void for_each_connection(F&& f) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") continue;  // a listener
      f(local, remote, inode);
    }
  }

  // The inodes of this process's sockets: the stand-in runs in it, so its accepted connections
  // are among them. Another process's outgoing connection may have been given the stand-in's
  // port number as its own (a listener bound with SO_REUSEADDR does not keep it from that).
  static std::set<std::string> own_sockets() {
    std::set<std::string> out;
    std::error_code listing;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", listing)) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
  }

  void sample() {
    std::set<std::string> seen;
    const auto own = own_sockets();
    for_each_connection([&](const std::string& local, const std::string& remote, const std::string& inode) {
      if (before_.count(local + " " + remote)) return;
      const auto l = endpoint(local);
      const auto r = endpoint(remote);
      if (!l || !r) return;
      // The stand-in's end of a connection to it, while open (sampled every 2 ms: a connection
      // lives longer than that).
      if (own.count(inode) == 0) return;
      for (auto p : ports_) {
        if (l->first == "127.0.0.1" && l->second == p) seen.insert(r->first);
      }
    });
    std::lock_guard lock(mu_);
    peers_.insert(seen.begin(), seen.end());
  }

  const std::vector<std::uint16_t> ports_;
  std::set<std::string> before_;  // constant after construction
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> peers_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace e2e
