// runtime_tasks: tasks and task sets for the transfer engines.
// A task runs on a thread of its own with a stop token; dropping its handle asks it to stop and waits
// for it, so no task outlives the code that started it (no part lands after its transfer is removed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <utility>

namespace velmorix::cli {

// What a task gives: its own result, or why it gave none (it crashed, or it was stopped first).
template <class R> using TaskResult = tl::expected<R, std::string>;

namespace detail {
template <class R> struct TaskSlot {
  std::mutex mutex;
  std::condition_variable done_changed;
  std::optional<TaskResult<R>> result;
};
// Wakes whoever waits on a set when any of its tasks ends.
struct SetSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
};
} // namespace detail

// One task. `work` gets a stop token and must return soon after a stop is requested.
template <class R> class Task {
public:
  Task() = default;
  template <class F> explicit Task(F work, std::shared_ptr<detail::SetSignal> signal = nullptr) {
    auto slot = std::make_shared<detail::TaskSlot<R>>();
    m_slot = slot;
    m_thread = std::jthread([slot, signal, work = std::move(work)](std::stop_token stop) mutable {
      TaskResult<R> result = tl::unexpected(std::string("the task was stopped"));
      try {
        result = work(stop);
      } catch (const std::exception& e) {
        result = tl::unexpected(std::string(e.what()));
      } catch (...) {
        result = tl::unexpected(std::string("the task crashed"));
      }
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      }
      slot->done_changed.notify_all();
      if (signal) {
        {
          std::lock_guard lock(signal->mutex);
          ++signal->finished;
        }
        signal->changed.notify_all();
      }
    });
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    stop_and_join();
    m_thread = std::move(other.m_thread);
    m_slot = std::move(other.m_slot);
    return *this;
  }
  ~Task() { stop_and_join(); }

  bool valid() const { return m_slot != nullptr; }
  bool finished() const {
    std::lock_guard lock(m_slot->mutex);
    return m_slot->result.has_value();
  }
  // Waits for the result; the task is finished and joined afterwards.
  TaskResult<R> wait() {
    {
      std::unique_lock lock(m_slot->mutex);
      m_slot->done_changed.wait(lock, [&] { return m_slot->result.has_value(); });
    }
    m_thread.join();
    return std::move(*m_slot->result);
  }
  void request_stop() { m_thread.request_stop(); }

private:
  void stop_and_join() {
    if (m_thread.joinable()) {
      m_thread.request_stop();
      m_thread.join();
    }
  }
  std::jthread m_thread;
  std::shared_ptr<detail::TaskSlot<R>> m_slot;
};

// Tasks started one after another. Results are taken either strictly in start order or as tasks finish.
// Dropping the set stops every task still running and waits for them all.
template <class R> class TaskSet {
public:
  TaskSet() : m_signal(std::make_shared<detail::SetSignal>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { stop_all(); }

  template <class F> void start(F work) { m_tasks.emplace_back(std::move(work), m_signal); }
  std::size_t size() const { return m_tasks.size(); }
  bool empty() const { return m_tasks.empty(); }

  // The result of the oldest task still held.
  TaskResult<R> take_first() {
    Task<R> task = std::move(m_tasks.front());
    m_tasks.pop_front();
    return task.wait();
  }

  // The result of a task that has finished, waiting for the first one to do so.
  TaskResult<R> take_finished() {
    for (;;) {
      std::size_t seen = 0;
      {
        std::lock_guard lock(m_signal->mutex);
        seen = m_signal->finished; // read before the scan, so an end during the scan still wakes us
      }
      for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (it->finished()) {
          Task<R> task = std::move(*it);
          m_tasks.erase(it);
          return task.wait();
        }
      }
      std::unique_lock lock(m_signal->mutex);
      m_signal->changed.wait(lock, [&] { return m_signal->finished != seen; });
    }
  }

  // Asks every task to stop and waits for all of them; their results are dropped.
  void stop_all() {
    for (auto& task : m_tasks) {
      task.request_stop();
    }
    m_tasks.clear();
  }

private:
  std::deque<Task<R>> m_tasks;
  std::shared_ptr<detail::SetSignal> m_signal;
};

// One thread that runs jobs one at a time in the order given, beside the thread that gives them: the
// engines hash on it while they read or write the same bytes. Dropping it finishes every job handed over
// first, since a job's bytes must outlive it.
class OrderedWorker {
public:
  OrderedWorker() : m_thread([this] { run(); }) {}
  ~OrderedWorker() {
    {
      const std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  void submit(std::function<void()> job) {
    {
      const std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
      ++m_submitted;
    }
    m_wake.notify_one();
  }
  // Jobs handed over so far.
  std::uint64_t submitted() {
    const std::lock_guard lock(m_mutex);
    return m_submitted;
  }
  // Jobs handed over and not finished; a job that asks counts itself.
  std::uint64_t pending() {
    const std::lock_guard lock(m_mutex);
    return m_submitted - m_finished;
  }
  // Waits until at most `pending` jobs are left.
  void wait_for(std::uint64_t pending) {
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_submitted - m_finished <= pending; });
  }

private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stop; });
      if (m_jobs.empty()) {
        return;
      }
      const std::function<void()> job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
      ++m_finished;
      m_done.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<std::function<void()>> m_jobs;
  std::uint64_t m_submitted = 0;
  std::uint64_t m_finished = 0;
  bool m_stop = false;
  std::thread m_thread;
};

} // namespace velmorix::cli
