/*
 * Turns the text of a process's status file into byte counts and keeps the running maxima. The
 * sampler reads once in its constructor, then about once a second on its own thread, and once more
 * in Stop after that thread has ended. No two readings therefore overlap, and the fields they
 * update need no lock.
 */
#include "tools/agentsim/proc_memory.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace wendrel::agentsim {

namespace {

// The number of kB on the line "key:   1234 kB", or nullopt.
std::optional<int64_t> kilobytesOf(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a longer name that begins with the key is passed
    // over.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    int64_t kb = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    if (ec != std::errc() || kb < 0) return std::nullopt;
    // The rest of the line must be exactly " kB": "VmRSS:  12 kB" gives 12, but "12 MB" or a
    // trailing space gives nullopt.
    if (std::string_view(rest, line.data() + line.size() - rest) != " kB") return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcMemory> ParseProcStatus(std::string_view text) {
  auto rss = kilobytesOf(text, "VmRSS");
  auto hwm = kilobytesOf(text, "VmHWM");
  if (!rss || !hwm) return std::nullopt;
  return ProcMemory{.rssBytes = *rss * 1024, .hwmBytes = *hwm * 1024};
}

std::optional<ProcMemory> ReadProcMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return ParseProcStatus(text.str());
}

MemorySampler::MemorySampler(pid_t pid, std::chrono::steady_clock::time_point windowFrom)
    : pid_(pid), windowFrom_(windowFrom) {
  sample();
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // Sleeps a second in ten slices, so Stop waits for about a tenth of a second at most before
      // the thread sees the flag.
      for (int i = 0; i < 10 && !stop_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!stop_.load()) sample();
    }
  });
}

MemorySampler::~MemorySampler() { Stop(); }

void MemorySampler::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop.
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  sample();
}

void MemorySampler::sample() {
  auto m = ReadProcMemory(pid_);
  // A failed reading, as when the process has gone, leaves the earlier figures in place.
  if (!m) return;
  last_ = m;
  maxRSS_ = std::max(maxRSS_, m->rssBytes);
  if (std::chrono::steady_clock::now() >= windowFrom_)
    windowMaxRSS_ = std::max(windowMaxRSS_, m->rssBytes);
}

}  // namespace wendrel::agentsim
