/*
 * Turns one alarm change into a JSON post made with libcurl and into a mail message handed to
 * smtpSend. The webhook path encodes the payload, parses the URL, sets up the client's reused curl
 * handle afresh and blocks until the transfer ends. The mail path reads its settings and the relay
 * password from the store on every call, so a changed setting applies to the next notice; it then
 * builds the text and sends it through sendMail. Both paths end in a WARN line on failure and
 * return nothing, so callers cannot tell whether a notice arrived.
 */
#include "centre/watch/notify.h"

#include <curl/curl.h>

#include <mutex>

#include "base/base64.h"
#include "base/unicode.h"

namespace wendrel::watch {
namespace {

constexpr long kMaxRedirects = 10;
// An encoded word may be 75 characters; "=?utf-8?B?" and "?=" take 12, and
// 45 bytes make the 60 base64 characters that fit.
constexpr size_t kEncodedWordBytes = 45;

// The global set-up runs once per process however many clients are made, and call_once makes
// clients built at the same time on other threads wait until it is done.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claims the whole block as taken: a smaller count would make curl abort the transfer, and with no
// write callback curl would print the reply to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Ends a transfer whose context has ended.
int progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl_easy_perform stop with an error, so a cancelled post is logged
  // like any other failed one.
  return static_cast<const Context*>(clientp)->Cancelled() ? 1 : 0;
}

// A failed read gives the empty string, which the callers treat as a setting that is not set.
std::string setting(const Context& ctx, store::Store& st, std::string_view key) {
  return st.GetSetting(ctx, std::string(key)).value_or(std::string());
}

// Every bare CR or LF as CRLF; CRLF stays.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      // Skips the LF of a CRLF pair, which would otherwise add a second break: "b\rc\r\nd" becomes
      // "b\r\nc\r\nd".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// The subject without CR and LF, as encoded words when it holds anything but
// printable ASCII, folded between words.
std::string subjectHeader(std::string_view subject) {
  // The breaks go before the printable test: left in, they could start a new header line, and they
  // would force encoding on an otherwise plain subject.
  std::string plain;
  for (char c : subject) {
    if (c != '\r' && c != '\n') plain += c;
  }
  bool printable = true;
  for (unsigned char c : plain) printable = printable && c >= 0x20 && c <= 0x7E;
  if (printable) return plain;
  // Well-formed UTF-8 first, so every word decodes on its own.
  std::string text;
  // An invalid byte comes back as U+FFFD, which takes three bytes, so this text can be longer than
  // the input. The words below are therefore measured on it and not on plain.
  for (std::string_view rest = plain; !rest.empty();) {
    auto [r, width] = DecodeRune(rest);
    AppendRune(text, r);
    rest.remove_prefix(static_cast<size_t>(width));
  }
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size()) {
      const int width = DecodeRune(std::string_view(text).substr(end)).second;
      // Ends the word before a character that would pass 45 bytes: after 44 bytes, a two-byte é
      // waits for the next word. A character has at most four bytes, so every word takes at least
      // one and the outer loop moves on.
      if (end + static_cast<size_t>(width) - at > kEncodedWordBytes) break;
      end += static_cast<size_t>(width);
    }
    // The space after the CRLF marks a continuation of the same header. Mail readers drop white
    // space between two encoded words, so it does not show up in the subject.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + EncodeStdBase64(std::string_view(text).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

WebhookPayload webhookPayload(std::string_view event, const store::Alarm& alarm, Time now) {
  // Filled by position, so the order must follow the struct's fields. The first six are all
  // strings, and a swapped pair would still compile.
  return WebhookPayload{std::string(event), alarm.rule,    alarm.severity, alarm.objectName,
                        alarm.objectType,   alarm.message, now.UTC()};
}

// ---------------------------------------------------------------------------
// Webhook.

struct WebhookClient::Impl {
  // Null when curl_easy_init failed; the constructor does not report that, so notifyWebhook checks
  // it before use.
  CURL* curl = nullptr;
  Duration timeout;
};

WebhookClient::WebhookClient(Duration timeout) : impl_(std::make_unique<Impl>()) {
  curlGlobalInit();
  impl_->curl = curl_easy_init();
  impl_->timeout = timeout;
}

WebhookClient::~WebhookClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

void notifyWebhook(const Context& ctx, WebhookClient& http, std::string_view url,
                   std::string_view event, const Logger& log, const store::Alarm& alarm) {
  if (url.empty()) return;
  const std::string body = json::Encode(webhookPayload(event, alarm, Time::Now()));

  // Must stay alive until the transfer is over, because curl is handed the pointer and makes no
  // copy of the URL.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Any scheme parses here; only http and https are sent, so another one
  // fails as a post, not as a request that cannot be built.
  const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    log.Warn("alarm webhook build failed", {{"err", std::string(curl_url_strerror(uc))}});
    return;
  }
  CURL* c = http.impl_->curl;
  if (c == nullptr) {
    log.Warn("alarm webhook post failed", {{"url", url}, {"err", "no HTTP client"}});
    return;
  }
  // Clears the options of the previous post but keeps the open connections, which is what makes
  // reusing the handle worthwhile.
  curl_easy_reset(c);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Stops curl from using signals for its time-outs, which would affect the whole process and not
  // just this thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         http.impl_->timeout)
                                         .count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // curl keeps this pointer without copying, so body must outlive the transfer. Setting it also
  // makes the request a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  // curl calls the progress function only when this is switched off, so without it a cancelled
  // context would not end the post.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  // The curl handle lives on after this call, so the header list and the URL are detached before
  // they are freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
  curl_slist_free_all(headers);
  // CURLOPT_FAILONERROR is not set, so a 500 reply still gives CURLE_OK and logs nothing.
  if (rc != CURLE_OK) {
    std::string err = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    log.Warn("alarm webhook post failed", {{"url", url}, {"err", std::move(err)}});
  }
}

// ---------------------------------------------------------------------------
// E-mail.

std::pair<std::string, std::string> buildMail(std::string_view addr, std::string_view from,
                                              const std::vector<std::string>& to,
                                              std::string_view subject, std::string_view body) {
  // The last colon splits off the port, so "[::1]:25" gives "[::1]". With no colon, or only a
  // leading one as in ":25", the whole address is the host.
  const size_t colon = addr.rfind(':');
  std::string host(colon != std::string_view::npos && colon > 0 ? addr.substr(0, colon) : addr);
  std::string msg;
  msg += "From: " + std::string(from) + "\r\n";
  msg += "To: ";
  for (size_t i = 0; i < to.size(); ++i) msg += (i > 0 ? ", " : "") + to[i];
  msg += "\r\n";
  msg += "Subject: " + subjectHeader(subject) + "\r\n";
  msg += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  msg += crlf(body);
  return {std::move(host), std::move(msg)};
}

Status sendMail(std::string_view addr, std::string_view from, const std::vector<std::string>& to,
                std::string_view user, std::string_view password, std::string_view subject,
                std::string_view body, const SmtpOptions& options) {
  // The sender and the recipients go unchanged into the header lines buildMail writes, where a
  // line break would start another header. The subject needs no check here, as buildMail strips
  // it.
  if (hasLineBreak(from)) return Fail("smtp: A line must not contain CR or LF");
  for (const auto& r : to) {
    if (hasLineBreak(r)) return Fail("smtp: A line must not contain CR or LF");
  }
  auto [host, msg] = buildMail(addr, from, to, subject, body);
  std::optional<SmtpAuth> auth;
  if (!user.empty()) auth = SmtpAuth{std::string(user), std::string(password)};
  return smtpSend(addr, host, auth, from, to, msg, options);
}

// ctx reaches the store reads only; the delivery takes its bound from options.
void notifyEmail(const Context& ctx, store::Store& st, std::string_view event, const Logger& log,
                 const store::Alarm& alarm, const SmtpOptions& options) {
  const std::string addr = setting(ctx, st, kSmtpAddrSetting);
  const std::string from = setting(ctx, st, kSmtpFromSetting);
  const std::string toText = setting(ctx, st, kSmtpToSetting);
  // Only blank text counts as no recipients: " , " passes here, yields an empty list and is still
  // handed to sendMail.
  if (addr.empty() || from.empty() || TrimSpace(toText).empty()) return;
  std::vector<std::string> to;
  size_t start = 0;
  while (true) {
    const size_t comma = toText.find(',', start);
    std::string_view part = TrimSpace(std::string_view(toText).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) to.emplace_back(part);
    // Tested after the part is stored, so the text behind the last comma, or the whole text when
    // there is none, is not lost.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string user = setting(ctx, st, kSmtpUserSetting);
  std::string password;
  // A failed read, an absent secret and a secret without the key all leave the password empty; a
  // configured user is then still passed on with it.
  if (auto secret = st.GetSecret(ctx, std::string(kSmtpPasswordSecret)); secret && *secret) {
    auto it = (*secret)->data.find(std::string(kSmtpPasswordKey));
    if (it != (*secret)->data.end()) password = it->second;
  }
  const std::string ev(event);
  const std::string subject =
      "[Wendrel] alarm " + ev + ": " + alarm.rule + " on " + alarm.objectName;
  // Whole seconds in UTC, as a mail reader shows them.
  const std::string when = Time::FromUnix(Time::Now().Unix()).Format();
  const std::string body = "Alarm " + ev + "\r\n\r\nRule:     " + alarm.rule +
                           "\r\nSeverity: " + alarm.severity + "\r\nObject:   " +
                           alarm.objectName + " (" + alarm.objectType + ")\r\nDetail:   " +
                           alarm.message + "\r\nTime:     " + when + "\r\n";
  if (auto sent = sendMail(addr, from, to, user, password, subject, body, options); !sent) {
    log.Warn("alarm email failed", {{"addr", addr}, {"err", sent.error()}});
  }
}

}  // namespace wendrel::watch
