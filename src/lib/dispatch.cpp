/*
 * Returns false for every invocation, without looking at it.
 */
#include "lib/app.hpp"

namespace lib {

bool dispatch_command(shell::Invocation& invocation) {
  (void)invocation;
  return false;
}

}  // namespace lib
