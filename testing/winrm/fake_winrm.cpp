/*
 * Plays the server side of WinRM over HTTP without running any script. A connection first signs in
 * with Negotiate tokens, and its later requests are decrypted, parsed and dispatched by SOAP
 * action. A command's script is recognised by its text, applied to an in-memory file table and
 * matched against the rules, which supply its output. That result is stored under its shell and
 * command ids until a Receive fetches it. One mutex guards the shared tables and the event log,
 * and logging takes it too, so events must be recorded with it released.
 */
#include "testing/winrm/fake_winrm.h"

#include <re2/re2.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/id.h"
#include "base/unicode.h"
#include "centre/http/server.h"
#include "centre/remote/framing.h"
#include "centre/remote/soap.h"
#include "testing/winrm/gss_acceptor.h"

namespace wendrel::testing::winrm {
namespace {

namespace soap = remote::soap;

constexpr std::string_view kPrefix = "$ProgressPreference = 'SilentlyContinue';";
constexpr std::string_view kEncoded = "powershell.exe -EncodedCommand ";

// Stops inside the open Action element; envelope() adds the action and closes it. Neither argument
// is escaped, so the body must already be valid XML.
const char* kEnvelopeOpen =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
    "xmlns:x=\"http://schemas.xmlsoap.org/ws/2004/09/transfer\" "
    "xmlns:rsp=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell\">"
    "<s:Header><a:Action>";

std::string envelope(std::string_view action, std::string_view body) {
  return std::string(kEnvelopeOpen) + std::string(action) + "</a:Action></s:Header><s:Body>" +
         std::string(body) + "</s:Body></s:Envelope>";
}

// receive() sends this with status 500 while a command still has timeouts left to play.
std::string timedOutFault() {
  return envelope("http://schemas.dmtf.org/wbem/wsman/1/wsman/fault",
                  "<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>w:TimedOut"
                  "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en-US\">The WS-Management "
                  "service cannot complete the operation within the time specified in OperationTimeout."
                  "</s:Text></s:Reason></s:Fault>");
}

std::string newID() {
  auto id = NewID();
  return id ? *id : "0";
}

// The finished result of a command, fixed before the client learns its id. timedOutLeft is how
// many Receives still get the timeout fault before the output is handed over.
struct Command {
  std::string out, err;
  int64_t exit = 0;
  int64_t timedOutLeft = 0;
};

// A rule with its compiled pattern and the number of commands that reached and matched it. RE2
// objects can't be copied, so the pointer lets the state be moved into the vector.
struct RuleState {
  Rule rule;
  std::unique_ptr<RE2> re;
  int64_t seen = 0;
};

// What the script is, once its effects on the files are known.
struct Script {
  enum Kind { Plain, Create, Append, Remove, Runner } kind = Plain;
  std::string path;
  std::string value;
  bool isProtected = false;
};

// The path group takes any character but a quote, or a doubled quote, so it ends at the first
// single one. Having no anchors, this pattern can match inside a longer script, unlike the three
// below.
const RE2& createRE() {
  static const RE2 re(R"(New-Item -ItemType File -Path '((?:[^']|'')*)' -Force)");
  return re;
}
const RE2& appendRE() {
  static const RE2 re(
      R"(^Add-Content -LiteralPath '((?:[^']|'')*)' -Value '((?:[^']|'')*)' -NoNewline -Encoding ascii$)");
  return re;
}
const RE2& removeRE() {
  static const RE2 re(
      R"(^Remove-Item -LiteralPath '((?:[^']|'')*)' -Force -ErrorAction SilentlyContinue$)");
  return re;
}
// Matches the whole wrapper that reads a file, strips whitespace, deletes the file and runs the
// decoded text. The path is captured twice, from the read and from the delete, and classify()
// compares the two.
const RE2& runnerRE() {
  static const RE2 re(
      R"(^\$ErrorActionPreference='Stop'\n)"
      R"(try \{ \$b = \(Get-Content -LiteralPath '((?:[^']|'')*)' -Raw\) -replace '\\s','' \}\n)"
      R"(finally \{ Remove-Item -LiteralPath '((?:[^']|'')*)' -Force -ErrorAction SilentlyContinue \}\n)"
      R"(Invoke-Expression \(\[Text\.Encoding\]::UTF8\.GetString\(\[Convert\]::FromBase64String\(\$b\)\)\)$)");
  return re;
}

// Undoes PowerShell's single-quote escaping. For it''s, the first quote is copied and the second
// skipped, giving it's; a run of four quotes gives two.
std::string unquote(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    out.push_back(s[i]);
    if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') i++;
  }
  return out;
}

// Tries the patterns in turn, and a script that fits none stays Plain, with no effect on the
// files. Paths and values are unquoted here, so the file table is keyed by the real path.
Script classify(const std::string& text) {
  Script s;
  std::string a, b;
  if (RE2::PartialMatch(text, createRE(), &a)) {
    s.kind = Script::Create;
    s.path = unquote(a);
    // Set only if the text names the SIDs of Local System and the Administrators group and also
    // cuts inheritance without keeping the inherited entries. This is a search of the text; the
    // access rules themselves are not evaluated.
    s.isProtected = text.find("S-1-5-18") != std::string::npos &&
                    text.find("S-1-5-32-544") != std::string::npos &&
                    text.find("SetAccessRuleProtection($true,$false)") != std::string::npos;
  } else if (RE2::FullMatch(text, appendRE(), &a, &b)) {
    s.kind = Script::Append;
    s.path = unquote(a);
    s.value = unquote(b);
  } else if (RE2::FullMatch(text, removeRE(), &a)) {
    s.kind = Script::Remove;
    s.path = unquote(a);
  } else if (RE2::FullMatch(text, runnerRE(), &a, &b) && a == b) {
    // Reached only if the file read and the file deleted are the same; otherwise the script counts
    // as Plain.
    s.kind = Script::Runner;
    s.path = unquote(a);
  }
  return s;
}

}  // namespace

// Reads one JSON rule a line, skipping blank lines, and fails on the first bad one. The order of
// the lines is kept and matters, because command() uses the first rule that applies.
Result<std::vector<Rule>> ParseRules(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // Without a newline this was the last line, and the empty view ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    Rule r;
    WTRY_WRAP(json::DecodeStrict(line, r), "rule");
    // Compiled only to report a bad pattern early; Start() compiles its own copy to keep.
    RE2 probe(r.match);
    if (!probe.ok()) return Fail("rule: bad pattern " + r.match + ": " + probe.error());
    rules.push_back(std::move(r));
  }
  return rules;
}

struct FakeWinRM::Impl {
  FakeOptions opts;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  mutable std::mutex mu;  // guards everything below
  std::vector<std::string> log;
  std::ofstream logFile;
  std::map<std::string, std::unique_ptr<Acceptor>> conns;  // by peer address
  // Shell id to command id to result, so erasing a shell drops its commands as well.
  std::map<std::string, std::map<std::string, Command>> shells;
  std::map<std::string, std::string> files;
  std::vector<RuleState> rules;

  // Builds one JSON object through fill, then appends it to the log under mu. The mutex is not
  // recursive, so a caller that already holds it would deadlock here.
  void record(const std::function<void(json::Writer&)>& fill) {
    std::string line;
    json::Writer w(line);
    w.BeginObject();
    fill(w);
    w.EndObject();
    std::lock_guard lock(mu);
    log.push_back(line);
    if (logFile.is_open()) {
      logFile << line << '\n';
      // Flushed line by line so that a reader of the file sees an event as soon as it is recorded.
      logFile.flush();
    }
  }
  void event(std::string_view name, const std::function<void(json::Writer&)>& more) {
    record([&](json::Writer& w) {
      w.Key("event");
      w.String(name);
      more(w);
    });
  }

  // Takes a request through its gates in order: a Negotiate header is a sign-in step, anything
  // else needs a completed sign-in from the same peer, then an encrypted body that unwraps to the
  // declared length, then XML that parses. The first gate that fails decides the status.
  void handle(http::ResponseWriter& w, http::Request& r) {
    // The limit is 16 << 20, or 16,777,216 bytes.
    auto body = r.readBody(16 << 20);
    if (!body) {
      w.writeHeader(400);
      return;
    }
    const std::string peer = r.remoteAddr();
    std::string auth = r.header("Authorization");
    if (auth.starts_with("Negotiate ")) {
      signIn(w, peer, auth.substr(10));
      return;
    }
    Acceptor* acc = nullptr;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(peer);
      // A handshake that is only half done counts as not signed in and gets the 401 below.
      if (it != conns.end() && it->second->Complete()) acc = it->second.get();
    }
    if (!acc) {
      w.header().set("WWW-Authenticate", "Negotiate");
      w.writeHeader(401);
      return;
    }
    if (!remote::IsEncryptedContentType(r.header("Content-Type"))) {
      event("refused", [](json::Writer& j) {
        j.Key("reason");
        j.String("unencrypted body");
      });
      w.writeHeader(401);
      return;
    }
    auto parts = remote::DecodeEncrypted(*body);
    Result<std::string> plain = parts ? acc->Unwrap(parts->signature + parts->sealed)
                                      : Result<std::string>(std::unexpected(parts.error()));
    // If the decoding failed, plain holds that error and the test stops at its first half, so
    // parts is not dereferenced.
    if (!plain || plain->size() != parts->plainLength) {
      std::string why = plain ? "length mismatch" : plain.error().message();
      event("refused", [&](json::Writer& j) {
        j.Key("reason");
        j.String(why);
      });
      w.writeHeader(400);
      return;
    }
    auto doc = soap::Document::Parse(*plain);
    if (!doc) {
      w.writeHeader(400);
      return;
    }
    dispatch(w, *acc, *doc);
  }

  // Runs one step of the handshake for this peer. A step that leaves it unfinished sends the reply
  // token back with a 401, the completing step gets a 200, and a failure gets a bare 401.
  void signIn(http::ResponseWriter& w, const std::string& peer, const std::string& token64) {
    auto token = DecodeStdBase64(token64);
    std::string user = token ? PresentedUser(*token) : "";
    std::unique_lock lock(mu);
    // A new peer gets a null pointer here, filled on the next line. In an NTLM message the type
    // follows an eight-byte signature, so the byte at index 8 is 1 for a NEGOTIATE.
    auto& acc = conns[peer];
    // A NEGOTIATE starts over on this connection.
    if (!acc || (token && token->size() > 8 && (*token)[8] == 1)) acc = std::make_unique<Acceptor>();
    Result<std::string> reply = token ? acc->Step(*token) : Result<std::string>(std::unexpected(token.error()));
    bool complete = acc->Complete();
    // Released before event(), which locks mu itself.
    lock.unlock();
    // Middle steps are not logged, so an attempt leaves an auth event only when it fails or
    // completes.
    if (!reply || complete) {
      event("auth", [&](json::Writer& j) {
        j.Key("user");
        j.String(user);
        j.Key("ok");
        j.Bool(reply.has_value());
      });
    }
    if (!reply) {
      std::lock_guard again(mu);
      // Forgets the failed context, so the peer's next token starts with a new Acceptor.
      conns.erase(peer);
      w.header().set("WWW-Authenticate", "Negotiate");
      w.writeHeader(401);
      return;
    }
    if (complete) {
      w.writeHeader(200);
      return;
    }
    w.header().set("WWW-Authenticate", "Negotiate " + EncodeStdBase64(*reply));
    w.writeHeader(401);
  }

  // Encrypts an envelope with the connection's own context and sends it. Faults go this way too,
  // with their own status.
  void reply(http::ResponseWriter& w, Acceptor& acc, int status, const std::string& env) {
    auto wrapped = acc.Wrap(env);
    if (!wrapped) {
      w.writeHeader(500);
      return;
    }
    // The first 16 bytes of the wrapped message are the signature and the rest is the sealed text,
    // the same order in which handle() joins them. The length sent is that of the plain envelope.
    std::string body = remote::EncodeEncrypted(wrapped->substr(0, 16), wrapped->substr(16), env.size());
    w.header().set("Content-Type", std::string(remote::kEncryptedContentType));
    w.writeHeader(status);
    (void)w.write(body);
  }

  void action(std::string_view name) {
    event("action", [&](json::Writer& j) {
      j.Key("action");
      j.String(name);
      j.Key("encrypted");
      // Constant, because handle() turns unencrypted bodies away before dispatch.
      j.Bool(true);
    });
  }

  void dispatch(http::ResponseWriter& w, Acceptor& acc, const soap::Document& doc) {
    std::string act(TrimSpace(doc.First("//a:Action").value_or("")));
    std::string shell(TrimSpace(doc.First("//w:Selector[@Name='ShellId']").value_or("")));
    if (act == soap::kActionCreate) {
      action("Create");
      std::string id = newID();
      {
        std::lock_guard lock(mu);
        // Indexing alone creates the shell, with no commands in it.
        shells[id];
      }
      reply(w, acc, 200,
            envelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/CreateResponse",
                     "<x:ResourceCreated><a:Address>http://fake/wsman</a:Address><a:ReferenceParameters>"
                     "<w:ResourceURI>" + std::string(soap::kResourceCmd) +
                         "</w:ResourceURI><w:SelectorSet><w:Selector Name=\"ShellId\">" + id +
                         "</w:Selector></w:SelectorSet></a:ReferenceParameters></x:ResourceCreated>"));
    } else if (act == soap::kActionCommand) {
      action("Command");
      command(w, acc, shell, doc.First("//rsp:CommandLine/rsp:Command").value_or(""));
    } else if (act == soap::kActionReceive) {
      action("Receive");
      receive(w, acc, shell, doc.First("//rsp:DesiredStream/@CommandId").value_or(""));
    } else if (act == soap::kActionSignal) {
      action("Signal");
      // A signal is only acknowledged; the stored result stays as it is.
      reply(w, acc, 200, envelope(std::string(soap::kActionSignal) + "Response", "<rsp:SignalResponse/>"));
    } else if (act == soap::kActionDelete) {
      action("Delete");
      {
        std::lock_guard lock(mu);
        shells.erase(shell);
      }
      reply(w, acc, 200, envelope(std::string(soap::kActionDelete) + "Response", ""));
    } else {
      w.writeHeader(400);
    }
  }

  // Works out the whole result of a command before answering with its id: decode the script, log
  // it, find the payload, pick a rule, change the files, wait, store. The order matters, since the
  // payload must be read before the file is erased, and a refusal by rule must come before any
  // change.
  void command(http::ResponseWriter& w, Acceptor& acc, const std::string& shell,
               const std::string& line) {
    std::string script = line;
    bool prefixed = false;
    if (line.starts_with(kEncoded)) {
      auto bytes = DecodeStdBase64(line.substr(kEncoded.size()));
      // Text that is not valid base64 becomes an empty script, which is still logged and matched.
      script = bytes ? DecodeUTF16LE(*bytes) : "";
      if (script.starts_with(kPrefix)) {
        prefixed = true;
        // Dropped so that the full-match patterns and the rules see only the script itself.
        script.erase(0, kPrefix.size());
      }
    }
    event("script", [&](json::Writer& j) {
      j.Key("script");
      j.String(script);
      j.Key("prefixed");
      j.Bool(prefixed);
    });

    Script s = classify(script);
    Command out;
    // Rules are matched against this text. For a runner whose file decodes it is the payload, so a
    // rule can be written for the real script and not for its wrapper.
    std::string matched = script;
    std::optional<std::string> payload;
    if (s.kind == Script::Runner) {
      std::lock_guard lock(mu);
      auto f = files.find(s.path);
      if (f != files.end()) {
        std::string b = f->second;
        // The same whitespace stripping the runner script does, since the file may have been
        // written in several pieces.
        std::erase_if(b, [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; });
        auto decoded = DecodeStdBase64(b);
        if (decoded) payload = *decoded;
      }
      if (payload) matched = *payload;
    }

    // Still valid after the lock is released, because the rules vector is filled in Start() and
    // not resized later.
    const Rule* rule = nullptr;
    {
      std::lock_guard lock(mu);
      for (auto& rs : rules) {
        if (!RE2::PartialMatch(matched, *rs.re)) continue;
        // Counts only commands that get this far down the list. With two rules of the same pattern
        // and nth 1, the first command takes rule one; the second raises rule one to 2, passes it
        // by, and takes rule two, whose own count is now 1.
        rs.seen++;
        if (rs.rule.nth > 0 && rs.seen != rs.rule.nth) continue;
        rule = &rs.rule;
        break;
      }
    }
    // Answered in plain HTML, outside the encryption, with no command stored and the files
    // untouched.
    if (rule && rule->http != 0) {
      w.header().set("Content-Type", "text/html");
      w.writeHeader(int(rule->http));
      (void)w.write("<html><body>refused by rule</body></html>");
      return;
    }

    // Effects on the virtual files come before any delay, as a host would
    // have made them while the client waited.
    switch (s.kind) {
      case Script::Create:
        event("create", [&](json::Writer& j) {
          j.Key("path");
          j.String(s.path);
          j.Key("protected");
          j.Bool(s.isProtected);
        });
        {
          std::lock_guard lock(mu);
          // An existing file is emptied, in line with the script's -Force.
          files[s.path] = "";
        }
        break;
      case Script::Append:
        event("append", [&](json::Writer& j) {
          j.Key("path");
          j.String(s.path);
          j.Key("chars");
          j.Int(int64_t(s.value.size()));
        });
        {
          std::lock_guard lock(mu);
          files[s.path] += s.value;
        }
        break;
      case Script::Remove:
      // A runner deletes its file whether or not the payload decoded, as the script's finally
      // block would. An explicit Remove is logged even if there was no such file, a runner's
      // removal only if there was one.
      case Script::Runner: {
        bool existed = false;
        {
          std::lock_guard lock(mu);
          existed = files.erase(s.path) > 0;
        }
        if (existed || s.kind == Script::Remove) {
          event("remove", [&](json::Writer& j) {
            j.Key("path");
            j.String(s.path);
          });
        }
        if (s.kind == Script::Runner) {
          if (!payload) {
            out.err = "Get-Content : Cannot find path '" + s.path + "' because it does not exist.";
            out.exit = 1;
          } else {
            event("payload", [&](json::Writer& j) {
              j.Key("script");
              j.String(*payload);
            });
          }
        }
        break;
      }
      case Script::Plain:
        break;
    }
    // A matching rule replaces the whole result, including the missing-file error set above. With
    // no rule, the other scripts end with empty output and exit code 0.
    if (rule) {
      out.out = rule->stdoutText;
      out.err = rule->stderrText;
      out.exit = rule->exit;
      out.timedOutLeft = rule->timedOut;
      // Sleeps without holding mu. The command's id is not sent yet, so the delay holds up the
      // Command answer and not a later Receive.
      if (rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
    }
    std::string id = newID();
    {
      std::lock_guard lock(mu);
      shells[shell][id] = out;
    }
    reply(w, acc, 200,
          envelope(std::string(soap::kActionCommand) + "Response",
                   "<rsp:CommandResponse><rsp:CommandId>" + id + "</rsp:CommandId></rsp:CommandResponse>"));
  }

  // Answers with the complete output and exit code in one response, or with a timeout fault first
  // if the rule asked for it. An unknown shell or command id gets a 400.
  void receive(http::ResponseWriter& w, Acceptor& acc, const std::string& shell, const std::string& id) {
    Command c;
    bool timedOut = false;
    {
      std::lock_guard lock(mu);
      auto s = shells.find(shell);
      if (s == shells.end() || !s->second.count(id)) {
        w.writeHeader(400);
        return;
      }
      Command& cmd = s->second[id];
      // Counts down in the stored command, not in a copy. With timedOut 2, the first two Receives
      // get the fault and the third gets the output.
      if (cmd.timedOutLeft > 0) {
        cmd.timedOutLeft--;
        timedOut = true;
      } else {
        // Copied so that encoding and sending happen without the lock; the entry stays, and a
        // repeated Receive gets the same output.
        c = cmd;
      }
    }
    if (timedOut) {
      reply(w, acc, 500, timedOutFault());
      return;
    }
    // Output in chunks, as a host sends it, so the client must join them.
    std::string streams;
    for (const auto& [name, text] : {std::pair{"stdout", &c.out}, std::pair{"stderr", &c.err}}) {
      // 2,500 bytes go out as pieces of 1,000, 1,000 and 500. Each piece is encoded by itself and
      // may carry padding, so it has to be decoded before joining, and a cut can fall inside a
      // UTF-8 character.
      for (size_t at = 0; at < text->size(); at += 1000) {
        streams += "<rsp:Stream Name=\"" + std::string(name) + "\" CommandId=\"" + id + "\">" +
                   EncodeStdBase64(text->substr(at, 1000)) + "</rsp:Stream>";
      }
      // Sent for both streams, even when the text is empty and the loop above added nothing.
      streams += "<rsp:Stream Name=\"" + std::string(name) + "\" CommandId=\"" + id + "\" End=\"true\"></rsp:Stream>";
    }
    reply(w, acc, 200,
          envelope(std::string(soap::kActionReceive) + "Response",
                   "<rsp:ReceiveResponse>" + streams + "<rsp:CommandState CommandId=\"" + id +
                       "\" State=\"" + std::string(soap::kStateDone) + "\"><rsp:ExitCode>" +
                       std::to_string(c.exit) + "</rsp:ExitCode></rsp:CommandState></rsp:ReceiveResponse>"));
  }
};

FakeWinRM::FakeWinRM() : impl_(std::make_unique<Impl>()) {}

// The server is closed before the join so that Serve() can return. After a failed Start() there
// may be no server or no thread, hence the two checks.
FakeWinRM::~FakeWinRM() {
  if (impl_->server) impl_->server->Close();
  if (impl_->serving.joinable()) impl_->serving.join();
}

// Prepares the rules and the log before listening, so no request can arrive ahead of them.
// Listening happens on the caller's thread, which lets a bind error be returned and makes Addr()
// usable on return.
Result<std::unique_ptr<FakeWinRM>> FakeWinRM::Start(const std::string& addr, FakeOptions options) {
  std::unique_ptr<FakeWinRM> f(new FakeWinRM());
  Impl& im = *f->impl_;
  im.opts = std::move(options);
  if (!im.opts.usersFile.empty()) SetUserFile(im.opts.usersFile);
  for (const auto& r : im.opts.rules) {
    // Compiled and checked here as well, since options built in code need not have passed through
    // ParseRules().
    RuleState rs{r, std::make_unique<RE2>(r.match), 0};
    if (!rs.re->ok()) return Fail("rule: bad pattern " + r.match);
    im.rules.push_back(std::move(rs));
  }
  if (!im.opts.logPath.empty()) {
    im.logFile.open(im.opts.logPath, std::ios::app);
    if (!im.logFile) return Fail("open log " + im.opts.logPath);
  }
  // The handler keeps a reference to the Impl, which lives on the heap and stays put when the
  // returned pointer is moved.
  im.server = std::make_unique<http::Server>(
      [&im](http::ResponseWriter& w, http::Request& r) { im.handle(w, r); });
  WTRY(im.server->Listen(addr));
  im.serving = std::thread([&im] { (void)im.server->Serve(); });
  return f;
}

// Keeps the port fixed and varies the address, starting at random so that fakes running side by
// side seldom collide. Any error from Start() leads to another try, up to 50, and the last one is
// returned.
Result<std::unique_ptr<FakeWinRM>> FakeWinRM::StartOnLoopback(FakeOptions options) {
  auto bytes = RandomBytes(2);
  if (!bytes) return std::unexpected(bytes.error());
  unsigned x = uint8_t((*bytes)[0]), y = uint8_t((*bytes)[1]);
  Error last("no loopback address was free");
  for (int attempt = 0; attempt < 50; attempt++) {
    std::string addr = "127.42." + std::to_string((x + unsigned(attempt) / 250) % 256) + "." +
                       std::to_string(1 + (y + unsigned(attempt)) % 250) + ":5985";
    // Options are passed as a copy because a later attempt may need them again.
    auto f = Start(addr, options);
    if (f) return f;
    last = f.error();
  }
  return std::unexpected(last);
}

std::string FakeWinRM::Host() const {
  std::string a = Addr();
  return a.substr(0, a.rfind(':'));
}

std::string FakeWinRM::Addr() const { return impl_->server->Addr(); }

// Returns a copy taken under the lock, so the caller can read it while requests are still being
// served.
std::vector<std::string> FakeWinRM::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Lists the paths still present, in sorted order because the table is a std::map.
std::vector<std::string> FakeWinRM::Files() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : impl_->files) out.push_back(k);
  return out;
}

}  // namespace wendrel::testing::winrm
