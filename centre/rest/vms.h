// What the VM handlers share with the other writers of VM records inside
// the REST server: the kinds of one-shot VM jobs an operator may queue,
// the rules every declared VM spec must keep, and the steps every action on
// one VM starts with.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "api/types/scrub.h"
#include "base/context.h"
#include "centre/http/http.h"
#include "centre/rest/reply.h"

namespace wendrel::rest {

class Server;

// Reads the body of an action on one VM leniently into v; a bad body
// answers 400 and gives false.
template <class T>
bool decodeActionBody(http::ResponseWriter& w, http::Request& r, T& v) {
  return decodeSmallBody(w, r, v);
}

// The VM of the path; nullopt once the reply (404, or 500 through
// serverError) is written.
std::optional<types::VM> vmOrReply(Server& s, http::ResponseWriter& w, const Context& ctx,
                                   const std::string& name);

// The host that holds vm now (failover::ExecHost); nullopt once 409
// "cannot determine the host holding <name>" is written. The operations
// that move or copy the VM's files word it so, where the power actions say
// "running" (Server::vmExecHost).
std::optional<std::string> holdingHost(Server& s, http::ResponseWriter& w, const Context& ctx,
                                       const types::VM& vm);

// A job for a VM's host, created by createdBy (jobActor of the request).
types::Job vmJob(std::string host, std::string kind, types::JobParams params, std::string createdBy);

// The job kinds POST /api/v1/vms/{name}/job accepts, compared exactly
// (letter case included). Fixed for the life of the process.
extern const std::set<std::string, std::less<>> vmJobKinds;

// The placement and nested-virtualisation rules of a VM spec about to be
// written. stored is the VM as stored now, if any: when spec names both a
// host and a cluster and stored names exactly the same pair, spec's host is
// dropped first, so a cluster VM that was stored with both can be saved back
// as it was read. Returns the refusal text for the operator; empty accepts.
// Host and cluster names are taken as given: white space counts as a name.
std::string vmSpecRefusal(types::VMSpec& spec, const std::optional<types::VM>& stored);

}  // namespace wendrel::rest
