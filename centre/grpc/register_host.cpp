// RegisterHost: an agent announces itself. A host the centre has never
// been told about gets a baseline desired host, so that it turns up in the
// fleet with the Hyper-V role on and can be authored from there.
#include "api/proto/convert.h"
#include "api/types/enums.h"
#include "centre/grpc/server.h"
#include "wendrel.pb.h"

namespace wendrel::agent {
namespace {

types::Host baselineHost(const std::string& name, const std::string& fqdn) {
  types::Host h;
  h.meta.name = name;
  h.spec.fqdn = fqdn;
  h.spec.enableHyperVRole = true;
  h.spec.rebootPolicy = std::string(types::RebootPolicy::IfNeeded);
  return h;
}

}  // namespace

::grpc::Status Server::registerHost(::grpc::ServerContext& /*context*/,
                                    const v1::RegisterHostRequest& request,
                                    v1::RegisterHostResponse& response) {
  const std::string& host = request.host_name();
  if (host.empty()) {
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "host_name is required");
  }
  const Context ctx = Context::Background();
  const types::HostInventory inventory = proto::InventoryFromProto(request.inventory());
  auto reg = store_.RegisterHost(ctx, host, request.fqdn(), inventory);
  if (!reg) {
    log_.Error("register host failed", {{"host", host}, {"err", reg.error()}});
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "register failed");
  }
  log_.Info("host registered", {{"host", host},
                                {"uid", reg->uid},
                                {"known", reg->known},
                                {"agentVersion", request.agent_version()},
                                {"adapters", inventory.physicalAdapters.size()}});
  if (!reg->known) {
    if (auto put = store_.PutDesiredHost(ctx, baselineHost(host, request.fqdn())); !put) {
      log_.Warn("auto-baseline desired failed", {{"host", host}, {"err", put.error()}});
    } else {
      log_.Info("auto-authored baseline desired", {{"host", host}});
    }
  }
  // known tells the agent what the centre held when it called, even though
  // a baseline now exists.
  response.set_uid(reg->uid);
  response.set_known(reg->known);
  return ::grpc::Status::OK;
}

}  // namespace wendrel::agent
