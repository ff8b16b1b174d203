// The alarm engine: every pass evaluates the alarm rules over the fleet as
// the store holds it and brings the stored alarms into line, announcing each
// raise and clear by event, webhook and e-mail.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "centre/store/store.h"
#include "centre/watch/notify.h"

namespace wendrel::watch {

inline constexpr Duration kAlarmPeriod = std::chrono::seconds(20);
// How long after the loop starts the VM rules wait, so that agents have
// reported their VMs again after a restart of the centre.
inline constexpr Duration kAlarmStartupWait = std::chrono::minutes(3);

// Reads the webhook URL afresh for each pass; its error is not examined.
using WebhookURLFn = std::function<Result<std::string>(const Context&)>;

// Runs passes every interval (zero or less: 20 s), the first one interval
// after the start, until ctx ends. version is the centre's, for the rules.
void Alarms(const Context& ctx, store::Store& st, const Logger& log, Duration interval,
            std::string_view version, const WebhookURLFn& webhookURL,
            const SmtpOptions& mail = {});

// One pass. startupDone tells whether the start-up wait is over: until then
// no VM is read, and the stored alarms of the VM rules are left as they are.
void evaluateAlarms(const Context& ctx, store::Store& st, const Logger& log,
                    std::string_view version, std::string_view webhookURL, WebhookClient& http,
                    bool startupDone, const SmtpOptions& mail = {});

}  // namespace wendrel::watch
