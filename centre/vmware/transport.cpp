/*
 * Carries SOAP envelopes over a libcurl handle that lives as long as its Transport, and fetches a
 * server's certificate over a short-lived one. Both set up their handle through configure, which
 * routes the TLS setup to sslContext and, with verification off, the certificate decision to
 * checkLeaf. What the handshake showed lands in the Hook, where classify and seen() read it.
 * Deadlines act twice, through curl's own time-outs and through the progress callback, which also
 * notices a cancelled context. A handle serves one transfer at a time, so calls to Post on the
 * same Transport must not overlap.
 */
#include "centre/vmware/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <mutex>

#include "base/net.h"
#include "base/unicode.h"
#include "centre/vmware/peek.h"
#include "centre/vmware/soap.h"

namespace wendrel::vmware {

namespace {

void initCurl() {
  // Threads arriving together wait here until the global setup is complete, so none creates a
  // handle too early.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The handshake's own check, shared by the SOAP calls and the peek.
struct Hook {
  bool verify = true;
  std::string pin;
  SeenCertificate seen;
};

// Takes the place of chain verification when verification is off: records
// the leaf and holds it against the pin, so that a server showing another
// certificate never gets the request.
int checkLeaf(X509_STORE_CTX* store, void* arg) {
  auto* h = static_cast<Hook*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Recorded before the pin is compared, so that seen() can show the offered certificate after a
  // mismatch too.
  h->seen.fingerprint = CertFingerprint(leaf);
  h->seen.subject = CertSubject(leaf);
  // With a pin set, a fingerprint that could not be computed counts as a mismatch; without a pin
  // any leaf is accepted.
  if (!h->pin.empty() && (h->seen.fingerprint.empty() || !EqualFold(h->seen.fingerprint, h->pin))) {
    h->seen.pinMismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

CURLcode sslContext(CURL*, void* sslctx, void* arg) {
  auto* h = static_cast<Hook*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (h->verify) {
    // OpenSSL's own default paths and SSL_CERT_FILE / SSL_CERT_DIR join the
    // bundle libcurl loads, so an operator can trust a vCenter's CA there.
    SSL_CTX_set_default_verify_paths(ctx);
    return CURLE_OK;
  }
  // Curl has switched peer verification off by now; without SSL_VERIFY_PEER a client handshake
  // would go on even when checkLeaf returns 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkLeaf, h);
  return CURLE_OK;
}

struct Progress {
  const Context* ctx;
  Deadline deadline;
};

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which classify hands to ended.
// kNoDeadline is the clock's maximum, so then only the context can stop the transfer.
int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pr = static_cast<Progress*>(p);
  return pr->ctx->Cancelled() || std::chrono::steady_clock::now() >= pr->deadline ? 1 : 0;
}

// Curl delivers the body in pieces; returning a count other than the one received would abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sets the options that stay the same for the handle's life. Curl keeps the hook and errbuf
// pointers without copying, so both must remain in place as long as the handle is used.
void configure(CURL* c, Hook* hook, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, hook->verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, hook->verify ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, sslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, hook);
  // Curl leaves the progress callback uncalled unless this is 0, and cancellation would go
  // unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
}

// Sets the next transfer's time-outs from the deadline; false when none is
// left.
bool bound(CURL* c, Deadline deadline) {
  if (deadline == kNoDeadline) {
    // Zero means no limit on the whole transfer; connecting is still held to 20 seconds.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    return true;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
  // Less than a millisecond, say 0.4 ms, truncates to 0 and counts as expired; passed on to curl,
  // that 0 would mean no time limit.
  if (left <= 0) return false;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
  return true;
}

Failure ended(const Context& ctx) {
  // A context without an error of its own means that the call's deadline stopped the transfer, so
  // the same text is used as for an expired context.
  std::string why = ctx.Err() ? "context deadline exceeded" : ctx.Err().error().message();
  return Failure{why == "context deadline exceeded" ? Condition::TimedOut : Condition::None, why, ""};
}

Failure classify(CURL* c, CURLcode rc, const char* errbuf, const Progress& pr, const Hook& h) {
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // Tested before the result code, which tells only that the handshake failed and not that the pin
  // was the reason.
  if (h.seen.pinMismatch) return {Condition::PinMismatch, text, ""};
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return ended(*pr.ctx);
    case CURLE_OPERATION_TIMEDOUT:
      return {Condition::TimedOut, text, ""};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Condition::NoSuchHost, text, ""};
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      // Curl uses one code for many connection failures; the system's errno singles out a refused
      // port, and the rest stay None.
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
      return {err == ECONNREFUSED ? Condition::Refused : Condition::None, text, ""};
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return {Condition::Certificate, text, ""};
    default:
      return {Condition::None, text, ""};
  }
}

}  // namespace

// Lives on the heap behind state_, so the addresses of hook and errbuf given to curl stay fixed.
struct Transport::State {
  std::string url;
  Hook hook;
  CURL* curl = nullptr;
  std::string cookie;  // "vmware_soap_session=..." once logged in
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {
// Gets one header line per call. A new session cookie replaces the stored one, while other cookies
// leave it alone.
size_t readHeader(char* data, size_t size, size_t n, void* arg) {
  auto* st = static_cast<Transport::State*>(arg);
  std::string_view line(data, size * n);
  constexpr std::string_view name = "set-cookie:";
  if (line.size() > name.size() && HasPrefixFold(line, name))
    if (auto c = soap::SessionCookie(line.substr(name.size()))) st->cookie = std::move(*c);
  return size * n;
}
}  // namespace

Transport::Transport(std::string url, TlsCheck check) : state_(std::make_unique<State>()) {
  initCurl();
  state_->url = std::move(url);
  state_->hook.verify = check.verify;
  state_->hook.pin = std::move(check.pin);
  state_->curl = curl_easy_init();
  // A handle that could not be created is not reported here; Post returns the failure.
  if (state_->curl != nullptr) configure(state_->curl, &state_->hook, state_->errbuf);
}

Transport::~Transport() {
  // Runs before state_ is destroyed, so the buffers curl points to still exist during the cleanup.
  if (state_->curl != nullptr) curl_easy_cleanup(state_->curl);
}

const SeenCertificate& Transport::seen() const { return state_->hook.seen; }

Outcome<Transport::Reply> Transport::Post(const Context& ctx, Deadline deadline, std::string_view envelope) {
  State& s = *state_;
  if (s.curl == nullptr) return Failed(Condition::None, "cannot start an HTTP client");
  if (ctx.Cancelled()) return std::unexpected(ended(ctx));
  CURL* c = s.curl;
  if (!bound(c, deadline)) return Failed(Condition::TimedOut, "context deadline exceeded");
  Progress pr{&ctx, deadline};
  Reply reply;
  // Clears the text of an earlier failure, which classify would otherwise prefer to the new code's
  // description.
  s.errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl does not copy the body, so the envelope must stay valid until the transfer ends; the
  // explicit size is needed because a string_view need not end in a null byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &pr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, "SOAPAction: \"urn:vim25/6.5\"");
  // An empty value removes the Expect: 100-continue header that curl may add to larger posts, and
  // the wait that goes with it.
  headers = curl_slist_append(headers, "Expect:");
  std::string cookie;
  if (!s.cookie.empty()) {
    cookie = "Cookie: " + s.cookie;
    headers = curl_slist_append(headers, cookie.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call, so it must let go of the list before the list is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Only transport failures end here; an HTTP 500 is still CURLE_OK and reaches the caller with
  // its body.
  if (rc != CURLE_OK) return std::unexpected(classify(c, rc, s.errbuf, pr, s.hook));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

SeenCertificate Peek(const Context& ctx, std::string_view hostPart, Deadline deadline) {
  auto hp = SplitHostPort(PeekAddress(hostPart));
  if (!hp) return {};
  initCurl();
  CURL* c = curl_easy_init();
  if (c == nullptr) return {};
  Hook hook;
  // With no pin set either, checkLeaf accepts whatever leaf is shown and merely records it.
  hook.verify = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  configure(c, &hook, errbuf);
  Progress pr{&ctx, deadline};
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &pr);
  std::string url = "https://" + JoinHostPort(hp->host, hp->port) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A handshake and nothing more, straight to the address.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // Overrides proxy settings from the environment too.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // An expired deadline or cancelled context skips the transfer; the substitute code only has to
  // differ from CURLE_OK, as every failure gives the same empty result.
  CURLcode rc = bound(c, deadline) && !ctx.Cancelled() ? curl_easy_perform(c) : CURLE_OPERATION_TIMEDOUT;
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return {};
  return hook.seen;
}

}  // namespace wendrel::vmware
