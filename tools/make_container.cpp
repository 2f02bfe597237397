// make_container OUTPUT NAME=PAYLOAD...: writes a container of one section
// per argument, named NAME, its payload the bytes of the file PAYLOAD, as
// container/writer.h lays it out.  The build's own helper for the demo and
// the kernel tests, not a program of the kit: it is not installed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/writer.h"

namespace {

bool readPayload(const std::string& path, std::vector<unsigned char>& payload) {
  std::ifstream file(path, std::ios::binary);
  payload.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.is_open() && !file.bad()) return true;
  std::fprintf(stderr, "make_container: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_container OUTPUT NAME=PAYLOAD...\n");
    return 2;
  }
  std::vector<Section> sections;
  for (int k = 2; k < argc; ++k) {
    std::string argument = argv[k];
    auto equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "make_container: %s is not NAME=PAYLOAD\n", argv[k]);
      return 2;
    }
    Section section{argument.substr(0, equals), {}};
    if (!readPayload(argument.substr(equals + 1), section.payload)) return 1;
    sections.push_back(std::move(section));
  }
  std::vector<unsigned char> bytes = container(sections);
  std::FILE* out = std::fopen(argv[1], "wb");
  bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (written) return 0;
  std::fprintf(stderr, "make_container: cannot write %s: %s\n", argv[1], std::strerror(errno));
  return 1;
}
