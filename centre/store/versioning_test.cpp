/*
 * Checks the desired-state merge with one table of rules that is run for hosts, clusters and VMs
 * alike. KindOf supplies what differs between the kinds, build turns a table side into a real
 * object, and runRules merges and compares. Further tests cover what counts as an equal spec,
 * using JSON input, and which actor a write is recorded under.
 */
#include "centre/store/versioning.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace wendrel::store {
namespace {

using Labels = std::optional<std::map<std::string, std::string>>;

// The one-hour offset sets this apart from the other times, so a merge that kept the instant but
// lost the offset would be noticed.
const Time kT0 = Time::FromUnix(1700000000, 0, 3600);  // stored createdAt
const Time kT1 = Time::FromUnix(1700000500);           // stored updatedAt
// Differs from the stored times and from kNow, so a result shows which source a timestamp came
// from.
const Time kWriterTime = Time::FromUnix(1600000000);   // what a writer sends
const Time kNow = Time::FromUnix(1700009999, 5);
// Passed to every merge as the UID to use, whatever UID the incoming record carries.
const std::string kUID = "0123456789abcdef0123456789abcdef";

// How each kind's merge is called and how a test varies its spec and status.
template <class T>
struct KindOf;
// Spec 1 gives computerName "pc1" and spec 2 gives "pc2"; unequal numbers must always produce
// unequal encodings, or the changed-spec rows would test nothing.
template <>
struct KindOf<types::Host> {
  static types::Host merge(const std::optional<types::Host>& s, const types::Host& n) {
    return applyDesired(s, n, kUID, kNow);
  }
  static void setSpec(types::Host& h, int v) { h.spec.computerName = "pc" + std::to_string(v); }
  static void setStatus(types::Host& h) { h.status.phase = "Ready"; }
};
template <>
struct KindOf<types::Cluster> {
  static types::Cluster merge(const std::optional<types::Cluster>& s, const types::Cluster& n) {
    return applyDesiredCluster(s, n, kUID, kNow);
  }
  static void setSpec(types::Cluster& c, int v) {
    c.spec.managementIP = "10.0.0." + std::to_string(v);
  }
  static void setStatus(types::Cluster& c) { c.status.phase = "Ready"; }
};
// Here the number is used directly as the processor count.
template <>
struct KindOf<types::VM> {
  static types::VM merge(const std::optional<types::VM>& s, const types::VM& n) {
    return applyDesiredVM(s, n, kUID, kNow);
  }
  static void setSpec(types::VM& vm, int v) { vm.spec.processorCount = v; }
  static void setStatus(types::VM& vm) { vm.status.phase = "Running"; }
};

// One side of a merge: meta, which spec (a number the kind turns into a
// spec member) and whether a status is carried.
struct Side {
  types::ObjectMeta meta;
  // Equal numbers on the stored and next sides mean an unchanged spec; rows use 1 and 2.
  int spec = 1;
  // Set on the incoming side to prove that the merge drops a status; no expected side sets it.
  bool status = false;
};

// Labels and annotations default to absent, which the merge treats differently from an empty map.
types::ObjectMeta meta(std::string name, std::string uid, int64_t gen, Time created, Time updated,
                       Labels labels = std::nullopt, Labels annotations = std::nullopt) {
  return types::ObjectMeta{.name = std::move(name),
                           .uid = std::move(uid),
                           .generation = gen,
                           .labels = std::move(labels),
                           .annotations = std::move(annotations),
                           .createdAt = created,
                           .updatedAt = updated};
}

// The rule text becomes the trace printed on failure. An absent stored side stands for a first
// write.
struct Row {
  const char* rule;
  std::optional<Side> stored;
  Side next;
  Side want;
};

const Labels kAB = std::map<std::string, std::string>{{"a", "b"}};
const Labels kCD = std::map<std::string, std::string>{{"c", "d"}};
// Present but without entries, unlike nullopt: this is how a writer clears a map.
const Labels kEmpty = std::map<std::string, std::string>{};

// The stored record most rows start from: generation 3, labels and
// annotations set.
Side stored3() { return {meta("n", kUID, 3, kT0, kT1, kAB, kCD), 1, false}; }

// Each row reads rule, stored, next, want, and each side reads meta, spec number, status flag. In
// the changed-spec row, stored generation 3 with spec 1 meets spec 2 sent with generation 99, and
// the result is 4 with kNow as updatedAt. The table copies the constants above while it is being
// initialised, so those have to stay defined before it in this file.
const Row kRows[] = {
    {"first write: generation 1, both times now, the store's UID over the writer's",
     std::nullopt,
     {meta("n", "writer-uid", 0, Time(), Time()), 1, false},
     {meta("n", kUID, 1, kNow, kNow), 1, false}},
    {"first write keeps a non-zero generation and createdAt; updatedAt is now",
     std::nullopt,
     {meta("n", "", 7, kT0, kWriterTime), 1, false},
     {meta("n", kUID, 7, kT0, kNow), 1, false}},
    {"first write empties the status",
     std::nullopt,
     {meta("n", "", 0, Time(), Time()), 1, true},
     {meta("n", kUID, 1, kNow, kNow), 1, false}},
    {"absent labels and annotations carry over",
     stored3(),
     {meta("n", "", 0, Time(), Time()), 1, false},
     {meta("n", kUID, 3, kT0, kT1, kAB, kCD), 1, false}},
    {"present but empty labels clear, annotations absent carry over",
     stored3(),
     {meta("n", "", 0, Time(), Time(), kEmpty), 1, false},
     {meta("n", kUID, 3, kT0, kT1, kEmpty, kCD), 1, false}},
    {"present but empty annotations clear, labels absent carry over",
     stored3(),
     {meta("n", "", 0, Time(), Time(), std::nullopt, kEmpty), 1, false},
     {meta("n", kUID, 3, kT0, kT1, kAB, kEmpty), 1, false}},
    {"new labels replace the stored ones; a labels-only write keeps generation and times",
     stored3(),
     {meta("n", "", 0, Time(), Time(), kCD, kAB), 1, false},
     {meta("n", kUID, 3, kT0, kT1, kCD, kAB), 1, false}},
    {"equal spec ignores the generation and times the writer sent",
     stored3(),
     {meta("n", "other", 99, kWriterTime, kWriterTime), 1, false},
     {meta("n", kUID, 3, kT0, kT1, kAB, kCD), 1, false}},
    {"changed spec: stored generation + 1, stored createdAt, updatedAt now",
     stored3(),
     {meta("n", "", 99, kWriterTime, kWriterTime), 2, false},
     {meta("n", kUID, 4, kT0, kNow, kAB, kCD), 2, false}},
    {"a later write empties the status as well",
     stored3(),
     {meta("n", "", 0, Time(), Time()), 2, true},
     {meta("n", kUID, 4, kT0, kNow, kAB, kCD), 2, false}},
    {"the name is the writer's",
     Side{meta("node1", kUID, 3, kT0, kT1), 1, false},
     {meta("Node1", "", 0, Time(), Time()), 1, false},
     {meta("Node1", kUID, 3, kT0, kT1), 1, false}},
};

// Starts from a default object, so fields that the row does not mention are equal on both sides of
// the comparison.
template <class T>
T build(const Side& s) {
  T t;
  t.meta = s.meta;
  KindOf<T>::setSpec(t, s.spec);
  if (s.status) KindOf<T>::setStatus(t);
  return t;
}

// Runs the whole table for one kind; the trace names the rule that failed.
template <class T>
void runRules() {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.rule);
    std::optional<T> stored;
    // Left empty for a first write, which sends the merge down its other branch.
    if (row.stored) stored = build<T>(*row.stored);
    T got = KindOf<T>::merge(stored, build<T>(row.next));
    T want = build<T>(row.want);
    // Comparing encodings covers name, UID, generation, times, spec and status in one step.
    EXPECT_EQ(json::Encode(got), json::Encode(want));
    // The encoding leaves absent and empty maps out alike; compare them apart.
    EXPECT_EQ(got.meta.labels, want.meta.labels);
    // Without this separate check, a merge that carried the stored annotations' absence or
    // emptiness over wrongly could pass.
    EXPECT_EQ(got.meta.annotations, want.meta.annotations);
    // Offsets are not part of an instant's equality; the merge keeps the
    // stored one.
    EXPECT_EQ(got.meta.createdAt.OffsetSeconds(), want.meta.createdAt.OffsetSeconds());
    // True for a first write and for generation 3 becoming 4, false when 3 stays 3, as in the
    // labels-only row.
    EXPECT_EQ(needsHistory(stored, got), !stored || stored->meta.generation != got.meta.generation);
  }
}

// One test per kind, so a failure shows at once which of the three entry points broke a rule.
TEST(DesiredMerge, HostRules) { runRules<types::Host>(); }
TEST(DesiredMerge, ClusterRules) { runRules<types::Cluster>(); }
TEST(DesiredMerge, VMRules) { runRules<types::VM>(); }

// Spec equality is equality of the canonical encodings: what the JSON form
// cannot tell apart is the same desired spec, what it can is not.
TEST(DesiredMerge, SpecComparisonByEncoding) {
  struct Case {
    const char* what;
    const char* stored;  // HostSpec JSON
    const char* next;
    // Also tells the test which outcome is expected: 5 means the specs are the same, 6 means they
    // differ.
    int64_t wantGeneration;  // from a stored generation of 5
  };
  // Leaving out dnsServers equals an empty list, while for teamMembers the two differ, so the rule
  // depends on the field and cannot be assumed for a new one.
  const Case cases[] = {
      {"dnsServers left out and [] are the same spec", R"({"networking":{}})",
       R"({"networking":{"dnsServers":[]}})", 5},
      {"teamMembers null and [] differ", R"({"networking":{"switches":[{"name":"s"}]}})",
       R"({"networking":{"switches":[{"name":"s","teamMembers":[]}]}})", 6},
      {"teamMembers [] and [] are the same",
       R"({"networking":{"switches":[{"name":"s","teamMembers":[]}]}})",
       R"({"networking":{"switches":[{"name":"s","teamMembers":[]}]}})", 5},
      {"list order matters", R"({"networking":{"dnsServers":["a","b"]}})",
       R"({"networking":{"dnsServers":["b","a"]}})", 6},
      {"an absent optional record and a present empty one differ", R"({})", R"({"bmc":{}})", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    types::Host stored;
    stored.meta = meta("h", kUID, 5, kT0, kT1);
    auto storedSpec = json::Parse<types::HostSpec>(c.stored);
    auto nextSpec = json::Parse<types::HostSpec>(c.next);
    // Stops here if a literal does not parse, since both results are dereferenced next.
    ASSERT_TRUE(storedSpec && nextSpec);
    stored.spec = *storedSpec;
    types::Host next;
    next.meta.name = "h";
    next.spec = *nextSpec;
    // Checks the comparison by itself first, so a failure can be placed either there or in the
    // merge that relies on it.
    EXPECT_EQ(SameSpec(stored.spec, next.spec), c.wantGeneration == 5);
    types::Host got = applyDesired(stored, next, kUID, kNow);
    EXPECT_EQ(got.meta.generation, c.wantGeneration);
    // updatedAt has to move together with the generation: kT1 stays at 5, kNow appears at 6.
    EXPECT_EQ(got.meta.updatedAt, c.wantGeneration == 5 ? kT1 : kNow);
  }

  // The cluster's member list keeps null apart from [] in the same way.
  types::Cluster a, b;
  // Only b gets a list, and it is empty; a keeps the default.
  b.spec.members = std::vector<std::string>{};
  EXPECT_FALSE(SameSpec(a.spec, b.spec));
}

// Covers both ways to end up without an actor: none was ever set, or an empty one was passed.
TEST(DesiredMerge, ActorDefaultsToSystem) {
  Context bg = Context::Background();
  EXPECT_EQ(actorOf(bg), "system");
  EXPECT_EQ(actorOf(WithActor(bg, "")), "system");
  EXPECT_EQ(actorOf(WithActor(bg, "alice")), "alice");
  // An unnamed caller never hides an outer actor.
  EXPECT_EQ(actorOf(WithActor(WithActor(bg, "alice"), "")), "alice");
}

}  // namespace
}  // namespace wendrel::store
