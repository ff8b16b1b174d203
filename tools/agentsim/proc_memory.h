// The resident memory of another process, as Linux reports it in
// /proc/PID/status: what `bench --centre-pid` prints about the centre.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

namespace wendrel::agentsim {

struct ProcMemory {
  int64_t rssBytes = 0;  // VmRSS: resident now
  int64_t hwmBytes = 0;  // VmHWM: the most it was ever resident
};

// The VmRSS and VmHWM lines of a /proc/PID/status text; nullopt when
// either is missing or not a number of kB.
std::optional<ProcMemory> ParseProcStatus(std::string_view text);

// Reads /proc/PID/status; nullopt when the process is gone or the file
// cannot be read.
std::optional<ProcMemory> ReadProcMemory(pid_t pid);

// Samples a process's resident memory once a second while it lives, so that
// a run can report the largest figure it saw besides the last one, and the
// largest from windowFrom on (a run's measured window, its warm-up left out).
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid, std::chrono::steady_clock::time_point windowFrom = {});
  ~MemorySampler();
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  // Stops sampling and takes one last reading.
  void Stop();
  // The last reading (nullopt when none succeeded) and the largest
  // resident size among the readings.
  std::optional<ProcMemory> Last() const { return last_; }
  int64_t MaxRSSBytes() const { return maxRSS_; }
  int64_t WindowMaxRSSBytes() const { return windowMaxRSS_; }

 private:
  void sample();

  pid_t pid_;
  std::chrono::steady_clock::time_point windowFrom_;
  std::atomic<bool> stop_{false};
  std::optional<ProcMemory> last_;
  int64_t maxRSS_ = 0;
  int64_t windowMaxRSS_ = 0;
  std::thread thread_;
};

}  // namespace wendrel::agentsim
