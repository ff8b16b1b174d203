/*
 * Runs the alarm rules over what the store holds and reconciles the result with the stored alarms.
 * A pass reads hosts, clusters, VMs, power jobs and stored alarms, has computeFiringAlarms say
 * what should stand, upserts those alarms and then clears stored ones that no longer fire. An
 * event, a webhook call and an e-mail follow only when the store reports a real raise or clear, so
 * repeated passes stay quiet. Alarms repeats such passes and decides whether the start-up wait is
 * over.
 */
#include "centre/watch/alarms.h"

#include <unordered_set>

#include "base/periodic.h"
#include "centre/watch/rules.h"

namespace wendrel::watch {
namespace {

constexpr Duration kJobWindow = std::chrono::hours(24 * 90);

// An alarm is identified by rule and object, without severity or message, so one whose figures
// change between passes stays the same alarm.
std::string key(const store::Alarm& a) { return a.rule + "/" + a.objectName; }

// The rules that read VMs, which see none during the start-up wait.
bool vmRule(std::string_view rule) { return rule == "VMRegisteredTwice" || rule == "VMUnenforced"; }

}  // namespace

void evaluateAlarms(const Context& ctx, store::Store& st, const Logger& log,
                    std::string_view version, std::string_view webhookURL, WebhookClient& http,
                    bool startupDone, const SmtpOptions& mail) {
  auto hosts = st.ListHosts(ctx);
  // A failed read ends the pass before anything is written: taken as an empty list, it would make
  // the alarms of these hosts look resolved and clear them.
  if (!hosts) {
    log.Warn("alarms: list hosts failed", {{"err", hosts.error()}});
    return;
  }
  auto clusters = st.ListClusters(ctx);
  if (!clusters) {
    log.Warn("alarms: list clusters failed", {{"err", clusters.error()}});
    return;
  }
  std::vector<VMFacts> vms;
  if (startupDone) {
    auto visited =
        st.VisitVMsWithoutScreens(ctx, [&](const types::VM& vm, const types::VMStatus& status) {
          vms.push_back(vmFacts(vm, status));
        });
    if (!visited) {
      log.Warn("alarms: list vms failed", {{"err", visited.error()}});
      return;
    }
  }
  const Time now = Time::Now();
  // The rules read jobs only to find each host's power job.
  std::vector<types::Job> jobs;
  // Unlike the lists above, this one may fail without ending the pass; the rules then run with no
  // jobs.
  if (auto listed = st.ListPowerJobsSince(ctx, now.Add(-kJobWindow)); listed) {
    jobs = std::move(*listed);
  } else {
    log.Warn("alarms: list recent jobs failed", {{"err", listed.error()}});
  }
  // Read before the writes below, so alarms raised in this pass are not in it and the clearing
  // loop sees only those that stood before.
  auto stored = st.ListAlarms(ctx);
  if (!stored) {
    log.Warn("alarms: list failed", {{"err", stored.error()}});
    return;
  }
  const CertDays certs = certDaysLeft(ctx, st, now);
  const auto firing =
      computeFiringAlarms(*hosts, *clusters, vms, version, certs, now, jobs, *stored);

  std::unordered_set<std::string> firingKeys;
  for (const auto& a : firing) {
    // Counted before the write, so a failed upsert never clears the alarm
    // it was meant to update.
    firingKeys.insert(key(a));
    auto raised = st.UpsertAlarm(ctx, a);
    if (!raised) {
      log.Warn("alarms: upsert failed",
               {{"rule", a.rule}, {"object", a.objectName}, {"err", raised.error()}});
      continue;
    }
    // False means the alarm already stood: its stored data are updated, but nothing is announced.
    if (!*raised) continue;
    log.Info("alarm raised",
             {{"rule", a.rule}, {"object", a.objectName}, {"severity", a.severity}});
    (void)st.AppendEvent(ctx, store::Event{.severity = a.severity,
                                           .kind = "AlarmRaised",
                                           .objectType = a.objectType,
                                           .objectName = a.objectName,
                                           .message = "alarm: " + a.message});
    notifyWebhook(ctx, http, webhookURL, "raised", log, a);
    notifyEmail(ctx, st, "raised", log, a, mail);
  }

  for (const auto& a : *stored) {
    if (firingKeys.contains(key(a))) continue;
    // Until the VMs are read again after a start, their alarms can neither
    // be confirmed nor denied: clearing them would announce a recovery that
    // did not happen and lose the acknowledgement.
    if (!startupDone && vmRule(a.rule)) continue;
    auto cleared = st.ClearAlarm(ctx, a.rule, a.objectName);
    if (!cleared) {
      log.Warn("alarms: clear failed",
               {{"rule", a.rule}, {"object", a.objectName}, {"err", cleared.error()}});
      continue;
    }
    if (!*cleared) continue;
    log.Info("alarm cleared", {{"rule", a.rule}, {"object", a.objectName}});
    (void)st.AppendEvent(ctx, store::Event{.severity = "info",
                                           .kind = "AlarmCleared",
                                           .objectType = a.objectType,
                                           .objectName = a.objectName,
                                           .message = "alarm cleared: " + a.message});
    // a is the copy read earlier in the pass, so the notice still carries the last stored message
    // although the alarm has left the store.
    notifyWebhook(ctx, http, webhookURL, "cleared", log, a);
    notifyEmail(ctx, st, "cleared", log, a, mail);
  }
}

void Alarms(const Context& ctx, store::Store& st, const Logger& log, Duration interval,
            std::string_view version, const WebhookURLFn& webhookURL, const SmtpOptions& mail) {
  WebhookClient http;
  // A steady clock keeps changes of the system time from shortening or prolonging the start-up
  // wait.
  const auto started = std::chrono::steady_clock::now();
  RunEvery(ctx, interval, kAlarmPeriod, "alarms", log, [&](const Context& passCtx) {
    std::string url;
    if (webhookURL) {
      auto read = webhookURL(passCtx);
      // Without a function, or when the read fails, url stays empty and the pass still runs; the
      // next pass tries again.
      if (read) url = std::move(*read);
    }
    const bool startupDone = std::chrono::steady_clock::now() - started > kAlarmStartupWait;
    evaluateAlarms(passCtx, st, log, version, url, http, startupDone, mail);
  });
}

}  // namespace wendrel::watch
