#pragma once
// `velmor verify [<range>]`: whether every commit of a range carries a record that vouches for
// it (the check CI runs before a merge). Exit 0 when each does, else 1 with one line per commit
// that does not, saying why.

#include "velmor/cli/command_line.hpp"

namespace velmor::commands::verify_cmd {

cli::Command verify();

}  // namespace velmor::commands::verify_cmd
