// wendrel-agentsim is what acceptance scripts drive, so most of these tests
// run the real executable and read its output and exit status the way a
// script does, against a small in-process AgentService on loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/agentsim/command_line.h"
#include "wendrel.grpc.pb.h"
#include "wendrel.pb.h"

// POSIX leaves this declaration to the program. runAgentsim passes it on so the child gets the
// test's environment.
extern char** environ;

namespace {

namespace v1 = wendrel::v1;
namespace as = wendrel::agentsim;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Command line, parsed in process.

as::Command mustParse(std::vector<std::string_view> args) {
  // Parses args that should be valid. A failure is recorded but does not stop the test: the caller
  // gets a default Command, and its own expectations then run against that.
  auto cmd = as::ParseCommandLine(args);
  // error() may only be asked for when parsing failed, hence the conditional in the message.
  EXPECT_TRUE(cmd.has_value()) << (cmd ? "" : cmd.error().message());
  return cmd.value_or(as::Command{});
}

// Checks the defaults first, then every option this test knows, mixing the "--name value" and
// "--name=value" forms so that both are covered.
TEST(AgentsimCommandLine, CallMode) {
  as::Command c = mustParse({"--addr", "127.0.0.1:9443", "PullDesiredState"});
  EXPECT_EQ(c.mode, as::Mode::Call);
  EXPECT_EQ(c.call.addr, "127.0.0.1:9443");
  EXPECT_EQ(c.call.call, "PullDesiredState");
  // A request left out is kept apart from an empty one: here there is no value, while an explicit
  // "" at the end of this test gives an empty string.
  EXPECT_FALSE(c.call.request.has_value());
  EXPECT_EQ(c.call.serverName, "wendrel-centre");
  EXPECT_EQ(c.call.timeoutSeconds, 10);
  EXPECT_FALSE(c.call.gzip);
  EXPECT_TRUE(c.call.caFile.empty());

  c = mustParse({"--addr=[::1]:1", "--ca", "ca.pem", "--cert=c.pem", "--key", "k.pem",
                 "--server-name=centre.lab", "--timeout=2.5", "--gzip", "RegisterHost",
                 R"(host_name:"hv7")"});
  EXPECT_EQ(c.call.addr, "[::1]:1");
  EXPECT_EQ(c.call.caFile, "ca.pem");
  EXPECT_EQ(c.call.certFile, "c.pem");
  EXPECT_EQ(c.call.keyFile, "k.pem");
  EXPECT_EQ(c.call.serverName, "centre.lab");
  EXPECT_EQ(c.call.timeoutSeconds, 2.5);
  EXPECT_TRUE(c.call.gzip);
  EXPECT_EQ(c.call.call, "RegisterHost");
  EXPECT_EQ(c.call.request, R"(host_name:"hv7")");

  // A switch can be turned off with an explicit value. Parsing leaves "-" as it is;
  // RequestFromStandardInput covers what the program does with it.
  c = mustParse({"--gzip=false", "--addr", "h:1", "--timeout", "3", "ReportStatus", "-"});
  EXPECT_FALSE(c.call.gzip);
  EXPECT_EQ(c.call.timeoutSeconds, 3);
  EXPECT_EQ(c.call.request, "-");

  c = mustParse({"--addr", "h:1", "ReportJobResult", ""});
  EXPECT_EQ(c.call.request, "");
}

// Help wins even where the rest would be refused: the third case names a call that does not exist
// and still parses. The subcommands are given as the first argument.
TEST(AgentsimCommandLine, ModeFromFirstArgument) {
  struct Case {
    std::vector<std::string_view> args;
    as::Mode mode;
  };
  const std::vector<Case> cases = {
      {{"--help"}, as::Mode::Help},
      {{"-h"}, as::Mode::Help},
      {{"--addr", "h:1", "--help", "NoSuchCall"}, as::Mode::Help},
      {{"issue-cert", "--db", "postgres://x", "--name", "hv7", "--out", "/tmp"},
       as::Mode::IssueCert},
      {{"bench", "--addr", "h:1"}, as::Mode::Bench},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(mustParse(c.args).mode, c.mode);
  }
}

// Each case must fail with a message containing want. Matching a part of the text leaves the rest
// of the wording free to change.
TEST(AgentsimCommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // "bench" after an option is read as a CALL and is unknown, so subcommands count only in first
  // place. "--timeout -1" takes "-1" as the value and then refuses it as not positive, and does
  // not treat it as another option.
  const std::vector<Case> cases = {
      {{}, "missing CALL"},
      {{"--addr", "h:1"}, "missing CALL"},
      {{"PullDesiredState"}, "--addr is required"},
      {{"--addr", "h:1", "pulldesiredstate"}, R"(unknown call "pulldesiredstate")"},
      {{"--addr", "h:1", "bench"}, R"(unknown call "bench")"},
      {{"--addr", "h:1", "--verbose", "RegisterHost"}, "unknown option --verbose"},
      {{"-addr", "h:1", "RegisterHost"}, "unknown option -addr"},
      {{"--addr"}, "option --addr needs a value"},
      {{"--addr", "h:1", "--timeout"}, "option --timeout needs a value"},
      {{"--addr", "h:1", "--timeout", "0", "RegisterHost"}, "--timeout wants a positive"},
      {{"--addr", "h:1", "--timeout", "-1", "RegisterHost"}, "--timeout wants a positive"},
      {{"--addr", "h:1", "--timeout", "10s", "RegisterHost"}, "--timeout wants a positive"},
      {{"--addr", "h:1", "--timeout=inf", "RegisterHost"}, "--timeout wants a positive"},
      {{"--addr", "h:1", "--gzip=yes", "RegisterHost"}, "--gzip wants true or false"},
      {{"--addr", "h:1", "--ca", "c", "--cert", "c", "RegisterHost"}, "--cert and --key go"},
      {{"--addr", "h:1", "--ca", "c", "--key", "k", "RegisterHost"}, "--cert and --key go"},
      {{"--addr", "h:1", "--cert", "c", "--key", "k", "RegisterHost"}, "need --ca"},
      {{"--addr", "h:1", "--server-name=", "RegisterHost"}, "--server-name may not be empty"},
      {{"--addr", "h:1", "RegisterHost", "--gzip"}, "options come before CALL"},
      {{"--addr", "h:1", "RegisterHost", "", "extra"}, R"(unexpected argument "extra")"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined arguments label a failure, since several cases share the same expected text.
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto cmd = as::ParseCommandLine(c.args);
    // Fatal on purpose: error() on the next line needs a failed result.
    ASSERT_FALSE(cmd.has_value());
    EXPECT_THAT(cmd.error().message(), HasSubstr(c.want));
  }
}

// ---------------------------------------------------------------------------
// Running the executable.

struct Outcome {
  // Stays -1 when the program could not be started, a value no exited child can report.
  int exitCode = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. On failure path_
  // stays empty, which callers can test and the destructor respects.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wendrel-agentsim-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path path_;
};

// Runs wendrel-agentsim with args and stdinText on its standard input.
Outcome runAgentsim(const std::vector<std::string>& args, const std::string& stdinText = "") {
  // Each run has a directory of its own, removed on return, after both output files have been read
  // into the result.
  TempDir dir;
  fs::path in = dir.write("stdin", stdinText);
  fs::path out = dir.path() / "stdout", err = dir.path() / "stderr";

  posix_spawn_file_actions_t actions;
  // The child's streams are files, not pipes. It can write any amount without waiting for a
  // reader, so the test can simply wait for it to exit and read the output afterwards.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argvStrings = {WENDREL_AGENTSIM_BIN};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStrings, which must not change until the spawn is done. The list
  // has to end with a null pointer.
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  Outcome r;
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not search PATH, so argv[0] must be a
  // usable path to the executable.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  int status = 0;
  // A signal can interrupt the wait; only EINTR is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal is mapped as a shell does it: SIGABRT, 6, becomes 134. A crash is thus not
  // mistaken for the tool's own statuses 1 and 2.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readAll(out);
  r.err = readAll(err);
  return r;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reveals the number. The result is 0 if either
  // call fails.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

TEST(AgentsimProcess, HelpNamesCallsAndSubcommands) {
  Outcome r = runAgentsim({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  for (const char* name : {"RegisterHost", "PullDesiredState", "ReportStatus", "ReportJobResult",
                           "issue-cert", "bench"}) {
    EXPECT_THAT(r.out, HasSubstr(name));
  }
}

// Nothing listens on addr, so an attempted call would end with status 1, as in
// NothingListeningIsUnavailable. Status 2 with empty standard output shows that the mistake was
// reported as an input error instead.
TEST(AgentsimProcess, UsageAndInputErrorsExit2) {
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {{"--addr", addr, "PullDesiredState", R"(host_nme:"x")"}, "", "line 1, column 9"},
      {{"--addr", addr, "PullDesiredState", "-"},
       "host_name:\"x\"\nknown_generation: \"two\"",
       "line 2, column 19"},
      {{"--addr", addr, "RegisterHost", "host_name:"}, "", "does not parse"},
      {{"--addr", addr, "Register"}, "", R"(unknown call "Register")"},
      {{"PullDesiredState", R"(host_name:"x")"}, "", "--addr is required"},
      {{"--addr", addr, "--bogus", "PullDesiredState"}, "", "unknown option --bogus"},
      {{"--addr", addr, "--ca", "/nonexistent/ca.pem", "RegisterHost", R"(host_name:"x")"},
       "",
       "read --ca /nonexistent/ca.pem: No such file or directory"},
      {{}, "", "missing CALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    Outcome r = runAgentsim(c.args, c.stdinText);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.wantErr));
  }
}

// A failed call exits 1 and reports on standard output, unlike usage errors, which go to standard
// error. The IPv6 case also checks that a bracketed address is accepted.
TEST(AgentsimProcess, NothingListeningIsUnavailable) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    Outcome r = runAgentsim({"--addr", host + ":" + std::to_string(freePort()), "PullDesiredState",
                             R"(host_name:"x")"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, StartsWith("UNAVAILABLE: "));
    // The first line break must also be the last character.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line: " << r.out;
  }
}

// ---------------------------------------------------------------------------
// A fake centre: answers from the request so the tests can see what arrived.

class FakeAgentService final : public v1::AgentService::Service {
 public:
  // uid: the client certificate's common name, if any.
  grpc::Status RegisterHost(grpc::ServerContext* ctx, const v1::RegisterHostRequest* req,
                            v1::RegisterHostResponse* resp) override {
    // EmptyRequestIsSent relies on this refusal to show that an empty message really arrived.
    if (req->host_name().empty()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "host_name is required"};
    }
    // Without a client certificate there is no such property, the loop does not run and uid stays
    // empty, so the printed reply has no uid line.
    for (const auto& cn : ctx->auth_context()->FindPropertyValues("x509_common_name"))
      resp->set_uid(std::string(cn.data(), cn.size()));
    resp->set_known(true);
    return grpc::Status::OK;
  }

  grpc::Status PullDesiredState(grpc::ServerContext*, const v1::PullDesiredStateRequest* req,
                                v1::PullDesiredStateResponse* resp) override {
    // Leaves the reply at its defaults for AllZeroReplyPrintsNothing.
    if (req->host_name() == "absent") return grpc::Status::OK;
    resp->set_has_desired_state(true);
    v1::Host* h = resp->mutable_host();
    h->mutable_meta()->set_name(req->host_name());
    // Derived from the request, so a test sees that the number arrived: a known generation of 3
    // comes back as 4.
    h->mutable_meta()->set_generation(req->known_generation() + 1);
    (*h->mutable_meta()->mutable_labels())["zone"] = "b";
    (*h->mutable_meta()->mutable_labels())["rack"] = "7";
    h->mutable_spec()->mutable_windows_licence()->set_edition("Datacenter");
    h->mutable_spec()->set_reboot_policy(v1::REBOOT_POLICY_IF_NEEDED);
    // Setting an optional field to false still marks it present, so it must be printed. The vss
    // field below is set for the same reason.
    h->mutable_spec()->mutable_storage()->mutable_iscsi()->set_enable_mpio(false);
    // The cast puts in a number that the test expects to see printed as a bare 9, not as a name.
    h->mutable_status()->set_phase(static_cast<v1::Phase>(9));
    v1::VM* vm = resp->add_vms();
    vm->mutable_meta()->set_name("vm1");
    vm->mutable_spec()->mutable_integration_services()->set_vss(false);
    // The explicit length of 5 keeps the final NUL. Text format writes the first byte, 0x89, in
    // octal as \211 and the NUL as \000.
    vm->mutable_status()->set_screen_png(std::string("\x89PNG\0", 5));
    v1::Job* job = resp->add_jobs();
    // The params that follow are inserted as b, then a, the reverse of the order expected in the
    // output, so the test shows that entries are sorted by key.
    job->set_id("j1");
    job->set_kind("Reboot");
    (*job->mutable_params())["b"] = "2";
    (*job->mutable_params())["a"] = "say \"hi\"";
    job->set_state("Pending");
    return grpc::Status::OK;
  }

  // host_name "slow" holds the call until the client gives up.
  grpc::Status ReportStatus(grpc::ServerContext* ctx, const v1::ReportStatusRequest* req,
                            v1::ReportStatusResponse* resp) override {
    if (req->host_name() == "slow") {
      // Polls every 10 ms until the call is cancelled. The 3000 rounds cap the wait at about 30
      // seconds, so a client that never gives up gets the INTERNAL answer instead of hanging the
      // test.
      for (int i = 0; i < 3000 && !ctx->IsCancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {grpc::StatusCode::INTERNAL, "the client should have given up"};
    }
    {
      // Handlers run on gRPC's threads while the test reads lastReport from its own, so both sides
      // take the lock.
      std::lock_guard lock(mu_);
      lastReport_ = *req;
    }
    resp->set_accepted(true);
    return grpc::Status::OK;
  }

  // job_id holds the status code to answer with, message its text.
  grpc::Status ReportJobResult(grpc::ServerContext*, const v1::ReportJobResultRequest* req,
                               v1::ReportJobResultResponse* resp) override {
    // atoi gives 0 for "0" and for text that is not a number, and both are accepted. Any other
    // number becomes the status, so job_id "7" answers PERMISSION_DENIED.
    int code = std::atoi(req->job_id().c_str());
    if (code != 0) return {static_cast<grpc::StatusCode>(code), req->message()};
    resp->set_accepted(true);
    return grpc::Status::OK;
  }

  v1::ReportStatusRequest lastReport() {
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::lock_guard lock(mu_);
    return lastReport_;
  }

 private:
  std::mutex mu_;
  v1::ReportStatusRequest lastReport_;
};

// Runs a FakeAgentService on a loopback port of its own for as long as the object lives. Tests
// must check ok() before using addr(), because a server that failed to start has no port to offer.
class FakeCentre {
 public:
  // Plain when creds is null. The centre offers no message compression, so
  // neither does the fake: a compressed request is refused.
  explicit FakeCentre(std::shared_ptr<grpc::ServerCredentials> creds = nullptr) {
    grpc::ServerBuilder b;
    // Port 0 asks for any free port; the number chosen is stored in port_ when the server starts.
    b.AddListeningPort("127.0.0.1:0", creds ? creds : grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    server_ = b.BuildAndStart();
  }
  ~FakeCentre() {
    // A deadline of now cancels calls still in progress at once, rather than waiting for their
    // handlers to finish by themselves.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  bool ok() const { return server_ != nullptr && port_ != 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  FakeAgentService& service() { return service_; }

 private:
  // Declared before server_ and so destroyed after it: the server holds a pointer to the service
  // and must go first.
  FakeAgentService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The reply is compared whole, so field order, indentation and escaping are all part of what
// scripts may depend on. A field added to the fake's reply must be added here as well.
TEST(AgentsimCall, PrintsTheReplyAsTextFormat) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  Outcome r = runAgentsim(
      {"--addr", centre.addr(), "PullDesiredState", R"(host_name:"hv7" known_generation:3)"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  // Numbers ascending, not declaration order; map entries by key; an
  // optional false printed; an undefined enum number kept as a number.
  EXPECT_EQ(r.out, R"(has_desired_state: true
host {
  meta {
    name: "hv7"
    generation: 4
    labels {
      key: "rack"
      value: "7"
    }
    labels {
      key: "zone"
      value: "b"
    }
  }
  spec {
    storage {
      iscsi {
        enable_mpio: false
      }
    }
    reboot_policy: REBOOT_POLICY_IF_NEEDED
    windows_licence {
      edition: "Datacenter"
    }
  }
  status {
    phase: 9
  }
}
vms {
  meta {
    name: "vm1"
  }
  spec {
    integration_services {
      vss: false
    }
  }
  status {
    screen_png: "\211PNG\000"
  }
}
jobs {
  id: "j1"
  kind: "Reboot"
  params {
    key: "a"
    value: "say \"hi\""
  }
  params {
    key: "b"
    value: "2"
  }
  state: "Pending"
}
)");
}

// Text format leaves out fields at their defaults, so an empty reply is empty output. A script can
// tell it from a failure only by the exit status, which is 0.
TEST(AgentsimCall, AllZeroReplyPrintsNothing) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  Outcome r = runAgentsim({"--addr", centre.addr(), "PullDesiredState", R"(host_name:"absent")"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Leaving the request out and passing "" must behave alike: the call is made with an empty
// message. The refusal comes from the fake's own check, which proves that the request reached it.
TEST(AgentsimCall, EmptyRequestIsSent) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--addr", centre.addr(), "RegisterHost"},
        std::vector<std::string>{"--addr", centre.addr(), "RegisterHost", ""}}) {
    Outcome r = runAgentsim(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "INVALID_ARGUMENT: host_name is required\n");
  }
}

TEST(AgentsimCall, RequestFromStandardInput) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  std::string big(300000, 'a');  // far more than fits comfortably on a command line
  // The text spans several lines and holds a comment, both of which must be accepted from standard
  // input.
  Outcome r = runAgentsim({"--addr", centre.addr(), "ReportStatus", "-"},
                          "host_name: \"hv7\"\n# a comment\nstatus {\n  computer_name: \"HV7\"\n}\n"
                          "vm_statuses { name: \"vm1\" status { screen_png: \"" +
                              big + "\" } }\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "accepted: true\n");
  // The reply only says "accepted", so what was sent is checked on the server's side.
  v1::ReportStatusRequest got = centre.service().lastReport();
  EXPECT_EQ(got.host_name(), "hv7");
  EXPECT_EQ(got.status().computer_name(), "HV7");
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(got.vm_statuses_size(), 1);
  EXPECT_EQ(got.vm_statuses(0).status().screen_png(), big);
}

TEST(AgentsimCall, RPCFailureIsOneLineWithTheCodeName) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  struct Case {
    int code;
    std::string message, want;
  };
  // The code travels to the fake as job_id and comes back as the call's status, so 3 must be
  // printed as INVALID_ARGUMENT. The last case has no message and still keeps the colon and the
  // space after the name.
  const std::vector<Case> cases = {
      {3, "job_id is required", "INVALID_ARGUMENT: job_id is required\n"},
      {7, R"(certificate identity "hv8" may not act for host "hv7")",
       "PERMISSION_DENIED: certificate identity \"hv8\" may not act for host \"hv7\"\n"},
      {16, "a client certificate is required",
       "UNAUTHENTICATED: a client certificate is required\n"},
      {8, "too big", "RESOURCE_EXHAUSTED: too big\n"},
      {13, "internal error", "INTERNAL: internal error\n"},
      {12, "method ReportJobResult not implemented",
       "UNIMPLEMENTED: method ReportJobResult not implemented\n"},
      {9, "", "FAILED_PRECONDITION: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    v1::ReportJobResultRequest req;
    req.set_host_name("hv7");
    req.set_job_id(std::to_string(c.code));
    req.set_message(c.message);
    // Letting protobuf write the request takes care of escaping, which the quotes in the
    // PERMISSION_DENIED message need.
    Outcome r = runAgentsim({"--addr", centre.addr(), "ReportJobResult", req.ShortDebugString()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
  // With code 0 the same call succeeds, so the failures above come from the chosen status and not
  // from the call itself.
  Outcome ok = runAgentsim({"--addr", centre.addr(), "ReportJobResult", R"(job_id:"0")"});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "accepted: true\n");
}

TEST(AgentsimCall, TimeoutIsTheCallDeadline) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  Outcome r = runAgentsim(
      {"--addr", centre.addr(), "--timeout", "0.2", "ReportStatus", R"(host_name:"slow")"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, StartsWith("DEADLINE_EXCEEDED: "));
}

TEST(AgentsimCall, GzipCompressesTheRequest) {
  FakeCentre centre;
  ASSERT_TRUE(centre.ok());
  // Compressible, or gRPC would send it as it is.
  std::string request = R"(host_name:"hv7" cluster_name:")" + std::string(4096, 'c') + "\"";
  // The same request is first sent uncompressed and accepted, so the refusal that follows can only
  // be due to --gzip. The fake has gzip switched off, and its UNIMPLEMENTED answer is the evidence
  // that the request was compressed.
  Outcome plain = runAgentsim({"--addr", centre.addr(), "ReportStatus", request});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, "accepted: true\n");

  Outcome gz = runAgentsim({"--addr", centre.addr(), "--gzip", "ReportStatus", request});
  EXPECT_EQ(gz.exitCode, 1);
  EXPECT_THAT(gz.out, StartsWith("UNIMPLEMENTED: "));
  EXPECT_THAT(gz.out, HasSubstr("gzip"));
}

// ---------------------------------------------------------------------------
// TLS: a throwaway CA, a server certificate naming wendrel-centre and a
// client certificate naming the host.

struct KeyAndCert {
  // Both pointers are owned and freed in the destructor. Copying is disabled because two owners
  // would free them twice. The free functions accept null, so an object that makeCert filled only
  // in part can still be destroyed.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyAndCert() = default;
  KeyAndCert(const KeyAndCert&) = delete;
  KeyAndCert& operator=(const KeyAndCert&) = delete;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string certPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    return drain(b);
  }
  std::string keyPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
    // prompt.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(b);
  }
  static std::string drain(BIO* b) {
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied into the string before the BIO is freed. drain
    // takes ownership of b.
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context tells OpenSSL which certificates are issuer and subject, for extension values that
  // are derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // A value that does not parse gives null. ASSERT leaves only this helper: makeCert carries on,
  // but the test is already marked as failed.
  ASSERT_NE(ext, nullptr) << value;
  // -1 appends at the end. The certificate takes a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed when issuer is null.
void makeCert(KeyAndCert& out, const std::string& cn, const KeyAndCert* issuer,
              const std::string& sans, bool server) {
  // Numbers every certificate of this process differently, since one issuer must not use a serial
  // number twice.
  static std::atomic<long> serial{1};
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  out.cert = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Valid from an hour ago, so a small difference between clocks does no harm, until a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer, and further down is signed with its own key.
  X509* issuerCert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
  // A CA may sign certificates and nothing else. Other certificates may not sign any, and each is
  // limited to the server or the client role, which the peer's verification checks.
  if (issuer == nullptr) {
    addExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(out.cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExt(out.cert, issuerCert, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    addExt(out.cert, issuerCert, NID_subject_alt_name, sans.c_str());
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it. X509_sign returns the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()), 0);
}

// Builds new certificates and a TLS server for each test. The client's files are written to dir_
// because the executable takes paths, while the server is given its PEM text directly.
class AgentsimTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    makeCert(ca_, "test agent CA", nullptr, "", false);
    // Signs nothing. It serves as a --ca file that does not vouch for the server.
    makeCert(otherCA_, "some other CA", nullptr, "", false);
    // Two names, so a test can connect both under the tool's default server name and under one
    // given with --server-name.
    makeCert(server_, "wendrel-centre", &ca_, "DNS:wendrel-centre,DNS:centre.lab.example", true);
    makeCert(client_, "hv7", &ca_, "DNS:hv7", false);
    caFile_ = dir_.write("ca.crt", ca_.certPEM()).string();
    otherCAFile_ = dir_.write("other-ca.crt", otherCA_.certPEM()).string();
    certFile_ = dir_.write("hv7.crt", client_.certPEM()).string();
    keyFile_ = dir_.write("hv7.key", client_.keyPEM()).string();

    // A client certificate is verified when given but not demanded, so one
    // server covers both the server-only and the mutual cases.
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
    // The CA that client certificates are checked against.
    opts.pem_root_certs = ca_.certPEM();
    opts.pem_key_cert_pairs.push_back({server_.keyPEM(), server_.certPEM()});
    centre_ = std::make_unique<FakeCentre>(grpc::SslServerCredentials(opts));
    ASSERT_TRUE(centre_->ok());
  }

  TempDir dir_;
  KeyAndCert ca_, otherCA_, server_, client_;
  std::string caFile_, otherCAFile_, certFile_, keyFile_;
  std::unique_ptr<FakeCentre> centre_;
};

TEST_F(AgentsimTLS, Connects) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mutual",
       {"--ca", caFile_, "--cert", certFile_, "--key", keyFile_},
       "uid: \"hv7\"\nknown: true\n"},
      {"server only", {"--ca", caFile_}, "known: true\n"},
      {"other name on the certificate",
       {"--ca=" + caFile_, "--server-name=centre.lab.example"},
       "known: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--addr", centre_->addr()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"RegisterHost", R"(host_name:"hv7")"});
    Outcome r = runAgentsim(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

// A failed handshake must look like an unreachable server: status 1 and UNAVAILABLE. The three
// cases are an issuer that is not trusted, a name the certificate lacks and a client that does not
// speak TLS at all.
TEST_F(AgentsimTLS, RefusesAServerItCannotVerify) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"untrusted CA", {"--ca", otherCAFile_}},
      {"name not on the certificate", {"--ca", caFile_, "--server-name", "someone-else"}},
      {"plain channel to a TLS server", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A shorter limit than the default keeps the test brief if a connection attempt stalls.
    std::vector<std::string> args = {"--addr", centre_->addr(), "--timeout", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"RegisterHost", R"(host_name:"hv7")"});
    Outcome r = runAgentsim(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, StartsWith("UNAVAILABLE: "));
  }
}

// The server is up and the other files are good, so the missing key is the only thing wrong. It
// counts as an input error, with status 2 and a message naming the option, not as a failed call.
TEST_F(AgentsimTLS, UnreadableKeyIsAnInputError) {
  Outcome r =
      runAgentsim({"--addr", centre_->addr(), "--ca", caFile_, "--cert", certFile_, "--key",
                   (dir_.path() / "missing.key").string(), "RegisterHost", R"(host_name:"hv7")"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("read --key"));
}

}  // namespace
