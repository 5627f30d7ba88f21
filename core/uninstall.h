// The one-shot uninstall procedure of quor-core: asks the account server to
// remove this device and gives the outcome line to print. It sets up no
// logging and creates and deletes nothing.
#pragma once

#include <string>

#include "core/env.h"

namespace quor_core {

std::string uninstall_self_revoke(const Env& env);

}  // namespace quor_core
