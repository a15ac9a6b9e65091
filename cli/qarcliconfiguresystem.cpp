// qarcliconfiguresystem.cpp - the configure-system command (placeholder).
#include "qarcli.h"
