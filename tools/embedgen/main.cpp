// embedgen --name NAME --root DIR --out DIR [--] FILE...
// The build's own tool (cmake/embed.cmake calls it): see embedgen.h.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/embedgen/embedgen.h"

int main(int argc, char** argv) {
  std::string name, root, out;
  std::vector<std::string> files;
  bool rest = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!rest && (a == "--name" || a == "--root" || a == "--out") && i + 1 < argc) {
      (a == "--name" ? name : a == "--root" ? root : out) = argv[++i];
    } else if (!rest && a == "--") {
      rest = true;
    } else if (!rest && a.starts_with("--")) {
      std::fprintf(stderr, "embedgen: unknown flag %s\n", argv[i]);
      return 2;
    } else {
      files.emplace_back(a);
    }
  }
  if (name.empty() || root.empty() || out.empty()) {
    std::fprintf(stderr, "usage: embedgen --name NAME --root DIR --out DIR [--] FILE...\n");
    return 2;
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
