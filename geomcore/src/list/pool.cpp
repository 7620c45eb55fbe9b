#include "geomcore/list/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_group.h>

namespace geomcore::list::pool {
namespace {

// One thread of the pool. It enters the arena and waits there on a group that
// holds a task which is never run: a thread waiting in an arena takes the
// arena's work while it waits, and sleeps when there is none. Destroying the
// task ends the wait, and the thread leaves the arena and ends.
struct Resident {
    tbb::task_group group;
    tbb::task_handle hold = group.defer([] {});
    tbb::task_arena* arena = nullptr;
    pthread_t thread{};
    // Set once the thread has its slot in the arena.
    std::atomic<bool> in_arena{false};
};

void* reside(void* p) {
    auto& r = *static_cast<Resident*>(p);
    pthread_setname_np(pthread_self(), "spatium-pool");
    r.arena->execute([&] {
        r.in_arena.store(true);
        r.in_arena.notify_one();
        r.group.wait();
    });
    return nullptr;
}

// The calling thread's signal mask, all process-directed signals blocked
// meanwhile, so that threads started then take none of them: those go to the
// process's own threads. Faults of a thread's own still reach it.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigset_t blocked;
        sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
        pthread_sigmask(SIG_SETMASK, &blocked, &before_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

class Crew {
public:
    tbb::task_arena* enter() {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return !forking_; });
        // Only while no call is in the arena, so that every slot the
        // threads need is free.
        if (residents_.size() < wanted_ && in_flight_ == 0) start_residents();
        if (residents_.empty()) return nullptr;
        ++in_flight_;
        return &*arena_;
    }

    void leave() noexcept {
        const std::lock_guard lock(mutex_);
        if (--in_flight_ == 0) settled_.notify_all();
    }

    Size size() {
        const std::lock_guard lock(mutex_);
        return {residents_.size(), wanted_};
    }

    // The mutex stays locked across the fork, so that no call enters between
    // the stop and the fork.
    void before_fork() {
        std::unique_lock lock(mutex_);
        forking_ = true;
        settled_.wait(lock, [&] { return in_flight_ == 0; });
        stop_residents();
        lock.release();
    }

    void after_fork_in_parent() noexcept {
        forking_ = false;
        mutex_.unlock();
        settled_.notify_all();
    }

    // Threads that waited on the condition variable in the parent (calls
    // that arrived during the fork) are not in the child, and a condition
    // variable with waiters is undefined after a fork: the child, which has
    // no other thread, makes a new one.
    void after_fork_in_child() noexcept {
        new (&settled_) std::condition_variable;
        forking_ = false;
        mutex_.unlock();
    }

private:
    // As many as there are cores beside the calling thread's.
    static std::size_t beside_the_caller() {
        const int cores = tbb::info::default_concurrency();
        return cores > 1 ? static_cast<std::size_t>(cores - 1) : 0;
    }

    // With the mutex held and no call in the arena. The threads a process can
    // start join those it has, each once it has its slot in the arena; the
    // first that cannot be started ends the attempt, and the next entry tries
    // again.
    void start_residents() {
        const std::size_t want = wanted_;
        if (!arena_) {
            // A slot for each thread of the pool and for as many callers at
            // once as there are cores; further callers hand their work to
            // the arena and wait for it.
            const int slots = static_cast<int>(2 * want + 1);
            arena_.emplace(slots, static_cast<unsigned>(slots));
            arena_->initialize();
        }
        residents_.reserve(want);
        const SignalsHeld held;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, tbb::global_control::active_value(tbb::global_control::thread_stack_size));
        try {
            while (residents_.size() < want) {
                auto r = std::make_unique<Resident>();
                r->arena = &*arena_;
                if (pthread_create(&r->thread, &attributes, &reside, r.get()) != 0) break;
                r->in_arena.wait(false);
                residents_.push_back(std::move(r));
            }
        } catch (const std::bad_alloc&) {
        }
        pthread_attr_destroy(&attributes);
    }

    // With the mutex held and no call in flight. The held tasks are
    // destroyed inside the arena, where oneTBB expects its tasks to be.
    void stop_residents() {
        if (residents_.empty()) return;
        arena_->execute([&] {
            for (auto& r : residents_) r->hold = tbb::task_handle{};
        });
        for (auto& r : residents_) pthread_join(r->thread, nullptr);
        residents_.clear();
    }

    const std::size_t wanted_ = beside_the_caller();
    std::mutex mutex_;
    // Signalled when the last call in flight leaves and when a fork is over.
    std::condition_variable settled_;
    std::size_t in_flight_ = 0;
    bool forking_ = false;
    std::optional<tbb::task_arena> arena_;
    std::vector<std::unique_ptr<Resident>> residents_;
};

// Never destroyed: at exit the threads are still in the arena, asleep.
Crew& crew() {
    static Crew* const c = [] {
        auto* made = new Crew;
        pthread_atfork([] { crew().before_fork(); }, [] { crew().after_fork_in_parent(); },
                       [] { crew().after_fork_in_child(); });
        return made;
    }();
    return *c;
}

std::atomic<const CallerHooks*> hooks{nullptr};

}  // namespace

void set_caller_hooks(const CallerHooks& h) noexcept { hooks.store(&h, std::memory_order_release); }

const CallerHooks* caller_hooks() noexcept { return hooks.load(std::memory_order_acquire); }

Entry::Entry() : arena_(crew().enter()) {}

Entry::~Entry() {
    if (arena_ != nullptr) crew().leave();
}

Size size() { return crew().size(); }

}  // namespace geomcore::list::pool
