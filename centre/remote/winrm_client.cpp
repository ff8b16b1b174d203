/*
 * Runs commands on a Windows host by sending NTLM-sealed SOAP messages through one libcurl handle.
 * RunCommand drives the sequence: signIn sets up the session, then a shell is created, the command
 * started, its output polled until the state is Done, and the shell cleaned up. Each of those
 * steps goes through call, which turns faults into errors, then exchange, which seals and unseals,
 * then post, which does the HTTP. The session belongs to one TCP connection, so once the broken
 * flag is set, exchange refuses further work.
 */
#include "centre/remote/winrm_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/id.h"
#include "base/unicode.h"
#include "centre/remote/framing.h"
#include "centre/remote/ntlm.h"
#include "centre/remote/soap.h"

namespace wendrel::remote {
namespace {

using Clock = Context::Clock;

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Without brackets the colons of an IPv6 address would run into the one before the port: fe80::1
// becomes [fe80::1].
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string lowerStrerror(int err) {
  std::string s = std::strerror(err);
  return ToLower(s);
}

std::unexpected<TransportError> fail(TransportKind kind, std::string text) {
  return std::unexpected(TransportError{kind, std::move(text)});
}

// Cuts the id into groups of 8, 4, 4, 4 and the rest, which is the usual UUID form for 32 digits.
// When NewID fails, the zeros keep the text long enough for the substr calls, which throw if they
// start past the end.
std::string messageID() {
  auto id = NewID();
  std::string h = id ? *id : std::string(32, '0');
  return fmt::format("uuid:{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

// The first part of a reply body worth quoting in an error: one line, short.
std::string bodyExcerpt(std::string_view body) {
  // Trimming first keeps leading blank lines from producing an empty excerpt; trimming again at
  // the end drops a carriage return or blank left by the cuts.
  body = TrimSpace(body);
  if (auto nl = body.find('\n'); nl != std::string_view::npos) body = body.substr(0, nl);
  if (body.size() > 200) body = body.substr(0, 200);
  return std::string(TrimSpace(body));
}

struct Reply {
  long status = 0;
  std::string contentType;
  std::string negotiate;  // the token of a "WWW-Authenticate: Negotiate <token>"
  std::string body;
};

// libcurl hands over the body in pieces, hence the append. Returning a count other than the one
// offered would make it abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * n);
  return size * n;
}

// Runs once for each header line. The scheme includes its trailing space, so a bare "Negotiate"
// offer (9 characters against 10) leaves the token empty, and signIn then reports that no
// challenge came.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = ToLower(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "www-authenticate") {
      constexpr std::string_view scheme = "Negotiate ";
      if (value.size() > scheme.size() && EqualFold(value.substr(0, scheme.size()), scheme)) {
        static_cast<Reply*>(user)->negotiate = std::string(TrimSpace(value.substr(scheme.size())));
      }
    }
  }
  return size * n;
}

// A non-zero result makes libcurl abort the transfer, which is how a cancelled context stops a
// request already under way. curlError then finds the context cancelled and reports that.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Cancelled() ? 1 : 0;
}

// Appending copies the string, so temporaries may be passed to add. The handle merely borrows the
// list, which must therefore outlive the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

}  // namespace

std::expected<std::string, TransportError> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    return fail(TransportKind::NameNotResolved, "dial tcp: lookup " + host + ": no such host");
  }
  // The first IPv4 address ends the search; until one turns up, the first address of the other
  // family is held. An answer of IPv6, IPv6, IPv4 thus gives the last entry.
  std::string best;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = p->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (!inet_ntop(p->ai_family, a, buf, sizeof buf)) continue;
    if (best.empty() || p->ai_family == AF_INET) {
      best = buf;
      if (p->ai_family == AF_INET) break;
    }
  }
  freeaddrinfo(res);
  if (best.empty()) {
    return fail(TransportKind::NameNotResolved, "dial tcp: lookup " + host + ": no such host");
  }
  return best;
}

// PowerShell expects -EncodedCommand to be base64 of UTF-16LE, which also spares the script from
// quoting on its way through cmd.exe. The preference comes first so that it covers the whole
// script and keeps progress records out of stderr. A script must therefore not open with a param
// block, which PowerShell accepts only as the first statement.
std::string EncodedPowerShell(std::string_view script) {
  std::string text = "$ProgressPreference = 'SilentlyContinue';";
  text += script;
  return "powershell.exe -EncodedCommand " + EncodeStdBase64(EncodeUTF16LE(text));
}

// The state of one connection. Both flags change from false to true and not back, so a broken
// client stays broken. The session is filled at the end of a successful sign-in, and its presence
// is what marks the client as signed in.
struct Client::Impl {
  ClientConfig cfg;
  CURL* curl = nullptr;
  std::string url;
  std::string to;
  std::string address;  // what the connection dials, for error texts
  bool resolved = false;
  bool broken = false;
  int requests = 0;
  std::optional<ntlm::Session> session;

  explicit Impl(ClientConfig c) : cfg(std::move(c)) {
    to = fmt::format("http://{}:{}/wsman", bracketed(cfg.host), cfg.port);
    url = to;
    // This can yield null, and a constructor has no result to report it in, so post checks the
    // handle before using it.
    curl = curl_easy_init();
  }
  // The handle is released in the destructor's body, before the members are destroyed, so the
  // resolve list it refers to is still alive at that point.
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Runs ahead of each request but does its work once. A failed lookup leaves the flag unset, so
  // the next request tries again.
  std::expected<void, TransportError> resolve() {
    if (resolved) return {};
    if (isIPLiteral(cfg.host)) {
      address = cfg.host;
    } else {
      auto a = cfg.resolve(cfg.host);
      if (!a) return std::unexpected(a.error());
      address = *a;
      // curl dials the address we resolved; it never asks DNS itself.
      curl_slist* entry = curl_slist_append(
          nullptr, fmt::format("{}:{}:{}", cfg.host, cfg.port, bracketed(address)).c_str());
      // The handle borrows this list, so the member keeps it alive for later requests. For host
      // srv, port 5985 and address fe80::1 the entry reads srv:5985:[fe80::1].
      resolveList.reset(entry);
      curl_easy_setopt(curl, CURLOPT_RESOLVE, entry);
    }
    resolved = true;
    return {};
  }
  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> resolveList;

  // Whatever the code, the client is marked broken: it is unknown whether the server took the
  // message, and NTLM sealing depends on both sides counting the same messages.
  TransportError curlError(CURLcode rc, const Context& ctx) {
    broken = true;
    const std::string post = "Post \"" + to + "\": ";
    const std::string dial = fmt::format("dial tcp {}:{}: ", bracketed(address), cfg.port);
    auto dl = ctx.Deadline();
    // The caller's context is judged first, so that its deadline is not reported as a network
    // time-out. libcurl's timer may fire slightly early: with 3 ms left the failure still counts
    // as the deadline. The context may report no error of its own yet at that moment, so the
    // wording is supplied here.
    if (ctx.Cancelled() || (rc == CURLE_OPERATION_TIMEDOUT && dl &&
                            Clock::now() + std::chrono::milliseconds(5) >= *dl)) {
      auto err = ctx.Err();
      std::string text = err ? "context deadline exceeded" : err.error().message();
      bool deadline = text.find("deadline") != std::string::npos;
      return {deadline ? TransportKind::Timeout : TransportKind::Other, post + text};
    }
    long osErr = 0;
    // libcurl has a single code for a failed connect; the system error number separates a refusal
    // from a time-out.
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErr);
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return {TransportKind::NameNotResolved, post + "dial tcp: lookup " + cfg.host + ": no such host"};
      case CURLE_COULDNT_CONNECT:
        if (osErr == ECONNREFUSED) return {TransportKind::Refused, post + dial + "connect: connection refused"};
        if (osErr == ETIMEDOUT) return {TransportKind::Timeout, post + dial + "i/o timeout"};
        return {TransportKind::Other,
                post + dial + "connect: " + (osErr ? lowerStrerror(int(osErr)) : "failed")};
      case CURLE_OPERATION_TIMEDOUT:
        return {TransportKind::Timeout, post + "net/http: i/o timeout"};
      case CURLE_GOT_NOTHING:
        return {TransportKind::Other, post + "EOF"};
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (osErr) return {TransportKind::Other, post + "read tcp: " + lowerStrerror(int(osErr))};
        return {TransportKind::Other, post + "unexpected EOF"};
      default:
        return {TransportKind::Other, post + ToLower(curl_easy_strerror(rc))};
    }
  }

  // One POST on the client's connection. mustReuse: the request belongs to
  // an NTLM-bound connection, so a new connection is an error.
  std::expected<Reply, TransportError> post(const Context& ctx, std::string_view body,
                                            const std::vector<std::string>& headers, bool mustReuse) {
    if (!curl) return fail(TransportKind::Other, "curl: cannot create a handle");
    // A context that is already over ends here, before the request is counted, and leaves the
    // client unbroken.
    if (auto st = ctx.Err(); !st) {
      return fail(st.error().message().find("deadline") != std::string::npos ? TransportKind::Timeout
                                                                            : TransportKind::Other,
                  "Post \"" + to + "\": " + st.error().message());
    }
    if (auto r = resolve(); !r) return std::unexpected(r.error());

    auto limit = cfg.requestTimeout;
    if (auto dl = ctx.Deadline()) {
      // The cast rounds down, so 1 ms is added to keep the timer from firing ahead of the
      // deadline: 2.4 ms left becomes 3 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()) +
                  std::chrono::milliseconds(1);
      if (left < limit) limit = left;
    }
    // libcurl reads a time-out of 0 as no limit at all, so a deadline that has just passed must
    // still give 1 ms.
    if (limit.count() < 1) limit = std::chrono::milliseconds(1);

    HeaderList h;
    for (const auto& x : headers) h.add(x);
    // No "Expect: 100-continue": the body goes with the head.
    h.add("Expect:");
    Reply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // The empty string overrides proxy settings from the environment, so the connection runs
    // straight to the host that the NTLM session is made with.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The body is not copied and must stay alive until the transfer ends. Its size is given
    // separately because sealed data may contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limit.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // The progress callback runs only while this option is 0; without it a cancelled context would
    // go unnoticed until the transfer ended.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
    requests++;
    CURLcode rc = curl_easy_perform(curl);
    // The header list is freed when this call returns, but the handle lives on, so this pointer
    // and the one to the context are cleared before either outcome is returned.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    if (rc != CURLE_OK) return std::unexpected(curlError(rc, ctx));

    // Counts the connections opened for this transfer; 0 means the kept-alive one was reused. A
    // new connection carries no NTLM session, so its reply is dropped and the client given up.
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    if (mustReuse && connects > 0) {
      broken = true;
      return fail(TransportKind::Other,
                  "Post \"" + to + "\": the connection the NTLM session is bound to was closed");
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    // The text belongs to the handle and may not outlast the next transfer, so it is copied. The
    // pointer is null when the reply had no such header.
    if (ct) reply.contentType = ct;
    return reply;
  }

  // Two posts with empty bodies make up the handshake. The first may open a connection and must be
  // answered by a 401 with a challenge; the second must travel on that same connection and get a
  // 200. The session is created after that, so a sign-in that stops halfway is not mistaken for a
  // finished one.
  std::expected<void, TransportError> signIn(const Context& ctx) {
    if (session) return {};
    const std::string neg = ntlm::NegotiateMessage();
    auto r1 = post(ctx, "", {"Authorization: Negotiate " + EncodeStdBase64(neg)}, false);
    if (!r1) return std::unexpected(r1.error());
    if (r1->status != 401 || r1->negotiate.empty()) {
      broken = true;
      return fail(TransportKind::Other,
                  fmt::format("http response error: {} - the server did not answer with an NTLM "
                              "challenge",
                              r1->status));
    }
    auto chal = DecodeStdBase64(r1->negotiate);
    if (!chal) {
      broken = true;
      return fail(TransportKind::Other, "ntlm: challenge is not base64: " + chal.error().message());
    }
    auto auth = ntlm::Authenticate(ntlm::SplitUser(cfg.user, cfg.password), neg, *chal);
    if (!auth) {
      broken = true;
      const std::string& m = auth.error().message();
      return fail(m.find("invalid content type") != std::string::npos
                      ? TransportKind::InvalidContentType
                      : TransportKind::Other,
                  m);
    }
    auto r2 = post(ctx, "", {"Authorization: Negotiate " + EncodeStdBase64(auth->message)}, true);
    if (!r2) return std::unexpected(r2.error());
    if (r2->status == 401) {
      broken = true;
      return fail(TransportKind::Unauthorized, "http response error: 401 - unauthorized");
    }
    if (r2->status != 200) {
      broken = true;
      return fail(TransportKind::Other, fmt::format("http response error: {} - {}", r2->status,
                                                    bodyExcerpt(r2->body)));
    }
    session.emplace(auth->exportedSessionKey);
    return {};
  }

  // One sealed request and its unsealed reply, parsed. SOAP faults come
  // back as documents; the caller decides what they mean.
  std::expected<std::pair<long, soap::Document>, TransportError> exchange(const Context& ctx,
                                                                         std::string_view envelope) {
    if (broken) return fail(TransportKind::Other, "the connection to " + cfg.host + " is no longer usable");
    // signIn must have succeeded before this point, since the session is empty until then.
    auto sealed = session->Seal(envelope);
    std::string body = EncodeEncrypted(sealed.signature, sealed.data, envelope.size());
    auto r = post(ctx, body, {"Content-Type: " + std::string(kEncryptedContentType)}, true);
    if (!r) return std::unexpected(r.error());
    // The credentials were accepted at sign-in, so a 401 here is not reported as Unauthorized,
    // which is kept for the handshake's second answer.
    if (r->status == 401) {
      broken = true;
      return fail(TransportKind::InvalidContentType, "http response error: 401 - invalid content type");
    }
    // An unencrypted reply is not unsealed; outside a 200 its first line is quoted in the error.
    // The client is not marked broken here, so the shell can still be cleaned up.
    if (!IsEncryptedContentType(r->contentType)) {
      if (r->status == 200) {
        return fail(TransportKind::InvalidContentType, "http response error: 200 - invalid content type");
      }
      return fail(TransportKind::Other,
                  fmt::format("http response error: {} - {}", r->status, bodyExcerpt(r->body)));
    }
    auto parts = DecodeEncrypted(r->body);
    if (!parts) {
      broken = true;
      return fail(TransportKind::Other, parts.error().message());
    }
    // NTLM's sealing state runs on from one message to the next, so after a reply that cannot be
    // unsealed the later ones could not be read either.
    auto plain = session->Unseal(parts->signature, parts->sealed);
    if (!plain) {
      broken = true;
      return fail(TransportKind::Other, plain.error().message());
    }
    auto doc = soap::Document::Parse(*plain);
    if (!doc) return fail(TransportKind::Other, doc.error().message());
    return std::pair{r->status, std::move(*doc)};
  }

  // Each use makes a new message id, so build one header for each request instead of sharing it.
  soap::Header header(std::string shellID = "") { return {to, messageID(), std::move(shellID)}; }

  // exchange, with a fault or a non-200 status turned into an error.
  std::expected<soap::Document, TransportError> call(const Context& ctx, std::string_view envelope,
                                                     bool* timedOut = nullptr) {
    auto r = exchange(ctx, envelope);
    if (!r) return std::unexpected(r.error());
    auto& [status, doc] = *r;
    // The fault is looked at before the status because its text says more than the number. A
    // time-out fault counts as success just for callers that pass timedOut; they must set it to
    // false first, as it is not reset here.
    if (auto f = soap::FindFault(doc)) {
      if (timedOut && f->timedOut) {
        *timedOut = true;
        return std::move(doc);
      }
      return fail(TransportKind::Other, fmt::format("http error {}: {}", status, f->text));
    }
    if (status != 200) return fail(TransportKind::Other, fmt::format("http response error: {}", status));
    return std::move(doc);
  }
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Client::~Client() = default;

bool Client::Broken() const { return impl_->broken; }
int Client::Requests() const { return impl_->requests; }

Client::Outcome Client::RunPowerShell(const Context& ctx, std::string_view script) {
  return RunCommand(ctx, EncodedPowerShell(script));
}

Client::Outcome Client::RunCommand(const Context& ctx, std::string_view commandLine) {
  Outcome out;
  auto failWith = [&out](TransportError e) {
    out.error = std::move(e);
    return std::move(out);
  };
  // Up to the point where a shell id is known there is nothing to clean up, so failures return
  // directly. After that, each way out runs finish.
  if (auto s = impl_->signIn(ctx); !s) return failWith(s.error());

  auto created = impl_->call(ctx, soap::CreateShell(impl_->header()));
  if (!created) return failWith(created.error());
  // The selector in the reply is preferred; the ShellId element counts when no selector is
  // present.
  std::string shellID = created->First("//w:Selector[@Name='ShellId']")
                            .value_or(created->First("//rsp:ShellId").value_or(""));
  shellID = std::string(TrimSpace(shellID));
  if (shellID.empty()) return failWith({TransportKind::Other, "wsman: the reply to Create named no shell"});

  std::string commandID;
  // Reads commandID by reference, so the signal is skipped as long as no command has been named.
  // The broken flag is tested again before the delete because the signal itself may have set it.
  auto finish = [&] {
    // Best effort: the shell is the server's to reclaim when these fail.
    if (!commandID.empty() && !impl_->broken) {
      (void)impl_->call(ctx, soap::Signal(impl_->header(shellID), commandID));
    }
    if (!impl_->broken) (void)impl_->call(ctx, soap::DeleteShell(impl_->header(shellID)));
  };

  auto cmd = impl_->call(ctx, soap::Command(impl_->header(shellID), commandLine));
  if (!cmd) {
    out.error = cmd.error();
    finish();
    return out;
  }
  commandID = std::string(TrimSpace(cmd->First("//rsp:CommandId").value_or("")));
  if (commandID.empty()) {
    out.error = TransportError{TransportKind::Other, "wsman: the reply to Command named no command"};
    finish();
    return out;
  }

  // The loop has no limit of its own: it ends when the state is Done or a call fails, which
  // includes the context's deadline or cancellation.
  for (;;) {
    bool timedOut = false;
    auto rec = impl_->call(ctx, soap::Receive(impl_->header(shellID), commandID), &timedOut);
    if (!rec) {
      out.error = rec.error();
      break;
    }
    if (timedOut) continue;  // nothing to report yet: ask again
    for (const auto& [name, sink] :
         {std::pair{"stdout", &out.output.stdoutText}, std::pair{"stderr", &out.output.stderrText}}) {
      // A reply may hold several chunks for a stream. Each is base64 in its own right, so they are
      // decoded separately and appended in document order.
      for (const auto& chunk : rec->All(fmt::format("//rsp:Stream[@Name='{}']", name))) {
        auto bytes = DecodeStdBase64(TrimSpace(chunk));
        if (!bytes) {
          out.error = TransportError{TransportKind::Other, "wsman: stream is not base64"};
          break;
        }
        *sink += *bytes;
      }
    }
    // A bad chunk ends the loop over its own stream alone, so stderr is still collected after a
    // bad stdout chunk. Polling stops here, with the output so far kept.
    if (out.error) break;
    // Read after the streams, because the reply that says Done may also carry the last output.
    std::string state = rec->First("//rsp:CommandState/@State").value_or("");
    if (state == soap::kStateDone) {
      // A missing exit code counts as 0. An empty one, or one outside the range of int, makes stoi
      // throw and becomes an error next to the collected output.
      std::string code(TrimSpace(rec->First("//rsp:CommandState/rsp:ExitCode").value_or("0")));
      try {
        out.output.exitCode = std::stoi(code);
      } catch (...) {
        out.error = TransportError{TransportKind::Other, "wsman: exit code is not a number: " + code};
      }
      break;
    }
  }
  finish();
  return out;
}

}  // namespace wendrel::remote
