// qarcliutil.cpp - the deploy command family's shared utility unit.
//
// Exports (see qarcli.h): command-line extraction (getCmdLineArgs, getCmdLineArgsArray),
// the agent information record (initAgentInfoStruct), node-status request builders and
// their answer handlers, values arrays (deleteValuesArray, doesEntityExist), message
// display, secret encryption (encryptString, decryptString) and the prompt
// confirmCommandExection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qarcli.h"
#include "qarcry.h"
#include "zclhost.h"

// ==== Section A: extraction, record, values arrays, display, encryption ================

// ==== end of section A ==================================================================

// ==== Section B: request builders, answer handlers, option lists, prompt ================

// ==== end of section B ==================================================================
