#pragma once
// Wake-ups of the notification threads of every process that has a book open, given by the
// process that commits (FORMAT.md, "Change log and notifications"). The word waited on is the
// commit counter of SQLite's WAL index in the -shm, mapped read-only: nothing is written to
// any file for a wake-up, and a process that gives none is found by the poll.

#include <cstdint>

namespace qarn::wab {

// Whether this process waits for and gives wake-ups: yes unless QARN_WAB_NOTIFY_WAKEUP is
// "0", which makes it behave as a library without them (the poll alone, no wake-up given).
bool WakeupsEnabled();
// How often a notification thread looks for commits that came without a wake-up:
// kPollIntervalMs, or QARN_WAB_NOTIFY_POLL_MS when it holds 1 to 3,600,000.
int PollIntervalMs();

// The word as it is now.
uint32_t LoadWakeWord(const uint32_t* word);
// One bit of 32 for a waiting thread of its own, so that it can be woken alone (all but
// never shared with another thread of this or another process).
uint32_t NewWakeChannel();
// Returns once the word no longer holds `seen` (at once if it already does not), a wake-up
// for every waiter or for `channel` came (from any process; spurious ones too) or
// `timeout_ms` passed. The word must stay mapped until it returns.
void WaitForWake(const uint32_t* word, uint32_t seen, uint32_t channel, int timeout_ms);
// Wakes every thread of every process that waits on the word of this file.
void WakeAll(const uint32_t* word);
// Wakes the threads that wait with `channel`.
void WakeChannel(const uint32_t* word, uint32_t channel);

}  // namespace qarn::wab
