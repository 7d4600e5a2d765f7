#pragma once

namespace beacond {

// Ends beacond with status 1 and no message: for the failures it cannot live
// with. Grepping for it lists every way the daemon can die.
[[noreturn]] void fatal_exit();

}  // namespace beacond
