// Log lines as the process would print them, kept for tests to inspect.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace wendrel::testing {

class LogCapture {
 public:
  // A logger writing into this capture from min up; the capture must
  // outlive it.
  Logger logger(LogLevel min = LogLevel::Info) {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        min);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines holding needle.
  std::vector<std::string> matching(std::string_view needle) const {
    return matching({needle});
  }
  // The lines holding every one of parts.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> found;
    for (auto& l : lines()) {
      bool every = true;
      for (std::string_view p : parts) every = every && l.find(p) != std::string::npos;
      if (every) found.push_back(std::move(l));
    }
    return found;
  }
  size_t count(std::initializer_list<std::string_view> parts) const {
    return matching(parts).size();
  }
  // The first line holding needle, or "".
  std::string find(std::string_view needle) const {
    auto found = matching(needle);
    return found.empty() ? std::string() : found.front();
  }
  // Every line, one after the other.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }
  // The msg text of every line, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto at = l.find(" msg=");
      if (at == std::string::npos) continue;
      at += 5;
      if (l[at] == '"') {
        out.push_back(l.substr(at + 1, l.find('"', at + 1) - at - 1));
      } else {
        out.push_back(l.substr(at, l.find(' ', at) - at));
      }
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace wendrel::testing
