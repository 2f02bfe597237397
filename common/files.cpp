#include "common/files.h"

#include <sys/stat.h>

std::FILE* openInputFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

std::int32_t fsize(std::FILE* stream) {
  off_t curpos = ftello(stream);
  if (curpos < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
  off_t length = ftello(stream);
  if (fseeko(stream, curpos, SEEK_SET) != 0 || length < 0 || length > INT32_MAX) return -1;
  return static_cast<std::int32_t>(length);
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
