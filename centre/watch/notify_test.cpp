/*
 * Checks the notices at three levels: the exact text buildMail produces, mail delivered through
 * real relays, and webhook posts to a receiver inside the test. The relays' addresses, user,
 * password and CA file come from environment variables, and the delivery tests read the result
 * from the relays' spool and authentication logs. As notifyEmail and notifyWebhook return nothing,
 * these tests judge them by what arrived and by the captured log, where an empty log stands for
 * success or for nothing to do. sendMail returns a status, so its refusals and its time-out are
 * checked directly.
 */
#include "centre/watch/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/unicode.h"
#include "centre/store/memory_store.h"
#include "centre/watch/notify_testing.h"
#include "testing/log_capture.h"
#include "testing/webhook_receiver.h"

namespace wendrel::watch {
namespace {

using namespace wendrel::watch::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendrel::testing::LogCapture;
using ::wendrel::testing::WebhookReceiver;

// Fixes the severity and the object type and leaves raisedAt at its default; a test that cares
// about the time sets it itself.
store::Alarm HostAlarm(std::string rule, std::string object, std::string message) {
  store::Alarm a;
  a.rule = std::move(rule);
  a.severity = "warn";
  a.objectType = "host";
  a.objectName = std::move(object);
  a.message = std::move(message);
  return a;
}

// ---------------------------------------------------------------------------
// Message text.

TEST(AlarmMail, BuildMailBytes) {
  // Every break here is already CRLF, so buildMail must leave the body unchanged and it can be
  // appended as is to the expected headers.
  const std::string body =
      "Alarm cleared\r\n\r\nRule:     HostOffline\r\nSeverity: warn\r\nObject:   h1 (host)\r\n"
      "Detail:   h1 has stopped reporting to the centre\r\nTime:     2027-01-15T08:00:00Z\r\n";
  auto [host, msg] = buildMail("relay.example.test:587", "centre@example.test",
                               {"ops@example.test", "oncall@example.test"},
                               "[Wendrel] alarm cleared: HostOffline on h1", body);
  EXPECT_EQ(host, "relay.example.test");
  EXPECT_EQ(msg,
            "From: centre@example.test\r\n"
            "To: ops@example.test, oncall@example.test\r\n"
            "Subject: [Wendrel] alarm cleared: HostOffline on h1\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n" +
                body);

  struct Host {
    const char* addr;
    const char* host;
  } hosts[] = {{"127.0.0.1:25", "127.0.0.1"}, {"[::1]:25", "[::1]"}, {":25", ":25"},
               {"mail", "mail"},              {"a:b:25", "a:b"},     {"", ""}};
  // Covers each way of finding the host: a colon past the first character cuts off what follows
  // the last one, so "a:b:25" gives "a:b", while ":25", "mail" and the empty address come back
  // whole.
  for (const auto& h : hosts) EXPECT_EQ(buildMail(h.addr, "", {}, "", "").first, h.host) << h.addr;
}

// The subject header's value, unfolded, with its encoded words decoded.
std::string DecodedSubject(const std::string& msg) {
  // The 11 skips the CRLF and "Subject: " (2 + 9), so the value starts right after the space. Both
  // markers must be in the message, which holds for what buildMail writes.
  const size_t at = msg.find("\r\nSubject: ") + 11;
  const size_t end = msg.find("\r\nMIME-Version:");
  std::string value = msg.substr(at, end - at), out;
  size_t i = 0;
  // Only the contents of encoded words are collected, and the folds between them are dropped as a
  // mail reader would do. A subject sent as plain text therefore decodes to an empty string. The
  // opening marker is 10 characters long, and base64 has no question mark, so the next "?=" ends
  // the word.
  while ((i = value.find("=?utf-8?B?", i)) != std::string::npos) {
    const size_t stop = value.find("?=", i + 10);
    auto word = DecodeStdBase64(value.substr(i + 10, stop - i - 10));
    EXPECT_TRUE(word.has_value());
    if (word) out += *word;
    i = stop + 2;
  }
  return out;
}

TEST(AlarmMail, SubjectsCannotAddHeaders) {
  // A name holding CR and LF stays inside the one Subject line.
  auto [_, msg] = buildMail("r:25", "centre@example.test", {"ops@example.test"},
                            "[Wendrel] alarm raised: HostOffline on h1\r\nBcc: x@example.test", "b");
  // Only the CR and LF are removed, so "h1" and "Bcc:" run together and the rest stays readable
  // inside the subject. The text is all printable, so it is not encoded.
  EXPECT_THAT(msg, HasSubstr("\r\nSubject: [Wendrel] alarm raised: HostOffline on h1Bcc: "
                             "x@example.test\r\nMIME-Version: 1.0\r\n"));
  EXPECT_THAT(msg, Not(HasSubstr("\r\nBcc:")));

  // In "\xff" "1" the literal is split because the hex escape would otherwise take the 1 as
  // another digit. The long subject starts with 80 ASCII bytes: the first word takes 45 of them,
  // and the second takes the other 35 and five two-byte é, 45 again.
  struct Case {
    const char* what;
    std::string subject;
    std::string decoded;
  } cases[] = {
      {"non-ASCII", "[Wendrel] alarm raised: HostOffline on hé-1",
       "[Wendrel] alarm raised: HostOffline on hé-1"},
      {"a tab is not printable", "a\tb", "a\tb"},
      {"invalid UTF-8 becomes U+FFFD", "on h\xff" "1", "on h\xEF\xBF\xBD" "1"},
      {"long, split between whole characters",
       "[Wendrel] alarm raised: VMUnenforced on " + std::string(40, 'x') + "ééééééééééééééé€€€€€€",
       "[Wendrel] alarm raised: VMUnenforced on " + std::string(40, 'x') + "ééééééééééééééé€€€€€€"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [host, m] = buildMail("r:25", "f", {"t"}, c.subject, "b");
    EXPECT_EQ(DecodedSubject(m), c.decoded);
    // Every word within 75 characters, each line of the fold holding one.
    const size_t at = m.find("Subject: ") + 9;
    const std::string value = m.substr(at, m.find("\r\nMIME-Version:") - at);
    size_t start = 0;
    while (true) {
      const size_t end = value.find("\r\n ", start);
      const std::string word = value.substr(start, end == std::string::npos ? end : end - start);
      // A full word comes to 72 characters, 60 of base64 and 12 of framing, so it stays under the
      // limit.
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?=")) << word;
      // Each word decodes to whole characters.
      auto bytes = DecodeStdBase64(word.substr(10, word.size() - 12));
      ASSERT_TRUE(bytes.has_value());
      // Checked word by word, because a character cut in two would still come out right in the
      // joined text compared above.
      EXPECT_TRUE(ValidUTF8(*bytes)) << word;
      if (end == std::string::npos) break;
      // Skips the CRLF and the space of the fold, three characters, to the start of the next word.
      start = end + 3;
    }
  }
}

TEST(AlarmMail, BareLineBreaksInTheBodyBecomeCRLF) {
  // Covers a bare LF, a bare CR and a complete CRLF in one body. The line holding a single dot has
  // to leave buildMail as it is.
  auto [_, msg] = buildMail("r:25", "f", {"t"}, "s", "a\n.\nb\rc\r\nd");
  EXPECT_TRUE(msg.ends_with("\r\n\r\na\r\n.\r\nb\r\nc\r\nd")) << msg;
}

// ---------------------------------------------------------------------------
// Delivery through the relays scripts/test starts.

// The store a notice reads its settings from.
struct MailSettings {
  // Lives inside the struct, so the settings last as long as the test's variable and no test sees
  // those of another.
  store::Memory st;
  MailSettings(const std::string& addr, const std::string& to, const std::string& user = "",
               const std::string& password = "") {
    const Context ctx;
    EXPECT_TRUE(st.PutSetting(ctx, std::string(kSmtpAddrSetting), addr));
    EXPECT_TRUE(st.PutSetting(ctx, std::string(kSmtpFromSetting), "centre@example.test"));
    EXPECT_TRUE(st.PutSetting(ctx, std::string(kSmtpToSetting), to));
    // Without a user neither the user setting nor the password is stored, which makes notifyEmail
    // send without authentication.
    if (!user.empty()) {
      EXPECT_TRUE(st.PutSetting(ctx, std::string(kSmtpUserSetting), user));
      EXPECT_TRUE(st.PutSecret(ctx, types::Secret{.name = std::string(kSmtpPasswordSecret),
                                                    .type = "smtp",
                                                    .data = {{"password", password}}}));
    }
  }
};

// Names the CA file that the TLS relay's certificate is checked against. The failure test leaves
// it out on purpose and expects the handshake to be refused.
SmtpOptions TrustTestCA() { return SmtpOptions{.caFile = Env("WENDREL_TEST_SMTP_CA")}; }

TEST(AlarmMail, DeliversThroughThePlainRelay) {
  WENDREL_SMTP_RELAY(relay, "WENDREL_TEST_SMTP");
  // The spool is searched by recipient, so the address has to be this test's own for the count of
  // one message to mean anything.
  const std::string to = UniqueRecipient("plain");
  // The blanks and the spare commas must vanish: " x , ," has to give the single recipient x.
  MailSettings s(relay, " " + to + " , ,");
  LogCapture log;
  // The detail holds a line with a single dot, which SMTP reads as the end of the message when it
  // goes out unescaped. Finding "line three" in the spool shows that the text was not cut there.
  notifyEmail(Context(), s.st, "raised", log.logger(),
              HostAlarm("HostMemoryPressure", "h1", "h1 line one\n.\nline three"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  auto got = Spooled("X-Envelope-To: " + to + "\r\n");
  ASSERT_EQ(got.size(), 1u);
  const std::string& m = got[0];
  EXPECT_THAT(m, HasSubstr("X-Envelope-From: centre@example.test\r\n"));
  EXPECT_THAT(m, HasSubstr("\r\nFrom: centre@example.test\r\nTo: " + to + "\r\n"));
  EXPECT_THAT(m, HasSubstr("\r\nSubject: [Wendrel] alarm raised: HostMemoryPressure on h1\r\n"));
  EXPECT_THAT(m, HasSubstr("\r\n\r\nAlarm raised\r\n\r\nRule:     HostMemoryPressure\r\n"
                           "Severity: warn\r\nObject:   h1 (host)\r\n"
                           "Detail:   h1 line one\r\n.\r\nline three\r\nTime:     "));
  // The label "Time:" and its five blanks are 10 characters, so the value starts right behind them
  // and runs to the next CRLF.
  const size_t at = m.find("Time:     ") + 10;
  auto when = Time::Parse(m.substr(at, m.find("\r\n", at) - at));
  ASSERT_TRUE(when.has_value()) << m.substr(at);
  EXPECT_EQ(when->Nanosecond(), 0);
  EXPECT_LE(Time::Now().Sub(*when), std::chrono::minutes(1));
  // A time in whole seconds such as 2027-01-15T08:00:00Z has 20 characters, so the 21st must be
  // the CR. Fractions or a numeric offset would shift it.
  EXPECT_TRUE(m.substr(at, 21).ends_with("Z\r")) << m.substr(at, 21);
}

TEST(AlarmMail, AuthenticatesOverStartTLS) {
  WENDREL_SMTP_RELAY(relay, "WENDREL_TEST_SMTP_TLS");
  const std::string a = UniqueRecipient("tls-a"), b = UniqueRecipient("tls-b");
  MailSettings s(relay, a + "," + b, Env("WENDREL_TEST_SMTP_USER"),
                 Env("WENDREL_TEST_SMTP_PASSWORD"));
  LogCapture log;
  notifyEmail(Context(), s.st, "cleared", log.logger(), HostAlarm("HostOffline", "h1", "gone"),
              TrustTestCA());
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  // Both recipients must stand in the envelope of one message, in the order of the setting. Two
  // separate mails would not match.
  auto got = Spooled("X-Envelope-To: " + a + "\r\nX-Envelope-To: " + b + "\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("\r\nTo: " + a + ", " + b + "\r\n"));
  EXPECT_THAT(AuthLog("tls"), ::testing::Contains("PLAIN " + Env("WENDREL_TEST_SMTP_USER") + " ok"));
}

TEST(AlarmMail, Failures) {
  WENDREL_SMTP_RELAY(plain, "WENDREL_TEST_SMTP");
  WENDREL_SMTP_RELAY(tls, "WENDREL_TEST_SMTP_TLS");
  WENDREL_SMTP_RELAY(remote, "WENDREL_TEST_SMTP_REMOTE");
  const std::string user = Env("WENDREL_TEST_SMTP_USER"), pass = Env("WENDREL_TEST_SMTP_PASSWORD");
  // The log may already hold entries from other tests, so its length is taken first and compared
  // at the end.
  const size_t remoteAuthBefore = AuthLog("remote").size();
  // The cases differ in relay, recipients, login and trusted CA, and each names the part of the
  // error that shows where the attempt stopped. With only commas the recipient list is empty and
  // the relay's own 503 is what gets logged.
  struct Case {
    const char* what;
    std::string addr, to, user, password;
    SmtpOptions options;
    std::string err;  // part of the logged error
  } cases[] = {
      {"a user and a relay offering no AUTH", plain, UniqueRecipient("noauth"), user, pass, {},
       "doesn't support AUTH"},
      {"PLAIN never in clear to a relay that is not local", remote, UniqueRecipient("remote"), user,
       pass, {}, "unencrypted connection"},
      {"a refused recipient", tls, "refused@example.test", user, pass, TrustTestCA(), "550"},
      {"recipients that are only commas", plain, " , ", "", "", {}, "503"},
      {"a relay certificate from an unknown authority", tls, UniqueRecipient("untrusted"), user,
       pass, {}, "tls handshake"},
      {"the wrong password", tls, UniqueRecipient("badpass"), user, "wrong", TrustTestCA(), "535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MailSettings s(c.addr, c.to, c.user, c.password);
    LogCapture log;
    notifyEmail(Context(), s.st, "raised", log.logger(), HostAlarm("HostOffline", "h1", "m"),
                c.options);
    // Exactly one line per case: a failed mail is not tried again and is not logged at two levels.
    auto lines = log.matching({"level=WARN", "msg=\"alarm email failed\"", "addr=" + c.addr});
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_THAT(lines[0], HasSubstr(c.err));
    // The case with only commas has no address to look for in the spool, so it is left out of this
    // check.
    if (c.to.find('@') != std::string::npos) {
      EXPECT_TRUE(Spooled(c.to).empty());
    }
  }
  // The relay that is not local saw no credentials at all.
  EXPECT_EQ(AuthLog("remote").size(), remoteAuthBefore);
}

TEST(AlarmMail, IncompleteSettingsSendNothing) {
  // No relay is needed: a notice that is sent would fail and log.
  struct Case {
    const char* addr;
    const char* from;
    const char* to;
  } cases[] = {{"", "f@example.test", "t@example.test"},
               {"127.0.0.1:1", "", "t@example.test"},
               {"127.0.0.1:1", "f@example.test", "  "}};
  // Each case lacks one of the three required settings. The last has blanks for recipients, so it
  // also covers the trimming before the empty test.
  for (const auto& c : cases) {
    store::Memory st;
    const Context ctx;
    ASSERT_TRUE(st.PutSetting(ctx, std::string(kSmtpAddrSetting), c.addr));
    ASSERT_TRUE(st.PutSetting(ctx, std::string(kSmtpFromSetting), c.from));
    ASSERT_TRUE(st.PutSetting(ctx, std::string(kSmtpToSetting), c.to));
    LogCapture log;
    notifyEmail(ctx, st, "raised", log.logger(), HostAlarm("HostOffline", "h1", "m"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << c.addr << "|" << c.from << "|" << c.to;
  }
}

TEST(AlarmMail, RefusesLineBreaksInAddressesBeforeConnecting) {
  SilentListener silent;  // connecting at all would cost the whole bound
  const SmtpOptions quick{.timeout = std::chrono::seconds(5)};
  auto r = sendMail(silent.addr(), "a@example.test\r\nRCPT TO:<x@example.test>", {"b@example.test"},
                    "", "", "s", "b", quick);
  ASSERT_FALSE(r.has_value());
  // The wording is what tells a refusal from a time-out, whose error speaks of no reply from the
  // relay.
  EXPECT_THAT(r.error().message(), HasSubstr("CR or LF"));
  // A single LF at the end of a recipient is enough to be refused, and it is checked separately
  // from the sender.
  r = sendMail(silent.addr(), "a@example.test", {"b@example.test\n"}, "", "", "s", "b", quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("CR or LF"));
}

TEST(AlarmMail, BoundedWhenTheRelayNeverAnswers) {
  SilentListener silent;
  auto r = sendMail(silent.addr(), "a@example.test", {"b@example.test"}, "", "", "s", "b",
                    SmtpOptions{.timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(r.has_value());
  // The whole message is compared, so the address and the bound written as "1s" are fixed too.
  EXPECT_EQ(r.error().message(), "smtp: no reply from " + silent.addr() + " within 1s");
}

// ---------------------------------------------------------------------------
// Webhook.

TEST(AlarmWebhook, PostsTheAlarmWithTheTimeOfSending) {
  WebhookReceiver hook;
  WebhookClient http;
  LogCapture log;
  store::Alarm a = HostAlarm("HostOffline", "h<1>", "h1 has stopped reporting to the centre");
  // A time far in the past, so a payload carrying raisedAt instead of the time of sending would
  // miss the range checked below.
  a.raisedAt = Time::FromUnix(1000);
  const Time before = Time::Now();
  notifyWebhook(Context(), http, hook.url(), "cleared", log.logger(), a);
  const Time after = Time::Now();
  ASSERT_EQ(hook.requests().size(), 1u);
  const auto req = hook.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/hook");
  EXPECT_EQ(req.contentType, "application/json");
  const std::string head =
      R"({"event":"cleared","rule":"HostOffline","severity":"warn","object":"h\u003c1\u003e",)"
      R"("objectType":"host","message":"h1 has stopped reporting to the centre","time":")";
  // Must hold before the time is cut out, since the cut goes by the length of this head. The 2
  // taken off there is the closing quote and brace.
  ASSERT_EQ(req.body.substr(0, head.size()), head);
  ASSERT_TRUE(req.body.ends_with("\"}"));
  const std::string time = req.body.substr(head.size(), req.body.size() - head.size() - 2);
  EXPECT_TRUE(time.ends_with("Z")) << time;
  auto t = Time::Parse(time);
  ASSERT_TRUE(t.has_value());
  // Lets the time read back from the JSON lie up to one microsecond before the clock reading taken
  // ahead of the post.
  EXPECT_GE(*t, before.Add(-std::chrono::microseconds(1)));
  EXPECT_LE(*t, after);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});

  // The client keeps working for the next post.
  notifyWebhook(Context(), http, hook.url(), "raised", log.logger(), a);
  EXPECT_EQ(hook.requests().size(), 2u);
}

TEST(AlarmWebhook, Failures) {
  WebhookReceiver failing(WebhookReceiver::Mode::Fail500);
  WebhookReceiver stalled(WebhookReceiver::Mode::Stall);
  struct Case {
    const char* what;
    std::string url;
    std::string logged;  // the WARN message; empty: nothing logged
    std::string part;    // part of that line
  } cases[] = {
      {"a 500 reply counts as delivered", failing.url(), "", ""},
      {"no URL sends nothing", "", "", ""},
      {"a URL that does not parse", "http://[::1", "alarm webhook build failed", "err="},
      {"a scheme other than http and https", "ftp://127.0.0.1:1/x", "alarm webhook post failed",
       "url=ftp://127.0.0.1:1/x"},
      {"nobody listening", "http://127.0.0.1:1/x", "alarm webhook post failed", "err="},
      {"a receiver that never answers", stalled.url(), "alarm webhook post failed", "err="},
  };
  // One client serves all the cases, so a failed post must not spoil the handle for the next one.
  // The one-second bound keeps the stalled receiver from holding the test for the default 8 s.
  WebhookClient http(std::chrono::seconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    notifyWebhook(Context(), http, c.url, "raised", log.logger(), HostAlarm("R", "h1", "m"));
    if (c.logged.empty()) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
      continue;
    }
    auto lines = log.matching({"level=WARN", "msg=\"" + c.logged + "\"", c.part});
    EXPECT_EQ(lines.size(), 1u) << log.all();
  }
  // One request each: neither a 500 reply nor a time-out leads to a second try.
  EXPECT_EQ(failing.requests().size(), 1u);
  EXPECT_EQ(stalled.requests().size(), 1u);
}

}  // namespace
}  // namespace wendrel::watch
