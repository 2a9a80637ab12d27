#include "util/wake_word.h"

#include <cerrno>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

std::uint32_t WakeWord::waitWhile(std::uint32_t value) const {
  while (true) {
    std::uint32_t now = load();
    if (now != value) return now;
    // Returns at once when the word no longer holds value; EINTR and
    // spurious wakes come round again.
    ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, value, nullptr,
              nullptr, 0);
  }
}

void WakeWord::wake(std::uintptr_t key) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(key), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
