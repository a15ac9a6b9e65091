// secretinput.cpp - passwords from the terminal or standard input (secretinput.h).
#include "secretinput.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace zcltool {

// Takes one line from standard input, switching terminal echo off around the read, and lets the
// caller overwrite the string afterwards.
bool readSecret(const char *prompt, std::string *secret) {
    secret->clear();
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        any = true;
        // Bytes past 4096 are still read but dropped, so the rest of a long line does not turn up
        // in the next read.
        if (secret->size() < 4096) secret->push_back(static_cast<char>(c));
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    return any && !secret->empty();
}

void wipe(std::string &secret) {
    // Writing through volatile keeps the compiler from removing the zeroing as dead stores.
    volatile char *p = secret.empty() ? nullptr : &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
    secret.clear();
}

}  // namespace zcltool
