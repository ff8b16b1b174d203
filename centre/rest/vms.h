// What the VM handlers share with the other writers of VM records inside
// the REST server: the kinds of one-shot VM jobs an operator may queue,
// and the rules every declared VM spec must keep.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "api/types/objects.h"

namespace wendrel::rest {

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
