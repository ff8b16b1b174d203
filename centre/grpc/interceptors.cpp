/*
 * Passes a gRPC call through a row of steps, each wrapped around the rest, with the handler's body
 * innermost. A step either answers the call, which keeps later steps and the body from running, or
 * returns what next() gives. The recovery step turns exceptions from anything inside it into a
 * status, so it has to come first to cover the identity step as well. The steps share no state but
 * the loggers they hold.
 */
#include "centre/grpc/interceptors.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <string>

#include "base/quote.h"
#include "centre/grpc/tls.h"

namespace wendrel::agent {

::grpc::Status Chain::Run(const UnaryCall& call, const UnaryNext& body) const {
  return runFrom(0, call, body);
}

::grpc::Status Chain::runFrom(size_t i, const UnaryCall& call, const UnaryNext& body) const {
  if (i == steps_.size()) return body();
  // The lambda refers to i, call and body in this frame, so next is valid only until the step
  // returns; a step must not keep it for later.
  return steps_[i](call, [&] { return runFrom(i + 1, call, body); });
}

namespace {

std::string stackHere() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

}  // namespace

UnaryInterceptor RecoveryUnaryInterceptor(Logger log) {
  return [log = std::move(log)](const UnaryCall& call, const UnaryNext& next) -> ::grpc::Status {
    std::string panic;
    std::string stack;
    try {
      return next();
    } catch (abi::__forced_unwind&) {
      // A thread being cancelled must finish unwinding.
      throw;
    } catch (const std::exception& e) {
      panic = e.what();
      stack = stackHere();
    } catch (...) {
      panic = "unknown exception";
      stack = stackHere();
    }
    log.Error("panic in gRPC handler recovered; centre stays up",
              {{"method", call.method}, {"panic", panic}, {"stack", stack}});
    // The caller gets a fixed text; the exception's own words go to the log alone.
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error");
  };
}

UnaryInterceptor IdentityUnaryInterceptor(Logger log) {
  return [log = std::move(log)](const UnaryCall& call, const UnaryNext& next) -> ::grpc::Status {
    std::optional<std::string> cn = clientCertCN(call.context);
    if (!cn) {
      return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED,
                            "a client certificate is required");
    }
    // Exact bytes: a certificate for "hv7" may not act for "HV7".
    if (call.hostName && !call.hostName->empty() && *call.hostName != *cn) {
      log.Warn("agent identity mismatch; request denied",
               {{"certCN", *cn}, {"requestHost", *call.hostName}, {"method", call.method}});
      return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                            fmt::format("certificate identity {} may not act for host {}",
                                        GoQuote(*cn), GoQuote(*call.hostName)));
    }
    return next();
  };
}

}  // namespace wendrel::agent
