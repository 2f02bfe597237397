// A program that does nothing: built twice, once with the C++ runtime
// (libstdc++, and the libm and libgcc_s it needs) loaded as movret loads
// it, once without, so that movret_bench can tell what loading the runtime
// costs a program's start-up.
#ifdef ORVO_WITH_CXX_RUNTIME
#include <exception>
#endif

int main() {
#ifdef ORVO_WITH_CXX_RUNTIME
  // One call into the runtime, so that the link keeps it.
  std::set_terminate(std::get_terminate());
#endif
  return 0;
}
