#include "platform/wab/wakeup.h"

#if !defined(_WIN32)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/wab/book.h"

namespace qarn::wab {

bool WakeupsEnabled() {
#if defined(_WIN32)
  return false;  // no WAL index is mapped there (book.cc, MapWalIndex): the poll alone
#endif
  const char* value = std::getenv("QARN_WAB_NOTIFY_WAKEUP");
  return value == nullptr || std::strcmp(value, "0") != 0;
}

int PollIntervalMs() {
  const char* value = std::getenv("QARN_WAB_NOTIFY_POLL_MS");
  if (value == nullptr || *value == '\0') return kPollIntervalMs;
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 1 || ms > 3600000) return kPollIntervalMs;
  return int(ms);
}

uint32_t LoadWakeWord(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

#if defined(_WIN32)
// Never waited on or given there (WakeupsEnabled).
uint32_t NewWakeChannel() { return 1; }
void WaitForWake(const uint32_t*, uint32_t, uint32_t, int) {}
void WakeAll(const uint32_t*) {}
void WakeChannel(const uint32_t*, uint32_t) {}
#else
uint32_t NewWakeChannel() {
  static std::atomic<uint32_t> next{uint32_t(getpid()) * 7};
  return uint32_t{1} << (next.fetch_add(1, std::memory_order_relaxed) % 32);
}

// Futexes without FUTEX_PRIVATE_FLAG: on a shared file mapping their key is the file's inode
// and the offset, the same in every process, whatever address each mapped it at. Both calls
// need only read access to the page.
void WaitForWake(const uint32_t* word, uint32_t seen, uint32_t channel, int timeout_ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);  // FUTEX_WAIT_BITSET takes an absolute time
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // EAGAIN (the word moved), ETIMEDOUT and EINTR all send the caller round once more.
  syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &deadline, nullptr, channel);
}

void WakeAll(const uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeChannel(const uint32_t* word, uint32_t channel) {
  syscall(SYS_futex, word, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, channel);
}

#endif

}  // namespace qarn::wab
