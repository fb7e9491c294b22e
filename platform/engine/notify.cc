// Change notices to host applications: each registered application has a queue, and
// NotifyAllApplications posts to every queue and returns at once, as a posted window message.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "host.h"

namespace qarn {

struct NotificationQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<int> codes;
};

namespace {

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<NotificationQueue>>& Queues() {
  static std::vector<std::shared_ptr<NotificationQueue>> queues;
  return queues;
}

}  // namespace

HostApplication::HostApplication() : queue_(std::make_shared<NotificationQueue>()) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Queues().push_back(queue_);
}

HostApplication::~HostApplication() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& queues = Queues();
  queues.erase(std::remove(queues.begin(), queues.end(), queue_), queues.end());
}

bool HostApplication::WaitCode(int* code, int timeout_ms) {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  auto arrived = [this] { return !queue_->codes.empty(); };
  if (timeout_ms < 0) {
    queue_->posted.wait(lock, arrived);
  } else if (!queue_->posted.wait_for(lock, std::chrono::milliseconds(timeout_ms), arrived)) {
    return false;
  }
  if (code != nullptr) *code = queue_->codes.front();
  queue_->codes.pop_front();
  return true;
}

std::vector<int> HostApplication::TakeAll() {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  std::vector<int> codes(queue_->codes.begin(), queue_->codes.end());
  queue_->codes.clear();
  return codes;
}

}  // namespace qarn

// Called on the address book's notification thread: it only posts, never waits for an
// application. The answer is the number of applications that received the code.
int NotifyAllApplications(int code, int, int, int, int, int) {
  try {
    std::lock_guard<std::mutex> lock(qarn::RegistryMutex());
    int posted = 0;
    for (const auto& queue : qarn::Queues()) {
      {
        std::lock_guard<std::mutex> queue_lock(queue->mutex);
        queue->codes.push_back(code);
      }
      queue->posted.notify_one();
      ++posted;
    }
    return posted;
  } catch (...) {  // no memory for one more code: the notice is lost, the caller goes on
    return 0;
  }
}
