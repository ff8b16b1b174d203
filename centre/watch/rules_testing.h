// Builders of fleet snapshots for the alarm rule tests.
#pragma once

#include <string>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/time.h"
#include "centre/store/store.h"

namespace wendrel::watch::testing {

inline const Time kNow = Time::FromUnix(1'800'000'000);

inline Time Ago(Duration d) { return kNow.Add(-d); }

// A host that reports, is online and was fully observed just now.
inline store::HostView Online(std::string name) {
  store::HostView h;
  h.name = std::move(name);
  h.hasStatus = true;
  h.online = true;
  h.lastContact = kNow;
  h.status.observedAt = kNow;
  return h;
}

// A host that reported once and has been silent since lastContact.
inline store::HostView Offline(std::string name, Time lastContact = Ago(std::chrono::hours(1))) {
  store::HostView h = Online(std::move(name));
  h.online = false;
  h.lastContact = lastContact;
  h.status.observedAt = lastContact;
  return h;
}

// The host with its desired spec holding it in maintenance.
inline store::HostView InMaintenance(store::HostView h, std::string reason = "") {
  h.hasDesired = true;
  h.desired.meta.name = h.name;
  h.desired.spec.maintenance = types::MaintenanceSpec{true, std::move(reason)};
  return h;
}

inline types::Job PowerJob(std::string kind, std::string host, Time updatedAt,
                           std::string state = "Succeeded") {
  types::Job j;
  j.id = kind + "-" + host + "-" + std::to_string(updatedAt.Unix());
  j.kind = std::move(kind);
  j.hostName = std::move(host);
  j.state = std::move(state);
  j.createdAt = updatedAt;
  j.updatedAt = updatedAt;
  return j;
}

inline types::Cluster Cluster(std::string name, std::vector<std::string> members = {}) {
  types::Cluster c;
  c.meta.name = std::move(name);
  c.meta.generation = 1;
  c.spec.members = std::move(members);
  return c;
}

inline store::Alarm Stored(std::string rule, std::string object, Time raisedAt) {
  store::Alarm a;
  a.rule = std::move(rule);
  a.objectName = std::move(object);
  a.raisedAt = raisedAt;
  return a;
}

}  // namespace wendrel::watch::testing
