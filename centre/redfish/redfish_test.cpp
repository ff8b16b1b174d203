// The Redfish client against the fake controller, plain and TLS: the three
// exchanges, what each status and body turns into, and the paths a
// controller may not send the credential to.
#include "centre/redfish/redfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/fake_redfish/fake_redfish.h"
#include "testing/process.h"

namespace wendrel::redfish {
namespace {

namespace fake = ::wendrel::testing::redfish;

// A failed start is recorded here and comes back as null, so the tests check the pointer before
// they use it. Port 0 in the default address lets the system choose a free port, so several fakes
// can run at once.
std::unique_ptr<fake::FakeRedfish> startFake(fake::FakeOptions o, const std::string& addr = "127.0.0.1:0") {
  auto f = fake::FakeRedfish::Start(addr, std::move(o));
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

// Certificate verification is off by default so that one helper serves plain and TLS fakes. The
// client is returned as a copy, so a test may change its requestLimit.
Client clientFor(const fake::FakeRedfish& f, bool insecure = true) {
  auto c = Client::New(f.URL(), "admin", "pa:ss", insecure);
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::vector<std::string> requestLines(const fake::FakeRedfish& f) {
  std::vector<std::string> out;
  for (const auto& r : f.Log()) out.push_back(r.method + " " + r.path);
  return out;
}

// A success becomes marked text instead of being asked for an error it does not have, so a
// comparison that expected an error fails and shows the result.
std::string errorOf(const Result<std::string>& r) { return r ? "(no error: " + *r + ")" : r.error().message(); }

TEST(RedfishClient, BaseURL) {
  struct Case {
    const char* address;
    const char* base;
  };
  const Case cases[] = {
      {"bmc01.example", "https://bmc01.example"},
      {"  10.0.0.5  ", "https://10.0.0.5"},
      {"10.0.0.5:8443/", "https://10.0.0.5:8443"},
      {"http://10.0.0.5", "http://10.0.0.5"},
      {"https://bmc//", "https://bmc/"},  // one slash only
      {"HTTPS://bmc", "HTTPS://bmc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto client = Client::New(c.address, "u", "p", false);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->base(), c.base);
  }
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto client = Client::New(blank, "u", "p", false);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), "no management controller address");
  }
}

// Requests are built but not sent, so no fake is needed. With user and password both empty, the
// encoded text is the lone colon that joins them.
TEST(RedfishClient, RequestHeaders) {
  auto c = Client::New("bmc", "", "", false);
  ASSERT_TRUE(c.has_value());
  auto get = c->request("GET", "/redfish/v1/Systems");
  EXPECT_EQ(get.url, "https://bmc/redfish/v1/Systems");
  // Basic authentication goes even with empty values.
  EXPECT_EQ(get.headers[0], "Authorization: Basic Og==");
  EXPECT_EQ(get.headers[1], "Accept: application/json");
  for (const auto& h : get.headers) EXPECT_FALSE(h.starts_with("Content-Type")) << h;
  auto post = c->request("POST", "/x", "{}");
  EXPECT_NE(std::find(post.headers.begin(), post.headers.end(), "Content-Type: application/json"),
            post.headers.end());
}

TEST(RedfishClient, PowersOnThroughTheThreeExchanges) {
  auto f = startFake({.state = "Off"});
  ASSERT_TRUE(f);
  auto got = clientFor(*f).PowerOn(Context());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "powering on");
  EXPECT_EQ(requestLines(*f),
            (std::vector<std::string>{"GET /redfish/v1/Systems", "GET /redfish/v1/Systems/1",
                                      "POST /redfish/v1/Systems/1/Actions/ComputerSystem.Reset"}));
  const auto log = f->Log();
  for (const auto& r : log) {
    // A Basic credential is split again at its first colon, so the second one stays in the
    // password: "admin" and "pa:ss".
    EXPECT_EQ(r.authorization, "Basic " + EncodeStdBase64("admin:pa:ss"));
    EXPECT_EQ(r.accept, "application/json");
  }
  EXPECT_EQ(log[0].contentType, "");
  EXPECT_EQ(log[2].contentType, "application/json");
  EXPECT_EQ(log[2].body, R"({"ResetType":"On"})");
  EXPECT_EQ(f->State(), "On");
}

TEST(RedfishClient, PowerStatesAndMemberShapes) {
  struct Case {
    const char* label;
    fake::FakeOptions opts;
    std::string result;
    size_t requests;
  };
  // The request count tells whether a reset went out: 2 is the list and the system, 3 adds the
  // reset. Only "On", in whatever letter case, stops at 2; "PoweringOn", an empty value and a
  // missing one go on to the reset.
  const Case cases[] = {
      {"on", {.state = "On"}, "it was already on", 2},
      {"on in lower case", {.state = "on"}, "it was already on", 2},
      {"ON", {.state = "ON"}, "it was already on", 2},
      {"powering on is sent the reset all the same", {.state = "PoweringOn"}, "powering on", 3},
      {"no power state", {.state = "none"}, "powering on", 3},
      {"an empty power state", {.state = ""}, "powering on", 3},
      {"member names in lower case", {.state = "Off", .lowercase = true}, "powering on", 3},
      {"lower case and on", {.state = "On", .lowercase = true}, "it was already on", 2},
      {"a reset answered 200", {.state = "Off", .resetStatus = 200}, "powering on", 3},
      {"a reset answered 202", {.state = "Off", .resetStatus = 202}, "powering on", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = startFake(c.opts);
    ASSERT_TRUE(f);
    auto got = clientFor(*f).PowerOn(Context());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.result);
    EXPECT_EQ(f->Log().size(), c.requests);
  }
}

// The reset's path starts with the system's path, so a slash left on it would show up as
// "/Systems/1//Actions" in the third request.
TEST(RedfishClient, AMemberPathWithATrailingSlashIsUsedWithout) {
  auto f = startFake({.state = "Off", .trailingSlash = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE(clientFor(*f).PowerOn(Context()).has_value());
  EXPECT_EQ(requestLines(*f)[1], "GET /redfish/v1/Systems/1");
  EXPECT_EQ(requestLines(*f)[2], "POST /redfish/v1/Systems/1/Actions/ComputerSystem.Reset");
}

TEST(RedfishClient, NoSystemOrSeveral) {
  auto none = startFake({.members = 0});
  ASSERT_TRUE(none);
  EXPECT_EQ(errorOf(clientFor(*none).PowerOn(Context())),
            "the controller lists no computer systems, so there is nothing to power on. This is "
            "usually a chassis or enclosure manager rather than a server's own controller");
  auto two = startFake({.state = "Off", .members = 2});
  ASSERT_TRUE(two);
  EXPECT_EQ(errorOf(clientFor(*two).PowerOn(Context())),
            "the controller lists 2 computer systems, so it manages more than one machine and "
            "Wendrel will not guess which is this host. Point the address at the server's own "
            "controller rather than at a chassis or enclosure manager");
  // The list alone settles the matter: with two members neither system is read and no reset is
  // sent.
  EXPECT_EQ(requestLines(*two), std::vector<std::string>{"GET /redfish/v1/Systems"});
}

TEST(RedfishClient, StatusesOfTheReads) {
  // Four entries go in and three come out. The one with an empty Message is dropped together with
  // its Resolution, an empty Resolution adds nothing, and the blanks after "r3." are trimmed,
  // which gives "m1. r1. m2. m3. r3.".
  const std::string threeInfos =
      R"({"error":{"code":"Base.1.0.GeneralError","message":"top","@Message.ExtendedInfo":[)"
      R"({"Message":"m1.","Resolution":"r1."},{"Message":"m2.","Resolution":""},)"
      R"({"Message":"","Resolution":"skipped"},{"Message":"m3.","Resolution":"r3.  "}]}})";
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string error;
  };
  // For 401 and 403 the text is fixed advice about the credential, and the 403 row shows that the
  // body's messages are left out of it. Other statuses are named with the path, then the detail if
  // the body gives one. A 302 fails because success means a status under 300.
  const Case cases[] = {
      {"401", 401, "",
       "the controller rejected the credential (401 Unauthorized). Check the username and password "
       "stored for it, and that the account has the privilege to read and control power"},
      {"403 with a body", 403, threeInfos,
       "the controller rejected the credential (403 Forbidden). Check the username and password "
       "stored for it, and that the account has the privilege to read and control power"},
      {"500 with three extended messages", 500, threeInfos,
       "the controller answered 500 Internal Server Error for /redfish/v1/Systems: m1. r1. m2. m3. r3."},
      {"404 with the top message only", 404, R"({"error":{"message":"no such resource"}})",
       "the controller answered 404 Not Found for /redfish/v1/Systems: no such resource"},
      {"503 with neither", 503, R"({"error":{}})",
       "the controller answered 503 Service Unavailable for /redfish/v1/Systems"},
      {"a redirect is not followed", 302, "", "the controller answered 302 Found for /redfish/v1/Systems"},
      {"not JSON", 500, "<html>oops</html>",
       "the controller answered 500 Internal Server Error for /redfish/v1/Systems"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = startFake({.getStatus = c.status, .errorBody = c.body});
    ASSERT_TRUE(f);
    EXPECT_EQ(errorOf(clientFor(*f).PowerOn(Context())), c.error);
    // The first failed read ends the operation: no retry, no look at a system and no reset.
    EXPECT_EQ(f->Log().size(), 1u);
  }
}

TEST(RedfishClient, ARefusedReset) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      // Not a rejected credential: the reads went through with it.
      {401, "", "the controller refused the power-on: 401 Unauthorized"},
      {400, R"({"error":{"@Message.ExtendedInfo":[{"Message":"The action is not allowed.","Resolution":"Wait."}]}})",
       "the controller refused the power-on: 400 Bad Request: The action is not allowed. Wait."},
      {409, "", "the controller refused the power-on: 409 Conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // getStatus keeps its default, so both reads succeed and the failure can come only from the
    // reset.
    auto f = startFake({.state = "Off", .resetStatus = c.status, .errorBody = c.body});
    ASSERT_TRUE(f);
    EXPECT_EQ(errorOf(clientFor(*f).PowerOn(Context())), c.error);
    EXPECT_EQ(f->State(), "Off");
  }
}

TEST(RedfishClient, BadBodiesOfASuccess) {
  // A body over 1 MiB is read up to the limit and so fails to decode.
  std::string big = R"({"Members":[{"@odata.id":"/redfish/v1/Systems/1"}],"Pad":")" +
                    std::string(3 << 19, 'x') + "\"}";
  // The padding is 3 << 19 = 1,572,864 bytes against a limit of 1 << 20 = 1,048,576, so the
  // closing quote and brace lie beyond what is read. Members arrives whole, so a decoder that put
  // up with cut-off text would find a usable path and carry on.
  for (const std::string& body : {big, std::string("{\"Members\":"), std::string("not json")}) {
    SCOPED_TRACE(body.substr(0, 20));
    auto f = startFake({.getStatus = 200, .errorBody = body});
    ASSERT_TRUE(f);
    auto got = clientFor(*f).PowerOn(Context());
    ASSERT_FALSE(got.has_value());
    // Status errors begin with "the controller", so a different start sets a decoding error apart
    // without fixing its wording.
    EXPECT_FALSE(got.error().message().starts_with("the controller")) << got.error().message();
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST(RedfishClient, Detail) {
  struct Case {
    const char* label;
    std::string body;
    std::string want;
  };
  // The limit of 300 bytes counts neither the leading ": " nor the ellipsis. In the last row 299
  // letters and a two-byte "é" make 301 bytes; a cut at 300 would split the character, so it is
  // dropped whole and 299 letters remain.
  const Case cases[] = {
      {"not JSON", "<html/>", ""},
      {"no error object", "{}", ""},
      {"extended info wins over the message",
       R"({"error":{"message":"top","@message.extendedinfo":[{"message":"a","resolution":"b"}]}})", ": a b"},
      {"a message without resolution", R"({"error":{"@Message.ExtendedInfo":[{"Message":"a"}]}})", ": a"},
      {"entries without a message fall back",
       R"({"error":{"message":"top","@Message.ExtendedInfo":[{"Resolution":"r"}]}})", ": top"},
      {"cut at 300 bytes", R"({"error":{"message":")" + std::string(400, 'm') + "\"}}",
       ": " + std::string(300, 'm') + "…"},
      {"never inside a character", R"({"error":{"message":")" + std::string(299, 'm') + "é\"}}",
       ": " + std::string(299, 'm') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detail(c.body), c.want);
  }
}

TEST(RedfishClient, TLS) {
  auto f = startFake({.tls = true, .state = "Off"});
  ASSERT_TRUE(f);
  auto verified = clientFor(*f, /*insecure=*/false).PowerOn(Context());
  ASSERT_FALSE(verified.has_value());
  EXPECT_TRUE(verified.error().message().starts_with("the controller's certificate could not be verified: "))
      << verified.error().message();
  EXPECT_NE(verified.error().message().find("set insecureTls on this host's BMC settings"), std::string::npos);
  // The certificate is refused during the handshake, before any request is written, so the
  // credential has not left the client.
  EXPECT_TRUE(f->Log().empty());

  auto accepted = clientFor(*f, /*insecure=*/true).PowerOn(Context());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(*accepted, "powering on");
}

TEST(RedfishClient, NoAnswerInTime) {
  auto f = startFake({.state = "Off", .delayMs = 5000});
  ASSERT_TRUE(f);
  Client c = clientFor(*f);
  c.requestLimit = std::chrono::milliseconds(300);
  auto got = c.PowerOn(Context());
  EXPECT_TRUE(errorOf(got).starts_with("the controller did not answer: ")) << errorOf(got);
  EXPECT_NE(errorOf(got).find("this call is made by the centre, not by any host"), std::string::npos);

  // The caller's deadline bounds the request too.
  c.requestLimit = std::chrono::seconds(15);
  // With requestLimit back at 15 s, longer than the fake's delay of 5 s, only the context can cut
  // the call short: min(15 s, 300 ms) is 300 ms.
  auto bounded = c.PowerOn(Context().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_TRUE(errorOf(bounded).starts_with("the controller did not answer: ")) << errorOf(bounded);
}

TEST(RedfishClient, NobodyListening) {
  const int port = ::wendrel::testing::FreePort();
  auto c = Client::New("http://127.0.0.1:" + std::to_string(port), "u", "p", false);
  ASSERT_TRUE(c.has_value());
  // A refused connection is neither a timeout nor a certificate failure, so it gets the general
  // text. The second PowerOn runs only if the check fails, to print its error.
  EXPECT_TRUE(errorOf(c->PowerOn(Context())).starts_with("could not reach the controller: "))
      << errorOf(c->PowerOn(Context()));
}

TEST(RedfishClient, TheCredentialGoesOnlyToTheController) {
  // A second controller stands where the hostile paths point.
  auto other = startFake({.tls = true, .state = "Off"}, "127.0.0.2:0");
  ASSERT_TRUE(other);
  const std::string port = other->Addr().substr(other->Addr().rfind(':') + 1);
  const std::string paths[] = {
      "@127.0.0.2:" + port + "/redfish/v1/Systems/1",
      ".example/x",
      ":" + port + "/x",
      "//127.0.0.2:" + port + "/x",
      "https://127.0.0.2:" + port + "/x",
      "",
      "/redfish/v1/Systems/1 x",
      "/redfish\\v1",
      "/redfish/v1/Systems/1\r\nX-Evil: 1",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto f = startFake({.tls = true, .state = "Off", .memberPath = p});
    ASSERT_TRUE(f);
    auto got = clientFor(*f).PowerOn(Context());
    EXPECT_TRUE(errorOf(got).starts_with("the controller named its computer system \"")) << errorOf(got);
    EXPECT_TRUE(errorOf(got).ends_with("\", which is not a path on this controller, so nothing was sent there"))
        << errorOf(got);
    // The list that named the path is the only request, so the path is checked before it is used.
    EXPECT_EQ(requestLines(*f), std::vector<std::string>{"GET /redfish/v1/Systems"});
  }
  // These clients skip certificate verification, so TLS would not have stopped a request to the
  // second controller; its empty log shows that none was sent.
  EXPECT_TRUE(other->Log().empty());

  auto fine = startFake({.tls = true, .state = "Off", .memberPath = "/redfish/v1/Systems/1/"});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(clientFor(*fine).PowerOn(Context()).has_value());
}

TEST(RedfishClient, PathOnController) {
  struct Case {
    const char* base;
    const char* path;
    bool ok;
  };
  // An explicit default port, a host in capitals and a prefix in the base must not make a good
  // path fail. "\x7f" is the delete character, a control character although it lies above the
  // blank; the escape ends at "y", which is no hexadecimal digit.
  const Case cases[] = {
      {"https://bmc", "/redfish/v1/Systems/1", true},
      {"https://bmc:443", "/redfish/v1/Systems/1", true},
      {"https://BMC", "/x", true},
      {"https://bmc/prefix", "/x", true},
      {"https://bmc", "x", false},
      {"https://bmc", "//evil/x", false},
      {"https://bmc", "/x\ty", false},
      {"https://bmc", "/x\x7fy", false},
      {"https://bmc", "/x\\y", false},
      {"https://bmc", "@evil/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(pathOnController(c.base, c.path), c.ok);
  }
}

}  // namespace
}  // namespace wendrel::redfish
