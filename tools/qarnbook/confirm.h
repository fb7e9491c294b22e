#pragma once
// Private to qarnbook: a question before a change that cannot be undone, asked only of a person.

#include <string>

#include "tools/qarnbook/cli.h"

namespace qarnbook {

// With standard input on a terminal and no --yes in `args`: prints `question` (with " [y/N] ")
// on standard error and reads the answer there; returns on y or yes, any letter case, else
// throws a Failure saying that nothing was changed and how to go ahead. Without a terminal,
// or with --yes, returns at once, so that scripts run as they always did.
void Confirm(const Args& args, const std::string& question);

}  // namespace qarnbook
