// Standard error of the test process captured for a test's assertions on the log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace standin {

// Standard error redirected into a file while the test runs; the text is echoed to the real
// standard error afterwards so sanitizer reports and logs are never lost.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = (std::filesystem::temp_directory_path() /
             ("test-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(next_id())))
                .string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    if (fd_ >= 0 && saved_ >= 0) ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    const std::string captured = text();
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    if (!captured.empty()) {
      [[maybe_unused]] auto n = ::write(2, captured.data(), captured.size());
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lines holding both `level` (" WARN ", " ERROR ") and `message`.
  std::vector<std::string> lines(const std::string& level, const std::string& message) const {
    std::string needle = " ";
    needle += level;
    needle += " ";
    needle += message;
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  static int next_id() {
    static int next = 0;
    return next++;
  }
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace standin
