/*
 * Loops on getrandom, advancing by the count each call returns, so success means the whole span
 * was written; an empty span succeeds without a system call.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace base {

bool SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace base

auto base::system_random() -> RandomSource& {
  static SystemRandom instance;
  return instance;
}
