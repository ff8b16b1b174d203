// The content server streams downloads (installers, ISO images) and the
// web UI's files: these measure its throughput from memory and from a file
// in the page cache, to a writer that takes the bytes as the server's does,
// and once end to end over loopback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "centre/http/serve_content.h"
#include "centre/http/server.h"

namespace {

using namespace wendrel;
using namespace wendrel::http;

constexpr size_t kSize = 64 << 20;
const Time kMod = Time::FromUnix(1714557600);

const std::string& content() {
  static const std::string c = [] {
    std::string s(kSize, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 24);
    return s;
  }();
  return c;
}

// The content as a file, written once for the whole run.
class ContentFile {
 public:
  ContentFile() {
    path_ = (std::filesystem::temp_directory_path() /
             ("wendrel-serve-content-bench-" + std::to_string(::getpid())))
                .string();
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f) {
      std::fwrite(content().data(), 1, content().size(), f);
      std::fclose(f);
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ContentFile() {
    if (fd_ >= 0) ::close(fd_);
    std::remove(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

ContentFile& contentFile() {
  static ContentFile f;
  return f;
}

// Takes each piece as the server's writer does: into a reply buffer that
// goes out whenever 32 KiB have gathered.
class SinkWriter final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    buf_.append(bytes);
    if (buf_.size() >= 32 * 1024) {
      written_ += buf_.size();
      benchmark::DoNotOptimize(buf_.data());
      buf_.clear();
    }
    return Ok();
  }
  bool statusWritten() const override { return status_ != 0; }
  Result<std::unique_ptr<Stream>> takeover() override { return Fail("no takeover"); }

  uint64_t written() const { return written_ + buf_.size(); }
  int status() const { return status_; }

 private:
  Headers headers_;
  std::string buf_;
  uint64_t written_ = 0;
  int status_ = 0;
};

// file: from the file, else from the bytes; ranged: one range of the
// middle 32 MiB, else the whole content.
void BM_ServeContent(benchmark::State& state, bool file, bool ranged) {
  if (file && contentFile().fd() < 0) {
    state.SkipWithError("cannot write the content file");
    return;
  }
  ContentSource src = file ? ContentSource::File(contentFile().fd())
                           : ContentSource::Bytes(content());
  Headers req;
  if (ranged) req.set("Range", "bytes=16777216-50331647");
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = Request::Make("GET", "/download/image.iso", req, 0, nullptr);
    SinkWriter w;
    ServeContent(*r, w, "image.iso", kMod, src);
    if (w.status() != (ranged ? 206 : 200)) {
      state.SkipWithError("unexpected status");
      return;
    }
    bytes += w.written();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_ServeContent, bytes_whole, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeContent, bytes_range, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeContent, file_whole, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeContent, file_range, true, true)->Unit(benchmark::kMillisecond);

// The whole file through the real server and a loopback socket, read by a
// plain client until the declared length has arrived.
void BM_ServeContentOverLoopback(benchmark::State& state) {
  if (contentFile().fd() < 0) {
    state.SkipWithError("cannot write the content file");
    return;
  }
  Server srv([](ResponseWriter& w, Request& r) {
    ServeContent(r, w, "image.iso", kMod, ContentSource::File(contentFile().fd()));
  });
  if (!srv.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(srv.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
  } else {
    const std::string get = "GET /image.iso HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string buf(256 * 1024, '\0');
    uint64_t bytes = 0;
    for (auto _ : state) {
      if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        state.SkipWithError("send failed");
        break;
      }
      // The head, then exactly kSize body bytes.
      std::string head;
      uint64_t body = 0;
      while (body < kSize) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::string_view got(buf.data(), static_cast<size_t>(n));
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(got);
          size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          body += head.size() - (end + 4);
        } else {
          body += got.size();
        }
      }
      if (body != kSize) {
        state.SkipWithError("short reply");
        break;
      }
      bytes += body;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
  }
  ::close(fd);
  srv.Close();
  serving.join();
}
BENCHMARK(BM_ServeContentOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
