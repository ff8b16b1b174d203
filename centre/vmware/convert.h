// The pure part of the client: addresses, operator hints, and the turning of
// property answers into the centre's records.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types/operations.h"
#include "base/time.h"
#include "centre/vmware/failure.h"
#include "centre/vmware/soap.h"

namespace wendrel::vmware {

// Where a source's address leads: the URL the SOAP calls go to (never with
// user information) and its host part (host, or host:port).
struct Endpoint {
  std::string url;
  std::string hostPart;
};
// Why an address gives no endpoint: the status message and the error.
struct AddressProblem {
  std::string message;
  Error error;
};
// Trims the address, adds "https://" when it holds no "://", and makes an
// empty or "/" path "/sdk"; the port and any other path are kept.
std::expected<Endpoint, AddressProblem> ParseAddress(std::string_view address);

// The operator's hint for a failed login: by the condition when one was
// found, else by the text.
std::string ExplainConnectError(const Failure& f, bool insecureTLS, Duration loginLimit);

// "vSphere Client" product text from the about fields.
std::string ProductText(std::string_view name, std::string_view apiType);

// The 15 properties read for every VM.
const std::vector<std::string_view>& VMProperties();

// Names by reference value (hosts), and by portgroup key or reference value
// (networks).
struct NameMaps {
  std::unordered_map<std::string, std::string> hosts;
  std::unordered_map<std::string, std::string> networks;
};

// One VM from an <objects> element of a property answer; nullopt for a
// template.
std::optional<types::VMwareVM> ConvertVM(const xmlNode* objectContent, const NameMaps& names);

// Why the VM cannot be migrated (or only cold), in the fixed order.
std::vector<types::VMwareBlocker> blockersFor(const types::VMwareVM& vm);

// The nodes of a snapshot tree list (the value of snapshot.rootSnapshotList),
// every node with all its children.
int64_t CountSnapshots(const xmlNode* rootList);
// The first snapshot of that name, depth first.
std::optional<soap::MoRef> FindSnapshot(const xmlNode* rootList, std::string_view name);

// Texts that mean a snapshot or VM is already gone.
bool MeansGone(std::string_view text);

}  // namespace wendrel::vmware
