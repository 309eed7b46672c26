// The worker pool behind kpool::parallel_for: one worker per core but one
// (the caller is the last), started on first use and stopped at unload.
#include "work_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kpool {
namespace {

class Pool {
public:
    Pool() {
        // The cores this process may run on (a container or affinity mask may
        // allow fewer than the machine has).
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            cores = static_cast<unsigned>(CPU_COUNT(&set));
        for (unsigned i = 1; i < cores; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    int Threads() const { return static_cast<int>(workers_.size()) + 1; }

    void Run(int count, const std::function<void(int, int)>& body) {
        std::lock_guard<std::mutex> turn(turn_);
        const int chunks = std::min(count, Threads() * 4);
        const int per_chunk = (count + chunks - 1) / chunks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            count_ = count;
            per_chunk_ = per_chunk;
            next_.store(0);
            pending_ = (count + per_chunk - 1) / per_chunk;
            ++generation_;
        }
        wake_.notify_all();
        Drain();
        std::unique_lock<std::mutex> lock(mutex_);
        // Every thread that took part has left the range before it ends, so
        // none can reach a later range with this one's body.
        done_.wait(lock, [this] { return pending_ == 0 && active_ == 0; });
        body_ = nullptr;
    }

private:
    // Takes chunks until none is left; the last one done wakes the caller.
    void Drain() {
        const std::function<void(int, int)>* body;
        int count, per_chunk;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body = body_;
            count = count_;
            per_chunk = per_chunk_;
            if (!body) return;
            ++active_;
        }
        int finished = 0;
        for (;;) {
            const int begin = next_.fetch_add(per_chunk);
            if (begin >= count) break;
            (*body)(begin, std::min(count, begin + per_chunk));
            ++finished;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ -= finished;
        --active_;
        if (pending_ == 0 && active_ == 0) done_.notify_all();
    }

    void Work() {
        unsigned seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && body_); });
                if (stopping_) return;
                seen = generation_;
            }
            Drain();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex turn_;   // one range at a time
    std::mutex mutex_;  // guards everything below but next_
    std::condition_variable wake_, done_;
    const std::function<void(int, int)>* body_ = nullptr;
    int count_ = 0, per_chunk_ = 1, pending_ = 0, active_ = 0;
    unsigned generation_ = 0;
    bool stopping_ = false;
    std::atomic<int> next_{0};
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

void parallel_for(int count, const std::function<void(int, int)>& body) {
    if (count <= 0) return;
    if (count < 8 || pool().Threads() == 1) {
        body(0, count);
        return;
    }
    pool().Run(count, body);
}

int thread_count() { return pool().Threads(); }

}  // namespace kpool
