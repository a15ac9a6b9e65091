// secretinput.h - a password typed by the operator: asked on the terminal without echo,
// or read as the first line of standard input when that is no terminal.
//
//   std::string password;
//   if (!readSecret("Password for alice: ", &password)) ... none given ...
#ifndef ZCL_TOOL_SECRETINPUT_H
#define ZCL_TOOL_SECRETINPUT_H

#include <string>

namespace zcltool {

// False when no (non-empty) line came. The prompt goes to stderr, on a terminal only.
bool readSecret(const char *prompt, std::string *secret);
// Overwrites the text before it is released.
void wipe(std::string &secret);

}  // namespace zcltool

#endif
