// ws-probe: opens a WebSocket, sends what it is given and prints what
// comes back, one flushed line each, so scripts can watch a live console.
//   ws-probe [--origin O] [--protocol P] [--send TEXT]... [--seconds S] URL
// Prints "status N", then on 101 "protocol P", "text MESSAGE" per message
// (line breaks as \n) and "close CODE REASON" for a close frame; on any
// other status "body FIRST-LINE" and exits 2. Exits 0 when the connection
// ends or after S seconds (default 10).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/wsprobe/ws_client.h"

using namespace wendrel::testing;

namespace {

void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int usage() {
  std::fputs("usage: ws-probe [--origin O] [--protocol P] [--send TEXT]... [--seconds S] URL\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  WsDialOptions opts;
  std::vector<std::string> sends;
  double seconds = 10;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--origin" || a == "-origin") {
      if (!value(opts.origin)) return usage();
    } else if (a == "--protocol" || a == "-protocol") {
      if (!value(opts.protocol)) return usage();
    } else if (a == "--send" || a == "-send") {
      if (!value(v)) return usage();
      sends.push_back(v);
    } else if (a == "--seconds" || a == "-seconds") {
      if (!value(v)) return usage();
      seconds = std::strtod(v.c_str(), nullptr);
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (url.empty()) {
      url = a;
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();

  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  WsUpgradeReply reply;
  auto client = WsClient::Dial(url, opts, &reply);
  if (reply.status == 0) {
    std::fprintf(stderr, "ws-probe: %s\n", client ? "no reply" : client.error().message().c_str());
    return 1;
  }
  line("status " + std::to_string(reply.status));
  if (reply.status != 101 || !client) {
    std::string first = reply.body.substr(0, reply.body.find('\n'));
    line("body " + first);
    return 2;
  }
  line("protocol " + reply.protocol);
  for (const auto& s : sends) {
    if (!(*client)->Send(s)) return 0;
  }
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    WsEvent ev = (*client)->Next(left);
    switch (ev.kind) {
      case WsEvent::Kind::Text:
      case WsEvent::Kind::Binary:
        line("text " + oneLine(ev.data));
        break;
      case WsEvent::Kind::Close:
        line("close " + std::to_string(ev.code) + " " + ev.reason);
        return 0;
      case WsEvent::Kind::End:
        return 0;
    }
  }
}
