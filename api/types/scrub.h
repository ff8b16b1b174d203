// Removing credentials from job parameters, and reading the byte count a
// template capture reports in its job message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace wendrel::types {

// A job's string parameters, as Job.params holds them.
using JobParams = std::map<std::string, std::string>;

// True when key, lower-cased, names a credential-bearing parameter
// ("password", "guestpass", "unattend", ...). Such parameters are kept only
// while a job is pending or running, and never shown in a reply.
bool IsSensitiveJobParam(std::string_view key);

// A copy of params without its sensitive entries; every other key and value
// is kept as it is. An empty map comes back empty. The argument is never
// changed.
JobParams ScrubSensitiveParams(const JobParams& params);

// The number n in the last "(n bytes)" of a capture job's message, or 0 when
// there is none or it is not a plain decimal that fits 64 bits ("1,024",
// "+5", " 12" and "4 MB" all give 0).
uint64_t ParseCapturedBytes(std::string_view message);

}  // namespace wendrel::types
