// kestrun_version(): the version the library was built as, from the header
// CMake makes out of project(VERSION ...).
#include "kestrun_version.h"

extern "C" const char* kestrun_version(void) { return KESTRUN_VERSION_STRING; }
