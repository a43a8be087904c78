// The toml++ parser and writer, compiled once into the executable instead of loaded as a
// shared library at every start (see CMakeLists.txt). The manifest and lock-file readers
// include its headers with the same configuration.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
