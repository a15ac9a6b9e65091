// qarcliconfiguresystem.cpp - the configure-system command.
#include "qarcli.h"

// ==== Section A: command entry, requests, answers, registration, constants ==============

// ==== end of section A ==================================================================

// ==== Section B: confirmation prompt ====================================================

// ==== end of section B ==================================================================
