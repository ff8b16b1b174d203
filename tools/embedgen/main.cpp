// embedgen --name NAME --root DIR --out DIR [--scan SUB]... [--] FILE...
// --scan adds every file under DIR/SUB, listed when the tool runs.
// The build's own tool (cmake/embed.cmake calls it): see embedgen.h.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/embedgen/embedgen.h"

// Parses the arguments, expands the scans, generates everything in memory and only then writes, so
// input that Generate refuses leaves the output folder untouched. Exits with 2 for a bad command
// line and 1 when a later step fails.
int main(int argc, char** argv) {
  std::string name, root, out;
  std::vector<std::string> files;
  std::vector<std::string> scans;
  bool rest = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A flag in last place has no value to take; it falls through to the unknown flag branch
    // below.
    if (!rest && (a == "--name" || a == "--root" || a == "--out") && i + 1 < argc) {
      (a == "--name" ? name : a == "--root" ? root : out) = argv[++i];
    } else if (!rest && a == "--scan" && i + 1 < argc) {
      scans.emplace_back(argv[++i]);
    } else if (!rest && a == "--") {
      // From here on even an argument such as "--name" is a file.
      rest = true;
    } else if (!rest && a.starts_with("--")) {
      std::fprintf(stderr, "embedgen: unknown flag %s\n", argv[i]);
      return 2;
    } else {
      files.emplace_back(a);
    }
  }
  if (name.empty() || root.empty() || out.empty()) {
    std::fprintf(stderr, "usage: embedgen --name NAME --root DIR --out DIR [--scan SUB]... [--] FILE...\n");
    return 2;
  }
  // Scans wait until parsing is over because --root may come after --scan.
  for (const auto& sub : scans) {
    auto listed = wendrel::embedgen::ListTree(root, sub);
    if (!listed) {
      std::fprintf(stderr, "%s\n", listed.error().message().c_str());
      return 1;
    }
    // A file both named and found by a scan is now in the list twice, which Generate refuses.
    files.insert(files.end(), listed->begin(), listed->end());
  }
  auto gen = wendrel::embedgen::Generate(name, root, std::move(files));
  if (!gen) {
    std::fprintf(stderr, "%s\n", gen.error().message().c_str());
    return 1;
  }
  if (auto s = wendrel::embedgen::WriteOutput(name, out, *gen); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
