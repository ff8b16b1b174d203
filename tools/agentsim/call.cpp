/*
 * Makes one unary gRPC call to the agent service and prints the outcome for scripts. RunCall picks
 * the stub method by name and hands it to the call template, which parses the text-format request,
 * opens a channel, sets a deadline and waits for the reply. Local trouble, such as request text
 * that does not parse or an unreadable PEM file, ends before anything is sent and goes to err; a
 * failed RPC goes to out. Nothing is kept between calls: the channel, stub and context live for a
 * single call.
 */
#include "tools/agentsim/call.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "wendrel.grpc.pb.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {

namespace {

namespace v1 = wendrel::v1;
namespace pb = google::protobuf;

// The option name only serves the error text, so a message can say which of --ca, --cert or --key
// named the bad path. An empty file is not an error here and gives an empty string.
Result<std::string> readFile(std::string_view option, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Fail(fmt::format("read {} {}: {}", option, path, std::strerror(errno)),
                ErrorKind::Invalid);
  }
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at end of file and on an error, so ferror has to tell them apart. Opening
  // a directory on Linux, for instance, succeeds and only the read fails.
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno and so spoil the reason in the message.
  int savedErrno = errno;
  std::fclose(f);
  if (failed) {
    return Fail(fmt::format("read {} {}: {}", option, path, std::strerror(savedErrno)),
                ErrorKind::Invalid);
  }
  return data;
}

// Keeps the first parse error with its position, counted from 1 as editors do.
class FirstError : public pb::io::ErrorCollector {
 public:
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (!text_.empty()) return;
    text_ = fmt::format("line {}, column {}: {}", line + 1, column + 1, message);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fills request from the argument or from in. When o.request is absent, text stays empty and is
// still parsed, which gives a request with no fields set.
Status parseRequest(const CallOptions& o, std::istream& in, pb::Message* request) {
  std::string text;
  if (o.request && *o.request == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("read the request from standard input failed", ErrorKind::Invalid);
  } else if (o.request) {
    text = *o.request;
  }
  pb::TextFormat::Parser parser;
  FirstError errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, request)) {
    return Fail(fmt::format("request for {} does not parse: {}", o.call,
                            errors.text().empty() ? "invalid text" : errors.text()),
                ErrorKind::Invalid);
  }
  return Ok();
}

// Chooses between a plain and a TLS channel by whether a CA file is given. Creating the channel
// does not connect; that happens with the first RPC, so an unreachable address shows up as an RPC
// failure and not as an error from here.
Result<std::shared_ptr<grpc::Channel>> openChannel(const CallOptions& o) {
  grpc::ChannelArguments args;
  // The centre does not limit its replies, so neither do we.
  args.SetMaxReceiveMessageSize(-1);
  // Talk to the address given, never through an HTTP proxy from the
  // environment: a test must reach the centre it started.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (o.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (o.caFile.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    WASSIGN(ssl.pem_root_certs, readFile("--ca", o.caFile));
    if (!o.certFile.empty()) {
      WASSIGN(ssl.pem_cert_chain, readFile("--cert", o.certFile));
      // The key is read whenever a certificate is given, without a check of its own;
      // ParseCommandLine has already refused one without the other.
      WASSIGN(ssl.pem_private_key, readFile("--key", o.keyFile));
    }
    creds = grpc::SslCredentials(ssl);
    // Every agent-channel certificate names the same service name rather than
    // the host it runs on, so the address alone cannot be checked against it.
    args.SetSslTargetNameOverride(o.serverName);
  }
  return grpc::CreateCustomChannel(o.addr, creds, args);
}

// Naming the method's shape this way lets the compiler deduce Request and Reply from a pointer
// such as &Stub::RegisterHost, so RunCall need not spell out the message types.
template <class Request, class Reply>
using StubMethod = grpc::Status (v1::AgentService::Stub::*)(grpc::ClientContext*, const Request&,
                                                            Reply*);

template <class Request, class Reply>
int call(const CallOptions& o, StubMethod<Request, Reply> method, std::istream& in,
         std::ostream& out, std::ostream& err) {
  Request request;
  // Parsed before the channel is opened, so bad text is reported without touching the certificate
  // files or the network.
  if (Status s = parseRequest(o, in, &request); !s) {
    err << "wendrel-agentsim: " << s.error().message() << "\n";
    return kExitUsage;
  }
  Result<std::shared_ptr<grpc::Channel>> channel = openChannel(o);
  if (!channel) {
    err << "wendrel-agentsim: " << channel.error().message() << "\n";
    return kExitUsage;
  }
  std::unique_ptr<v1::AgentService::Stub> stub = v1::AgentService::NewStub(*channel);

  grpc::ClientContext ctx;
  // Capped so a huge --timeout cannot overflow the clock; a year is forever here.
  constexpr double kMaxTimeoutSeconds = 365.0 * 24 * 3600;
  // The deadline is a point in time, fixed after the request has been read: a slow standard input
  // does not use up the timeout, but connecting to the centre does.
  ctx.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(std::min(o.timeoutSeconds, kMaxTimeoutSeconds))));
  Reply reply;
  grpc::Status status = ((*stub).*method)(&ctx, request, &reply);
  if (!status.ok()) {
    out << StatusCodeName(status.error_code()) << ": " << status.error_message() << "\n";
    out.flush();
    return kExitRPCFailure;
  }
  // A reply with no fields set prints as nothing, so the exit status and not the output tells
  // success.
  std::string text;
  pb::TextFormat::Printer printer;
  printer.PrintToString(reply, &text);
  out << text;
  out.flush();
  return kExitOK;
}

}  // namespace

// The returned views point at string literals and stay valid for the whole run. Code 14, for
// example, gives "UNAVAILABLE".
std::string_view StatusCodeName(int code) {
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

// A new call needs a branch here as well as an entry in kCallNames, which the command line is
// checked against; a name known only there would end in the error below.
int RunCall(const CallOptions& o, std::istream& in, std::ostream& out, std::ostream& err) {
  using Stub = v1::AgentService::Stub;
  if (o.call == "RegisterHost") return call(o, &Stub::RegisterHost, in, out, err);
  if (o.call == "PullDesiredState") return call(o, &Stub::PullDesiredState, in, out, err);
  if (o.call == "ReportStatus") return call(o, &Stub::ReportStatus, in, out, err);
  if (o.call == "ReportJobResult") return call(o, &Stub::ReportJobResult, in, out, err);
  err << "wendrel-agentsim: unknown call " << o.call << "\n";
  return kExitUsage;
}

}  // namespace wendrel::agentsim
