// How the alarm engine tells the outside world: a JSON POST to the webhook
// and a plain-text e-mail through the relay in the centre's settings. Both
// are best effort: tried once, a failure logged at WARN, nothing recorded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "centre/watch/smtp.h"

namespace wendrel::watch {

// The settings the notices read, and the stored password of the relay.
inline constexpr std::string_view kAlarmWebhookSetting = "alarm.webhookURL";
inline constexpr std::string_view kSmtpAddrSetting = "alarm.smtp.addr";
inline constexpr std::string_view kSmtpFromSetting = "alarm.smtp.from";
inline constexpr std::string_view kSmtpToSetting = "alarm.smtp.to";
inline constexpr std::string_view kSmtpUserSetting = "alarm.smtp.user";
inline constexpr std::string_view kSmtpPasswordSecret = "__alarmSmtpPassword";
inline constexpr std::string_view kSmtpPasswordKey = "password";

// The total time one webhook post may take.
inline constexpr Duration kWebhookTimeout = std::chrono::seconds(8);

// The webhook's body.
struct WebhookPayload {
  std::string event;  // "raised" or "cleared"
  std::string rule;
  std::string severity;
  std::string object;
  std::string objectType;
  std::string message;
  Time time;  // of sending, in UTC
};
WENDREL_JSON(WebhookPayload, F("event", &R::event), F("rule", &R::rule),
             F("severity", &R::severity), F("object", &R::object),
             F("objectType", &R::objectType), F("message", &R::message), F("time", &R::time))

WebhookPayload webhookPayload(std::string_view event, const store::Alarm& alarm, Time now);

// The HTTP client of one alarm loop: it keeps its connections between posts.
// http and https only, redirects followed (at most 10), certificates checked,
// each post bounded by the time-out. Used from one thread at a time.
class WebhookClient {
 public:
  explicit WebhookClient(Duration timeout = kWebhookTimeout);
  ~WebhookClient();
  WebhookClient(const WebhookClient&) = delete;
  WebhookClient& operator=(const WebhookClient&) = delete;

  struct Impl;

 private:
  friend void notifyWebhook(const Context&, WebhookClient&, std::string_view, std::string_view,
                            const Logger&, const store::Alarm&);
  std::unique_ptr<Impl> impl_;
};

// Posts the alarm change to url; nothing when url is empty. Any HTTP status
// counts as delivered.
void notifyWebhook(const Context& ctx, WebhookClient& http, std::string_view url,
                   std::string_view event, const Logger& log, const store::Alarm& alarm);

// Mails the alarm change when the relay, the sender and the recipients are
// set; a failure is logged as "alarm email failed".
void notifyEmail(const Context& ctx, store::Store& st, std::string_view event, const Logger& log,
                 const store::Alarm& alarm, const SmtpOptions& options = {});

// The relay's host part and the message text. CR and LF are taken out of the
// subject, which is written as encoded words when it holds anything but
// printable ASCII; every bare CR or LF of the body becomes CRLF.
std::pair<std::string, std::string> buildMail(std::string_view addr, std::string_view from,
                                              const std::vector<std::string>& to,
                                              std::string_view subject, std::string_view body);

// Builds the message and sends it; an empty user means no authentication. A
// sender or recipient holding CR or LF is refused before connecting.
Status sendMail(std::string_view addr, std::string_view from, const std::vector<std::string>& to,
                std::string_view user, std::string_view password, std::string_view subject,
                std::string_view body, const SmtpOptions& options = {});

}  // namespace wendrel::watch
