// foreignlib.cpp - libforeign.so, a shared library that is no command library. Its
// initialiser writes a line, so that a test sees whether zcl ever loaded it.
#include <cstdio>

namespace {

__attribute__((constructor)) void announce() {
    std::fputs("foreign library initialised\n", stdout);
    std::fflush(stdout);
}

}  // namespace
