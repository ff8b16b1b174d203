/*
 * Exercises the Guacamole protocol code from the bottom up: encoding and decoding instructions,
 * batching guacd's output, then whole sessions over real sockets. The codec and batching tests
 * feed a guacBuffer from scripted chunks, so each test decides where one read ends and the next
 * begins. The session tests put a browser-side WebSocket client and a fake guacd at the two ends
 * of runConsoleSession and compare what each end received. In those, the handler runs apart from
 * the test body, so its outcome comes back through a mutex-guarded string that the test waits on.
 * Settings such as the handshake limit must be in place before the server is started.
 */
#include "centre/rest/console_guac.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/http/tcp.h"
#include "centre/http/websocket.h"
#include "centre/rest/console_testing.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "testing/guacd/fake_guacd.h"
#include "testing/log_capture.h"
#include "testing/wsprobe/ws_client.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wendrel::testing::WsClient;
using wendrel::testing::WsEvent;

// A source handing out parts one read at a time, then the end of the
// stream (or failing with err).
guacBuffer::Source parts(std::vector<std::string> chunks, std::optional<std::string> err = {}) {
  // The list and the position in it live behind a shared_ptr because the lambda's own captures are
  // const, and because copies of the source must go on from the same place.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(chunks), 0);
  return [state, err](std::span<char> buf) -> Result<size_t> {
    // Empty chunks are skipped because a read of zero bytes means the end of the stream; passing
    // one on would end the input early.
    auto& [list, i] = *state;
    while (i < list.size() && list[i].empty()) ++i;
    // The position stays at the end, so further calls repeat the same answer: the error if one was
    // given, otherwise zero.
    if (i == list.size()) {
      if (err) return Fail(*err);
      return size_t{0};
    }
    std::string& s = list[i];
    // A chunk larger than the buffer is handed out over several reads, its rest staying at the
    // front of the list. Two chunks are never joined in one read, which is what lets tests place a
    // read boundary at an exact byte.
    size_t n = std::min(buf.size(), s.size());
    std::memcpy(buf.data(), s.data(), n);
    s.erase(0, n);
    return n;
  };
}

// The outcome of one read: elems and raw when it succeeded, err alone when it failed.
struct Read {
  std::vector<std::string> elems;
  std::string raw;
  std::string err;
};

// Reads until the first failure, which becomes the last entry, or until max instructions. With max
// at 10 and two instructions in the stream, the result has three entries, the last holding "EOF".
// One guacInstruction is reused for all the reads, so its contents are copied out each time.
std::vector<Read> readAll(guacBuffer& in, int max = 10) {
  std::vector<Read> out;
  guacInstruction ins;
  for (int i = 0; i < max; ++i) {
    auto s = guacReadInstruction(in, ins);
    if (!s) {
      // A failed read must also clear the instruction, or the elements of the previous successful
      // read could be taken for new ones.
      EXPECT_EQ(ins.size(), 0u);
      EXPECT_EQ(ins.raw, "");
      out.push_back({{}, {}, s.error().message()});
      return out;
    }
    out.push_back({ins.elements(), ins.raw, ""});
  }
  return out;
}

// The length prefix counts characters, not bytes: the two-byte \xC3\xA9 and the four-byte
// \xF0\x9F\x98\x80 both get the prefix 1.
TEST(GuacCodec, EncodeCountsCodePoints) {
  EXPECT_EQ(guacEncode({"select", "rdp"}), "6.select,3.rdp;");
  EXPECT_EQ(guacEncode({"error", "x", "512"}), "5.error,1.x,3.512;");
  EXPECT_EQ(guacEncode({"name", "\xC3\xA9"}), "4.name,1.\xC3\xA9;");
  EXPECT_EQ(guacEncode({"name", "\xF0\x9F\x98\x80"}), "4.name,1.\xF0\x9F\x98\x80;");
  EXPECT_EQ(guacEncode({"audio"}), "5.audio;");
  // An empty element is still written, as "0.", and commas, semicolons and dots inside a value
  // need no escaping because the reader goes by the length.
  EXPECT_EQ(guacEncode({"connect", "", "a,b;c."}), "7.connect,0.,6.a,b;c.;");
  std::vector<std::string> list{"size", "1024", "768", "96"};
  EXPECT_EQ(guacEncode(list), "4.size,4.1024,3.768,2.96;");
}

TEST(GuacCodec, ReadsElementsAndRawText) {
  guacBuffer in(parts({"4.sync,3.123;5.error,1.x,3.512;0.,4.ping,5.a.b;c;"}));
  auto got = readAll(in, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0].elems, ElementsAre("sync", "123"));
  EXPECT_EQ(got[0].raw, "4.sync,3.123;");
  EXPECT_THAT(got[1].elems, ElementsAre("error", "x", "512"));
  // After "5." the reader takes five characters, a . b ; c, so the semicolon among them doesn't
  // end the instruction; the one after them does.
  EXPECT_THAT(got[2].elems, ElementsAre("", "ping", "a.b;c"));
  EXPECT_EQ(got[2].raw, "0.,4.ping,5.a.b;c;");
  EXPECT_EQ(got[3].err, "EOF");
}

// Invalid bytes are replaced and not refused, and each counts as one character against the length:
// \xC0\x80 needs the prefix 2 and yields two replacement characters. The raw text carries the
// replacements too, so it stays valid UTF-8 when forwarded.
TEST(GuacCodec, CodePointsAndInvalidBytes) {
  struct Case {
    std::string in;
    std::vector<std::string> elems;
    std::string raw;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"4.name,1.\xC3\xA9;", {"name", "\xC3\xA9"}, "4.name,1.\xC3\xA9;"},
      {"4.name,1.\xF0\x9F\x98\x80;", {"name", "\xF0\x9F\x98\x80"}, "4.name,1.\xF0\x9F\x98\x80;"},
      // A lone invalid byte is one code point and comes out as U+FFFD.
      {"4.name,1.\xFF;", {"name", fffd}, "4.name,1." + fffd + ";"},
      // An overlong form, a surrogate and a value above U+10FFFF are
      // invalid byte by byte.
      {"2.\xC0\x80;", {fffd + fffd}, "2." + fffd + fffd + ";"},
      {"3.\xED\xA0\x80;", {fffd + fffd + fffd}, "3." + fffd + fffd + fffd + ";"},
      {"4.\xF4\x90\x80\x80;", {fffd + fffd + fffd + fffd}, "4." + fffd + fffd + fffd + fffd + ";"},
  };
  for (const auto& c : cases) {
    guacBuffer in(parts({c.in}));
    auto got = readAll(in, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err, "") << c.in;
    EXPECT_EQ(got[0].elems, c.elems) << c.in;
    EXPECT_EQ(got[0].raw, c.raw) << c.in;
  }
}

TEST(GuacCodec, ReadErrorsLeaveNothingBehind) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> sourceErr;
    std::string err;
  };
  // The failures fall into three kinds: a byte that isn't a digit or a dot in the length, a wrong
  // character where a comma or semicolon is due ("3.abc." has a dot after its three characters),
  // and a length that doesn't convert, being empty or too large. When the source itself fails, its
  // text comes through unchanged, even with half an instruction already read.
  const Case cases[] = {
      {{"\n4.sync;"}, {}, "invalid length byte '\\n'"},
      {{"3.abc."}, {}, "invalid separator '.'"},
      {{"x.abc;"}, {}, "invalid length byte 'x'"},
      {{"1.a\xFF"}, {}, "invalid separator '\xEF\xBF\xBD'"},
      {{".abc;"}, {}, "strconv.Atoi: parsing \"\": invalid syntax"},
      {{"99999999999999999999.a;"}, {}, "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {{"4.sy"}, {}, "EOF"},
      {{"4.sync,1"}, std::string("read tcp: connection reset by peer"), "read tcp: connection reset by peer"},
      {{}, {}, "EOF"},
      // A cut character at the very end is read as invalid, then the
      // stream ends.
      {{"1.\xC3"}, {}, "EOF"},
  };
  for (const auto& c : cases) {
    guacBuffer in(parts(c.chunks, c.sourceErr));
    // One read is enough, as each case fails on its first; readAll also checks that the
    // instruction was left empty.
    auto got = readAll(in, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err, c.err);
  }
}

TEST(GuacCodec, CharacterSplitAcrossReadsWaitsForItsBytes) {
  // The first chunk ends after the lead byte \xC3 and its second byte opens the next chunk; the
  // four-byte character is spread over three. A decoder that judged each chunk alone would turn
  // these pieces into replacement characters. The element "name" is cut between reads as well.
  guacBuffer in(parts({"4.name,1.\xC3", "\xA9;4.na", "me,1.\xF0\x9F", "\x98", "\x80;"}));
  auto got = readAll(in, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0].elems, ElementsAre("name", "\xC3\xA9"));
  EXPECT_THAT(got[1].elems, ElementsAre("name", "\xF0\x9F\x98\x80"));
  EXPECT_EQ(got[2].err, "EOF");
}

TEST(GuacCodec, LongElementsGrowAcrossManyBuffers) {
  std::string blob(10000, 'Q');
  blob[5000] = '\xC3';
  blob.insert(5001, "\xA9");  // 10000 code points in 10001 bytes
  std::string wire = "4.blob,1.1,10000." + blob + ";4.sync,1.9;";
  std::vector<std::string> chunks;
  // The wire text is 10030 bytes, so it arrives as twelve chunks of 777 bytes and one of 706, and
  // the long element has to be gathered over many reads.
  for (size_t i = 0; i < wire.size(); i += 777) chunks.push_back(wire.substr(i, 777));
  guacBuffer in(parts(chunks));
  auto got = readAll(in, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].elems.at(2), blob);
  // The 11 bytes taken off are the second instruction, "4.sync,1.9;".
  EXPECT_EQ(got[0].raw, wire.substr(0, wire.size() - 11));
  EXPECT_THAT(got[1].elems, ElementsAre("sync", "9"));
}

TEST(GuacCodec, BufferedCountsWhatIsReceivedAndUnread) {
  guacBuffer in(parts({"4.sync,1.1;4.sync,1.2;", "4.sync,1.3;"}));
  guacInstruction ins;
  ASSERT_TRUE(guacReadInstruction(in, ins));
  // The first chunk holds two instructions of 11 bytes each, so one remains after the first read.
  EXPECT_EQ(in.Buffered(), 11u);
  ASSERT_TRUE(guacReadInstruction(in, ins));
  // The third instruction is still with the source at this point. Bytes that haven't been received
  // don't count, so the result is zero although more will come.
  EXPECT_EQ(in.Buffered(), 0u);
  ASSERT_TRUE(guacReadInstruction(in, ins));
  EXPECT_EQ(ins.raw, "4.sync,1.3;");
}

// ---- forwarding guacd's output ----

struct Sent {
  std::vector<std::string> batches;
  std::vector<std::string> errors;
};

// Runs guacForward to its end and records what it sent and which errors it reported. failAt is the
// index of the batch whose send fails; the default -1 matches no batch count, so nothing fails.
Sent forward(guacBuffer& in, int failAt = -1) {
  Sent s;
  guacForward(
      in,
      [&](std::string_view b) -> Status {
        // The refused batch isn't recorded, so the list shows just what was delivered.
        if (static_cast<int>(s.batches.size()) == failAt) return Fail("gone");
        s.batches.emplace_back(b);
        return Ok();
      },
      [&](const guacInstruction& ins) { s.errors.push_back(ins.raw); });
  return s;
}

TEST(GuacRelay, BatchesWhileBytesAreBufferedAndSendsALoneInstructionAtOnce) {
  // One instruction per read: each goes out alone.
  guacBuffer lone(parts({"4.sync,1.1;", "4.sync,1.2;"}));
  // After each instruction nothing is left in the buffer, so waiting for more to fill a batch
  // would delay the browser.
  EXPECT_THAT(forward(lone).batches, ElementsAre("4.sync,1.1;", "4.sync,1.2;"));

  // guacd closing mid-batch: what was read still goes out, once.
  guacBuffer cut(parts({"4.sync,1.1;4.sync,1.2;4.sy"}));
  // The unfinished "4.sy" is dropped: batches are made of whole instructions.
  EXPECT_THAT(forward(cut).batches, ElementsAre("4.sync,1.1;4.sync,1.2;"));

  // A failed send ends at once: nothing after it, not even the rest.
  guacBuffer failing(parts({"4.sync,1.1;", "4.sync,1.2;", "4.sync,1.3;"}));
  EXPECT_THAT(forward(failing, 1).batches, ElementsAre("4.sync,1.1;"));

  // An error of two elements or more is seen and still forwarded.
  guacBuffer errs(parts({"5.error;5.error,7.Aborted,3.519;"}));
  Sent s = forward(errs);
  // The bare "5.error;" has one element and isn't reported, yet it appears in the batch below
  // along with the reported one.
  EXPECT_THAT(s.errors, ElementsAre("5.error,7.Aborted,3.519;"));
  EXPECT_THAT(s.batches, ElementsAre("5.error;5.error,7.Aborted,3.519;"));
}

TEST(GuacRelay, BurstTravelsInFewBatchesCutAt64KiB) {
  // The encoded instruction is 6017 bytes: 6000 of data and 17 of opcode, lengths and separators.
  const std::string blob = guacEncode({"blob", "1", std::string(6000, 'A')});
  std::string burst;
  while (burst.size() < (1u << 20)) burst += blob;
  // The whole burst is there at once, as from a fast guacd.
  guacBuffer in(parts({burst}));
  Sent s = forward(in);
  size_t total = 0;
  for (const auto& b : s.batches) {
    // A batch is cut after the instruction that brings it to the limit, never inside one. The
    // largest possible batch is therefore one byte short of the limit plus one whole instruction.
    EXPECT_LE(b.size(), kGuacBatchLimit - 1 + blob.size());
    total += b.size();
  }
  EXPECT_EQ(total, burst.size());
  // The division rounds down; the two extra batches leave room for the remainder and for a short
  // batch.
  EXPECT_LE(s.batches.size(), burst.size() / kGuacBatchLimit + 2);
}

// ---- the handshake and the relay over real sockets ----

// The console's two ends: fake-guacd (a child, or in-process for the
// cases that look at its connections) and a server whose only handler
// upgrades, dials guacd and runs runConsoleSession.
class ConsoleRelay : public ::testing::Test {
 protected:
  // Builds the server and its HTTP front. limit_ is copied into the server here, so a test that
  // changes it does so before the call. A test that calls this twice resets http_ first, because
  // the old handler reaches the server through srv_, which is replaced here.
  void start(std::string guacdAddr, LogLevel level = LogLevel::Info) {
    guacdAddr_ = std::move(guacdAddr);
    srv_ = NewServer(store_, log_.logger(level));
    srv_->consoleHandshakeLimit = limit_;
    http_ = std::make_unique<testing::LiveHTTP>([this](http::ResponseWriter& w, http::Request& r) {
      // guacd is dialled before the upgrade so that a failure can still be answered as a plain
      // HTTP 500.
      auto conn = http::DialTCP(guacdAddr_, std::chrono::seconds(10));
      if (!conn) {
        http::TextError(w, conn.error().message(), 500);
        return;
      }
      auto ws = http::UpgradeWebSocket(r, w, {.subprotocols = {"guacamole"}});
      if (!ws) return;
      auto st = srv_->runConsoleSession(
          **ws, **conn, params_, "1024", "768", "96", "vm web01", "10.0.0.21",
          [](const Error& e) { return "console handshake failed: " + e.message(); });
      {
        // The handler and the test body run on different threads, hence the lock. A session that
        // ends well stores "ok" because an empty string means that it hasn't ended yet.
        std::lock_guard lock(mu_);
        sessionError_ = st ? "ok" : st.error().message();
      }
      (*conn)->Close();
      (*ws)->Close();
    });
  }

  // A failed dial is recorded here and gives nullptr, so callers stop with ASSERT_TRUE before
  // using the client.
  std::unique_ptr<WsClient> dial() {
    auto c = WsClient::Dial(http_->ws("/console"), {.protocol = "guacamole"});
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // Messages until one holds needle (included), or the end.
  std::vector<std::string> until(WsClient& c, std::string_view needle) {
    std::vector<std::string> got;
    while (true) {
      WsEvent ev = c.Next();
      // The end of the socket also returns, without the needle, so callers check the last message
      // themselves.
      if (ev.kind != WsEvent::Kind::Text) return got;
      got.push_back(ev.data);
      if (ev.data.find(needle) != std::string::npos) return got;
    }
  }

  // Waits for the handler to record its outcome. The wait's own result is ignored: if it gives up,
  // the empty string returned fails the caller's comparison.
  std::string sessionError() {
    testing::WaitFor([&] {
      std::lock_guard lock(mu_);
      return !sessionError_.empty();
    });
    std::lock_guard lock(mu_);
    return sessionError_;
  }

  store::Memory store_;
  wendrel::testing::LogCapture log_;
  std::unique_ptr<Server> srv_;
  Duration limit_ = kGuacHandshakeLimit;
  guacParams params_{{"hostname", "10.0.0.21"}, {"port", "2179"},   {"security", "vmconnect"},
                     {"width", "1024"},         {"height", "768"},  {"dpi", "96"},
                     {"ignore-cert", "true"},   {"domain", "CORP"}, {"username", "svc"}};
  std::string guacdAddr_;
  std::mutex mu_;
  std::string sessionError_;
  std::unique_ptr<testing::LiveHTTP> http_;  // last: its sessions use the members above
};

TEST_F(ConsoleRelay, GuacHandshakeConnectsInAnnouncedOrderAndForwardsFromConnectOn) {
  testing::GuacdProcess guacd("ready");
  start(guacd.addr());
  auto c = dial();
  ASSERT_TRUE(c);
  auto got = until(*c, "4.size,");
  ASSERT_GE(got.size(), 3u);
  // Between connect and ready guacd said nop: it came first, then ready,
  // then what arrived in the same write as ready.
  EXPECT_EQ(got[0], "3.nop;");
  // The id is 37 characters long and starts with a dollar sign; the rest of it isn't checked.
  EXPECT_THAT(got[1], StartsWith("5.ready,37.$"));
  EXPECT_THAT(got.back(), HasSubstr("4.size,1.0,4.1024,3.768;"));
  EXPECT_THAT(got.back(), HasSubstr("5.cfill,2.14,1.0,3.255,1.0,1.0,3.255;"));
  // The fake's log shows which values reached guacd under which names, which the browser's side
  // can't show.
  std::string connect = guacd.waitLog({R"("event":"connect")"});
  EXPECT_THAT(connect, HasSubstr(R"("version":"VERSION_1_5_0")"));
  EXPECT_THAT(connect, HasSubstr(R"("hostname":"10.0.0.21","port":"2179","domain":"CORP")"));
  // Names announced and not set travel empty.
  EXPECT_THAT(connect, HasSubstr(R"("console":"","server-layout":"","enable-drive":"")"));
  EXPECT_THAT(connect, HasSubstr(R"("preconnection-blob":"")"));
  EXPECT_THAT(guacd.waitLog({R"("event":"size")"}), HasSubstr(R"("args":["1024","768","96"])"));
  EXPECT_THAT(log_.find("console opened"), HasSubstr("target=\"vm web01\" addr=10.0.0.21"));
}

TEST_F(ConsoleRelay, GuacHandshakeFailuresReachTheBrowserWith512) {
  struct Case {
    std::string mode;
    std::vector<std::string> messages;
    std::string err;
  };
  // In the first case guacd sends an args instruction that announces nothing, which is refused
  // like a wrong opcode. In the second, guacd's own error reaches the browser unchanged, followed
  // by the session's message with code 512.
  const Case cases[] = {
      {"noargs",
       {guacEncode({"error", R"(console handshake failed: expected args, got ["args"])", "512"})},
       R"(expected args, got ["args"])"},
      {"error",
       {"5.error,7.Aborted,3.519;",
        guacEncode({"error", "console handshake failed: guacd error: [Aborted 519]", "512"})},
       "guacd error: [Aborted 519]"},
  };
  for (const auto& tc : cases) {
    testing::GuacdProcess guacd(tc.mode);
    start(guacd.addr());
    {
      std::lock_guard lock(mu_);
      // Without this, the second case would read the outcome left by the first.
      sessionError_.clear();
    }
    auto c = dial();
    ASSERT_TRUE(c);
    std::vector<std::string> got;
    // Reads to the close of the socket so that an unexpected extra message fails the comparison
    // too.
    while (true) {
      WsEvent ev = c->Next();
      if (ev.kind != WsEvent::Kind::Text) break;
      got.push_back(ev.data);
    }
    EXPECT_EQ(got, tc.messages) << tc.mode;
    EXPECT_EQ(sessionError(), tc.err) << tc.mode;
    c.reset();
    // The client and the server go before the next round's start() replaces srv_.
    http_.reset();
  }
}

TEST_F(ConsoleRelay, GuacHandshakeGivesUpAfterItsLimitAndBothSocketsClose) {
  // This guacd runs inside the test process because its open and accepted connection counts are
  // checked below.
  auto guacd = wendrel::testing::FakeGuacd::Start("127.0.0.1:0", {.mode = "hang"});
  ASSERT_TRUE(guacd);
  // Set before start(), which copies it into the server.
  limit_ = std::chrono::seconds(1);
  start((*guacd)->Addr());
  auto c = dial();
  ASSERT_TRUE(c);
  WsEvent ev = c->Next();
  EXPECT_EQ(ev.data, guacEncode({"error",
                                 "console handshake failed: guacd did not finish the handshake "
                                 "within 1s",
                                 "512"}));
  EXPECT_EQ(sessionError(), "guacd did not finish the handshake within 1s");
  EXPECT_NE(c->Next().kind, WsEvent::Kind::Text);  // the browser's socket closed
  // The handler closes guacd's connection after the browser has been told, so the count may take a
  // moment to reach zero.
  EXPECT_TRUE(testing::WaitFor([&] { return (*guacd)->Open() == 0; }));
  EXPECT_EQ((*guacd)->Accepted(), 1);
}

TEST_F(ConsoleRelay, GuacRelayCarriesBrowserMessagesUnchangedAndTracesFortyMice) {
  testing::GuacdProcess guacd("ready");
  start(guacd.addr(), LogLevel::Debug);
  auto c = dial();
  ASSERT_TRUE(c);
  // Waits until the handshake is over and drawing has begun, before sending anything as the
  // browser.
  until(*c, "4.size,");
  ASSERT_TRUE(c->Send("0.,4.ping,13.1700000000000;"));
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(c->Send(guacEncode({"mouse", std::to_string(i), "20", "1"})));
  }
  EXPECT_NE(guacd.waitLog({R"("opcode":"","args":["ping","1700000000000"])"}), "");
  EXPECT_NE(guacd.waitLog({R"("opcode":"mouse","args":["44","20","1"])"}), "");
  // 45 mouse messages were sent and all were relayed, up to number 44 seen just above, but tracing
  // stops after 40. Waiting for the last one first means that the relay has handled them all when
  // the lines are counted.
  EXPECT_EQ(log_.count({"level=DEBUG", "msg=\"console mouse\"", "target=\"vm web01\""}), 40u);
  c.reset();
  EXPECT_EQ(sessionError(), "ok");
}

TEST_F(ConsoleRelay, GuacRelayBurstAndSplitCharacter) {
  {
    testing::GuacdProcess guacd("burst");
    start(guacd.addr());
    auto c = dial();
    ASSERT_TRUE(c);
    size_t messages = 0;
    size_t bytes = 0;
    size_t largest = 0;
    // guacd ends after its burst, and the browser's socket closes at once
    // (normally, with no reason) so that the page can reconnect.
    while (true) {
      WsEvent ev = c->Next();
      ASSERT_EQ(ev.kind, WsEvent::Kind::Text) << ev.data;
      ++messages;
      bytes += ev.data.size();
      largest = std::max(largest, ev.data.size());
      if (ev.data.find("3.end,1.1;") != std::string::npos) break;
    }
    EXPECT_GT(bytes, 1'000'000u);
    // The allowance of 6100 bytes is for the one instruction that may carry a batch past the
    // limit.
    EXPECT_LE(largest, kGuacBatchLimit + 6100);
    EXPECT_LE(messages, 40u);
    WsEvent end = c->Next();
    EXPECT_EQ(end.kind, WsEvent::Kind::Close) << end.data;
    EXPECT_EQ(end.code, 1000);
    EXPECT_EQ(end.reason, "");
    // guacd ending the stream after the handshake counts as a normal end, not as an error.
    EXPECT_EQ(sessionError(), "ok");
    c.reset();
    http_.reset();
  }
  testing::GuacdProcess guacd("split");
  start(guacd.addr());
  auto c = dial();
  ASSERT_TRUE(c);
  auto got = until(*c, "4.name,");
  ASSERT_FALSE(got.empty());
  // The character arrives whole in one message, as a WebSocket text message has to be valid UTF-8
  // by itself.
  EXPECT_THAT(got.back(), HasSubstr("4.name,1.\xC3\xA9;"));
}

}  // namespace
}  // namespace wendrel::rest
