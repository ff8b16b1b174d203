// The recovery step and the chain that carries it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "centre/grpc/agent_test_support.h"

namespace wendrel::agent {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Both transports run the whole table, and each row gets a Centre of its own. That keeps the
// counts below exact: one log line and three calls reached belong to this row alone.
TEST(GrpcRecovery, ThrowingHandlerAnswersInternalAndTheNextCallIsServed) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    // A fragment to look for, not the full value. The std::out_of_range row leaves its quote open
    // because the text after "basic_string::at" is the standard library's own.
    std::string wantPanic;  // as the log line writes it
  };
  // A thrown int is no std::exception and has no what() to log, so that row expects the fixed text
  // "unknown exception".
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("store exploded"); },
       R"(panic="store exploded")"},
      {"int", [] { throw 7; }, R"(panic="unknown exception")"},
      {"std::out_of_range", [] { (void)std::string("ab").at(5); }, R"(panic="basic_string::at)"},
  };
  for (bool tls : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over mutual TLS" : " over plain"));
      Centre centre(tls);
      ASSERT_TRUE(centre.ok());
      auto stub = newStub(centre.port(), tls ? tlsClient(pki().clients.at("hv7")) : plainClient());

      centre.service().setBehaviour(c.fail);
      ::grpc::Status st = callWith(*stub, Call::PullDesiredState, "hv7");
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
      // The client gets this fixed text. What the exception said is expected in the log alone.
      EXPECT_EQ(st.error_message(), "internal error");

      std::vector<std::string> lines = centre.log().matching(
          {" level=ERROR msg=\"panic in gRPC handler recovered; centre stays up\" "
           "method=/wendrel.v1.AgentService/PullDesiredState ",
           c.wantPanic, " stack="});
      ASSERT_THAT(lines, SizeIs(1));
      // The stack is one quoted value on the one line.
      EXPECT_THAT(lines[0], HasSubstr(" stack=\""));
      // The captured line keeps its closing newline, which is the one counted. A stack written
      // with raw line breaks would raise the count.
      EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);

      // Clears the throwing behaviour. Left in place, it would make the next two calls fail as
      // well.
      centre.service().setBehaviour(nullptr);
      EXPECT_TRUE(callWith(*stub, Call::PullDesiredState, "hv7").ok());
      EXPECT_TRUE(callWith(*stub, Call::ReportStatus, "hv7").ok());
      // The call that threw counts too, since it had reached the service before it failed: one
      // failure and two good calls make three.
      EXPECT_THAT(centre.service().reached(), SizeIs(3));
    }
  }
}

// The chain's own rules, without a network: a default context serves as the
// call's, since neither step below looks at it.
TEST(GrpcRecovery, ChainRunsStepsInOrderThenTheBody) {
  std::vector<std::string> order;
  // Builds a step that records itself on the way in and on the way out. The name is captured by
  // value because the parameter is gone once step returns; order is captured by reference so that
  // all steps write to one list.
  auto step = [&order](std::string name) -> UnaryInterceptor {
    return [&order, name](const UnaryCall& call, const UnaryNext& next) {
      order.push_back(name + ":" + std::string(call.method));
      ::grpc::Status st = next();
      // Status codes are written as numbers, so NOT_FOUND reads as 5 and ABORTED as 10 in the
      // expected lists.
      order.push_back(name + " saw " + std::to_string(st.error_code()));
      return st;
    };
  };
  ::grpc::ServerContext ctx;
  v1::PullDesiredStateRequest req;
  UnaryCall call{ctx, kPullDesiredStateMethod, req, std::string_view("hv7")};
  Chain chain({step("outer"), step("inner")});
  ::grpc::Status st = chain.Run(call, [&] {
    order.push_back("body");
    return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "x");
  });
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::NOT_FOUND);
  // The steps nest: the first one listed enters first and leaves last, and both see the status the
  // body returned.
  EXPECT_THAT(order, ElementsAre("outer:/wendrel.v1.AgentService/PullDesiredState",
                                 "inner:/wendrel.v1.AgentService/PullDesiredState", "body",
                                 "inner saw 5", "outer saw 5"));

  // A step that answers ends the call there.
  order.clear();
  // The second step returns without calling next, so the body is not reached, yet "outer" still
  // sees the ABORTED status on its way out.
  Chain stopping({step("outer"), [](const UnaryCall&, const UnaryNext&) {
                    return ::grpc::Status(::grpc::StatusCode::ABORTED, "stop");
                  }});
  st = stopping.Run(call, [&] {
    order.push_back("body");
    return ::grpc::Status::OK;
  });
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::ABORTED);
  EXPECT_THAT(order,
              ElementsAre("outer:/wendrel.v1.AgentService/PullDesiredState", "outer saw 10"));

  // No steps: the body alone.
  EXPECT_TRUE(Chain().Run(call, [] { return ::grpc::Status::OK; }).ok());
}

// Recovery stands first in the chain, because it can catch only what is thrown inside its own call
// to next.
TEST(GrpcRecovery, CoversStepsAfterItAndPassesAnswersUnchanged) {
  CapturedLog log;
  ::grpc::ServerContext ctx;
  v1::ReportJobResultRequest req;
  UnaryCall call{ctx, kReportJobResultMethod, req, std::string_view("")};

  // A later step that throws (as a failing identity check would).
  Chain chain({RecoveryUnaryInterceptor(log.logger()),
               [](const UnaryCall&, const UnaryNext&) -> ::grpc::Status {
                 throw std::logic_error("identity step broke");
               }});
  bool bodyRan = false;
  ::grpc::Status st = chain.Run(call, [&] {
    bodyRan = true;
    return ::grpc::Status::OK;
  });
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "internal error");
  // The throw came before the body's turn, and recovery must answer without running it.
  EXPECT_FALSE(bodyRan);
  EXPECT_THAT(log.matching({"method=/wendrel.v1.AgentService/ReportJobResult",
                            R"(panic="identity step broke")"}),
              SizeIs(1));

  // An answer, error or not, passes through untouched and logs nothing.
  Chain quiet({RecoveryUnaryInterceptor(log.logger())});
  st = quiet.Run(call, [] {
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "host_name is required");
  });
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "host_name is required");
  // Both chains write to the same log. The one line is the panic from the first chain, so the
  // second added nothing.
  EXPECT_THAT(log.lines(), SizeIs(1));
}

}  // namespace
}  // namespace wendrel::agent
