// Glimra: a VNC proxy for one remote-desktop session per process.
#include <string>
#include <vector>

#include "glimra/proxy/cmd/glimra_main.h"
#include "glimra/proxy/cmd/secret_args.h"

int main(int argc, char** argv) {
  std::vector<std::string> copies(argv, argv + argc);
  std::vector<const char*> args;
  for (const std::string& a : copies) args.push_back(a.c_str());
  glimra::ScrubSecretArgs(argc, argv, {"vncPass", "targPass"});
  return glimra::GlimraMain(argc, args.data());
}
