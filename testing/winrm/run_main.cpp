// winrm-run: runs one script through the centre's WinRM runner and prints
// {"stdout","stderr","exitCode","error"} as one JSON object. Exits 0 when
// the run succeeded, 1 when it failed.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/flags.h"
#include "base/json.h"
#include "centre/remote/remote.h"

using namespace wendrel;

int main(int argc, char** argv) {
  FlagSet flags("winrm-run");
  // The flags are held by reference, so they show the command line's values only after
  // ParseOrExit.
  auto& host = flags.String("host", "", "the `host` to run on");
  auto& user = flags.String("user", "", "the `user`, DOMAIN\\user");
  auto& password = flags.String("password", "", "the `password`");
  auto& script = flags.String("script", "", "the script `text`");
  auto& scriptFile = flags.String("script-file", "", "a `file` holding the script");
  flags.ParseOrExit(argc, argv);

  std::string text = script;
  // A script file replaces the --script text when both are given. It is read in binary, so its
  // line breaks reach the runner unchanged.
  if (!scriptFile.empty()) {
    std::ifstream in(scriptFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "winrm-run: cannot read %s\n", scriptFile.c_str());
      // Status 2 keeps an unreadable script file apart from a run that failed, which gives 1.
      return 2;
    }
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  remote::Outcome r = remote::Run(Context::Background(), host, user, password, text);

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("stdout");
  w.String(r.Stdout);
  w.Key("stderr");
  w.String(r.Stderr);
  w.Key("exitCode");
  w.Int(r.ExitCode);
  w.Key("error");
  // The "error" key is written in every case: an object for a structured or a plain error, null
  // for neither.
  if (r.error) {
    const remote::Error& e = *r.error;
    w.BeginObject();
    for (const auto& [k, v] : {std::pair{"host", &e.Host}, std::pair{"fault", &e.Fault},
                               std::pair{"summary", &e.Summary}, std::pair{"remedy", &e.Remedy},
                               std::pair{"detail", &e.Detail}}) {
      w.Key(k);
      w.String(*v);
    }
    w.Key("text");
    w.String(e.Text());
    w.EndObject();
  } else if (r.plain) {
    // A plain error has only a message, so it fills both summary and text, and the other keys are
    // still written to give readers one shape.
    w.BeginObject();
    w.Key("host");
    w.String(host);
    w.Key("fault");
    w.String(remote::kFaultUnrecognised);
    w.Key("summary");
    w.String(r.plain->message());
    w.Key("remedy");
    w.String("");
    w.Key("detail");
    w.String("");
    w.Key("text");
    w.String(r.plain->message());
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  std::printf("%s\n", out.c_str());
  // The script's own exit code is reported in the JSON; this status follows ok().
  return r.ok() ? 0 : 1;
}
