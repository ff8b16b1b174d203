/*
 * Powers on a machine through its management controller's Redfish interface, using libcurl.
 * PowerOn first finds the path of the single computer system the controller lists, then reads its
 * power state, and posts a reset only when that state is not "On". Each step builds a Request with
 * the client's base address and credential and hands it to send, which uses a fresh curl handle
 * per call. Transport failures become advice through reach, while unwelcome HTTP answers are
 * reported with their status and the text that detail finds in the body.
 */
#include "centre/redfish/redfish.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace wendrel::redfish {

namespace {

// The documents read, members matched without regard to letter case; the
// rest of each document is ignored.
struct systemMember {
  std::string id;
};
WENDREL_JSON(systemMember, F("@odata.id", &R::id))

struct systemsCollection {
  std::vector<systemMember> members;
};
WENDREL_JSON(systemsCollection, F("Members", &R::members))

struct computerSystem {
  std::string powerState;
};
WENDREL_JSON(computerSystem, F("PowerState", &R::powerState))

struct extendedInfo {
  std::string message;
  std::string resolution;
};
WENDREL_JSON(extendedInfo, F("Message", &R::message), F("Resolution", &R::resolution))

struct errorObject {
  // Used by detail as a fallback when no extended entry carries a message.
  std::string message;
  std::vector<extendedInfo> extended;
};
WENDREL_JSON(errorObject, F("message", &R::message), F("@Message.ExtendedInfo", &R::extended))

struct errorBody {
  errorObject error;
};
WENDREL_JSON(errorBody, F("error", &R::error))

void initCurl() {
  // Global initialisation is not thread-safe in every libcurl build, so concurrent first requests
  // wait here for a single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one send call, handed to the curl callbacks as their user pointer. The handle and
// context are borrowed, so both must stay alive until curl_easy_perform returns.
struct transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  Reply reply;
  bool cut = false;  // the body reached its limit and the rest was refused
};

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  std::string_view line(data, size * n);
  // Each status line (an interim 1xx one included) replaces the last, so the
  // final reply's is kept.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // "HTTP/1.1 401 Unauthorized" is kept as "401 Unauthorized", with the line ending trimmed. A
    // status line without a space leaves the status empty.
    t->reply.status = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
  }
  // Any count other than the full size would make curl abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  long code = 0;
  // The status line comes before the body, so the code is already known here and can choose the
  // limit.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  const size_t limit = code < 300 ? kBodyLimit : kErrorBodyLimit;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held,
  // room is 2, so a chunk of 5 adds 2 bytes and ends the transfer.
  const size_t room = limit - std::min(limit, t->reply.body.size());
  const size_t got = size * n;
  if (got > room) {
    // Stop reading: what arrived up to the limit is all the caller sees.
    t->reply.body.append(data, room);
    t->cut = true;
    // Here got is above zero, so returning 0 is a short write and curl stops with
    // CURLE_WRITE_ERROR. The cut flag lets send tell this deliberate stop from a real failure.
    return 0;
  }
  t->reply.body.append(data, got);
  return got;
}

// Curl calls this regularly even while no data moves, so a cancelled context also ends a stalled
// request. A nonzero return surfaces in send as CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(arg)->ctx->Cancelled() ? 1 : 0;
}

// The kind selects the advice in reach, so certificate trouble is kept apart from other TLS
// failures, which fall to Other.
TransportError::Kind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::Certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Timeout;
    default:
      return TransportError::Other;
  }
}

using curlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using curlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using curlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The scheme, host and port of url (the scheme's own port when none is
// written); nothing when it does not parse.
std::optional<std::array<std::string, 3>> origin(const std::string& url) {
  curlURL u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::array<std::string, 3> out;
  const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (size_t i = 0; i < 3; i++) {
    char* v = nullptr;
    if (curl_url_get(u.get(), parts[i], &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    out[i] = ToLower(v);
    curl_free(v);
  }
  return out;
}

std::string withoutTrailingSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

Result<Client> Client::New(std::string_view address, std::string user, std::string password,
                           bool insecureTls) {
  std::string base(TrimSpace(address));
  if (base.empty()) return Fail("no management controller address");
  if (base.find("://") == std::string::npos) base = "https://" + base;
  Client c;
  c.base_ = withoutTrailingSlash(std::move(base));
  c.user_ = std::move(user);
  c.password_ = std::move(password);
  c.insecure_ = insecureTls;
  return c;
}

Request Client::request(std::string_view method, std::string_view path,
                        std::optional<std::string> body) const {
  Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.push_back("Authorization: Basic " + EncodeStdBase64(user_ + ":" + password_));
  req.headers.push_back("Accept: application/json");
  if (body) req.headers.push_back("Content-Type: application/json");
  // The body goes at once: controllers need not answer "100 Continue".
  req.headers.push_back("Expect:");
  req.body = std::move(body);
  return req;
}

// Yields a Reply for any HTTP status, errors and redirects included; a TransportError means no
// usable answer was obtained. Callers judge the code themselves.
std::expected<Reply, TransportError> Client::send(const Context& ctx, const Request& req) const {
  initCurl();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(requestLimit);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // The tighter bound wins: with 3 seconds left before the deadline and a longer requestLimit,
    // curl is given 3000 ms.
    limit = std::min(limit, left);
  }
  // A timeout of 0 means no timeout to libcurl, so a spent limit must return here. The cast
  // truncates, so 0.4 ms left counts as 0 even though the context may not report an error yet;
  // that case is named as a passed deadline below.
  if (ctx.Cancelled() || limit.count() <= 0) {
    auto err = ctx.Err();
    std::string why = err ? "context deadline exceeded" : err.error().message();
    return std::unexpected(TransportError{
        why == "context deadline exceeded" ? TransportError::Timeout : TransportError::Other, why});
  }
  curlHandle c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return std::unexpected(TransportError{TransportError::Other, "cannot start an HTTP client"});
  transfer t;
  t.curl = c.get();
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = c.get();
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  // The asterisk matches every host, so proxies set in the environment are bypassed as well.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // A redirect comes back as an ordinary 3xx reply, so the Authorization header is not carried to
  // another address. Both get and PowerOn treat it as a failure.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecure_ ? 0L : 1L);
  // The value 2 requires the certificate to match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecure_ ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  // Curl skips the progress callback unless this is turned off, and cancellation during a transfer
  // depends on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curlList headers(nullptr, curl_slist_free_all);
  for (const auto& line : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return std::unexpected(TransportError{TransportError::Other, "out of memory"});
    // Append returns the head of the list, usually the pointer already owned. Ownership is given
    // up first, since reset would otherwise free the list it is about to hold. On a null result
    // the old list is still owned and gets freed.
    headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl does not copy these bytes, so req must outlive the transfer. The explicit size means
    // the body is not measured by a terminating null.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (req.method != "GET" && req.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  CURLcode rc = curl_easy_perform(h);
  // A body stopped at its limit still counts as an answer, so the reply goes on with its status
  // and the truncated text.
  if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      auto err = ctx.Err();
      std::string why = err ? "operation aborted" : err.error().message();
      return std::unexpected(TransportError{
          why == "context deadline exceeded" ? TransportError::Timeout : TransportError::Other, why});
    }
    // The error buffer usually says more than the generic text for the code, but curl may leave it
    // empty.
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(TransportError{kindOf(rc), std::move(text)});
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.reply.code = static_cast<int>(code);
  return std::move(t.reply);
}

Error reach(const TransportError& err) {
  switch (err.kind) {
    case TransportError::Certificate:
      return Error("the controller's certificate could not be verified: " + err.text +
                   ". Management controllers almost always ship a self-signed certificate — either "
                   "install one Wendrel trusts, or set insecureTls on this host's BMC settings to "
                   "accept it deliberately");
    case TransportError::Timeout:
      return Error("the controller did not answer: " + err.text +
                   ". It is on a management network, so check the centre can reach that network — "
                   "this call is made by the centre, not by any host");
    case TransportError::Other:
      break;
  }
  return Error("could not reach the controller: " + err.text);
}

// Turns a Redfish error document into a suffix for a message. An extended entry with message
// "Denied." and resolution "Log in." gives ": Denied. Log in.". A body that does not decode or
// holds no message gives an empty string, so callers can append the result unconditionally.
std::string detail(std::string_view body) {
  errorBody doc;
  if (!json::Decode(body.substr(0, kErrorBodyLimit), doc)) return "";
  std::vector<std::string> parts;
  for (const auto& e : doc.error.extended) {
    if (e.message.empty()) continue;
    parts.emplace_back(TrimSpace(e.message + " " + e.resolution));
  }
  if (parts.empty() && !doc.error.message.empty()) parts.push_back(doc.error.message);
  if (parts.empty()) return "";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  if (out.size() > 300) {
    // The byte at n is the first one dropped. If a two-byte character fills bytes 299 and 300,
    // byte 300 is a continuation byte, so n falls to 299 and the whole character goes.
    size_t n = 300;
    // Never inside a character.
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out = out.substr(0, n) + "…";
  }
  return ": " + out;
}

// Tells whether base followed by path still leads to the controller's own scheme, host and port.
// The path must start with exactly one slash, which rules out full URLs and the "//host" form.
// Spaces, control bytes and backslashes are refused before parsing, as URL parsers may disagree on
// them.
bool pathOnController(std::string_view base, std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  for (unsigned char ch : path) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ' || ch == '\\') return false;
  }
  auto want = origin(std::string(base));
  auto got = origin(std::string(base) + std::string(path));
  // An address that does not parse counts as a mismatch, so both results are tested before they
  // are compared.
  return want && got && *want == *got;
}

Result<std::string> Client::get(const Context& ctx, const std::string& path) const {
  auto reply = send(ctx, request("GET", path));
  if (!reply) return Fail(reach(reply.error()));
  // Tested ahead of the general failure so that a rejected login gets advice about the account.
  if (reply->code == 401 || reply->code == 403) {
    return Fail("the controller rejected the credential (" + reply->status +
                "). Check the username and password stored for it, and that the account has the "
                "privilege to read and control power");
  }
  if (reply->code < 300) return std::move(reply->body);
  return Fail("the controller answered " + reply->status + " for " + path + detail(reply->body));
}

// Succeeds only when the collection has exactly one member, since PowerOn has no other way to tell
// which machine is meant.
Result<std::string> Client::systemPath(const Context& ctx) const {
  WASSIGN(auto body, get(ctx, "/redfish/v1/Systems"));
  systemsCollection systems;
  WTRY(json::Decode(body, systems));
  if (systems.members.empty()) {
    return Fail(
        "the controller lists no computer systems, so there is nothing to power on. This is usually "
        "a chassis or enclosure manager rather than a server's own controller");
  }
  if (systems.members.size() > 1) {
    return Fail("the controller lists " + std::to_string(systems.members.size()) +
                " computer systems, so it manages more than one machine and Wendrel will not guess "
                "which is this host. Point the address at the server's own controller rather than at "
                "a chassis or enclosure manager");
  }
  const std::string& named = systems.members[0].id;
  // "/redfish/v1/Systems/1/" loses its last slash so that PowerOn can append "/Actions/..." to it.
  // An empty id stays empty and fails the check below.
  std::string path = withoutTrailingSlash(named);
  // The credential goes with every request: a path that would reach
  // another host or port must not be followed.
  if (!pathOnController(base_, path)) {
    return Fail("the controller named its computer system " + GoQuote(named) +
                ", which is not a path on this controller, so nothing was sent there");
  }
  return path;
}

Result<std::string> Client::powerState(const Context& ctx, const std::string& path) const {
  WASSIGN(auto body, get(ctx, path));
  computerSystem sys;
  WTRY(json::Decode(body, sys));
  return sys.powerState;
}

// Each step needs the result of the one before, and the first failure ends the call. The text
// returned on success tells whether a reset was sent.
Result<std::string> Client::PowerOn(const Context& ctx) const {
  WASSIGN(auto path, systemPath(ctx));
  WASSIGN(auto state, powerState(ctx, path));
  // Any other state, an empty one included, goes on to the reset request.
  if (EqualFold(state, "On")) return std::string("it was already on");
  auto reply = send(ctx, request("POST", path + "/Actions/ComputerSystem.Reset", R"({"ResetType":"On"})"));
  if (!reply) return Fail(reach(reply.error()));
  // A code below 300 means the controller took the request; the power state is not read again to
  // confirm it.
  if (reply->code < 300) return std::string("powering on");
  return Fail("the controller refused the power-on: " + reply->status + detail(reply->body));
}

}  // namespace wendrel::redfish
