#include "geomcore/list/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_group.h>

namespace geomcore::list::pool {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pool's threads stay in the arena after the last call has left
// it. A thread waiting in an arena that has no work spins for some
// milliseconds before it sleeps, a length oneTBB fixes: the keeper sends the
// threads out of the arena, to sleep at once, once no call has come for this
// long. Calls that follow each other closer than that find them
// there, awake.
constexpr std::chrono::microseconds stay_after_last_call{1000};

// The keeper runs no work: a small stack does.
constexpr std::size_t keeper_stack = std::size_t{256} << 10;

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

class Crew;
Crew& crew();

// The pool's threads, the arena they work in, and the state the calls and a
// fork share with them, all under one mutex.
//
// A thread of the pool (a resident) enters the arena and waits there on a
// group that holds a task which is never run: a thread waiting in an arena
// takes the arena's work while it waits, and sleeps when there is none.
// Destroying the held task ends the wait and the thread leaves the arena. The
// residents are in the arena from the first call on; the keeper, one more
// thread, sends them out once the pool has been idle for
// stay_after_last_call (they sleep on `awake_` then), and the next call brings
// them back.
class Crew {
public:
    tbb::task_arena* enter() {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return !forking_; });
        if (residents_.size() < wanted_) start_threads();
        // Every call in flight has a slot of its own beside the residents'
        // (see start_threads); a call beyond them runs on its own thread.
        if (residents_.empty() || in_flight_ > wanted_) return nullptr;
        ++in_flight_;
        if (out_) {
            out_ = false;
            awake_.notify_all();
            keeper_wake_.notify_one();
        }
        return &*arena_;
    }

    void leave() noexcept {
        const std::lock_guard lock(mutex_);
        last_left_ = Clock::now();
        if (--in_flight_ == 0) settled_.notify_all();
    }

    Size size() {
        const std::lock_guard lock(mutex_);
        return {residents_.size(), wanted_, out_};
    }

    // The mutex stays locked across the fork, so that no call enters between
    // the stop and the fork.
    void before_fork() {
        std::unique_lock lock(mutex_);
        forking_ = true;
        settled_.wait(lock, [&] { return in_flight_ == 0; });
        stop_threads(lock);
        lock.release();
    }

    void after_fork_in_parent() noexcept {
        forking_ = false;
        mutex_.unlock();
        settled_.notify_all();
    }

    // Threads that waited on a condition variable in the parent (calls that
    // arrived during the fork) are not in the child, and a condition variable
    // with waiters is undefined after a fork: the child, which has no other
    // thread, makes new ones.
    void after_fork_in_child() noexcept {
        new (&settled_) std::condition_variable;
        new (&awake_) std::condition_variable;
        new (&keeper_wake_) std::condition_variable;
        forking_ = false;
        mutex_.unlock();
    }

private:
    struct Resident {
        tbb::task_group group;
        // Present while the resident is to stay in the arena.
        tbb::task_handle hold;
        pthread_t thread{};
    };

    // As many as there are cores beside the calling thread's.
    static std::size_t beside_the_caller() {
        const int cores = tbb::info::default_concurrency();
        return cores > 1 ? static_cast<std::size_t>(cores - 1) : 0;
    }

    static void* run_resident(void* r) {
        crew().reside(*static_cast<Resident*>(r));
        return nullptr;
    }

    static void* run_keeper(void*) {
        crew().keep();
        return nullptr;
    }

    void reside(Resident& r) {
        std::unique_lock lock(mutex_);
        for (;;) {
            awake_.wait(lock, [&] { return stopping_ || !out_; });
            if (stopping_) return;
            try {
                if (!r.hold) r.hold = r.group.defer([] {});
            } catch (...) {
                // No memory for the held task: this thread sits out until the
                // pool stops; the others do the work.
                awake_.wait(lock, [&] { return stopping_; });
                return;
            }
            lock.unlock();
            arena_->execute([&] { r.group.wait(); });
            lock.lock();
        }
    }

    void keep() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (out_) {
                keeper_wake_.wait(lock);
                continue;
            }
            const Clock::time_point due = last_left_ + stay_after_last_call;
            if (in_flight_ == 0 && Clock::now() >= due) {
                send_out();
                continue;
            }
            // While calls are in flight the keeper looks again after as long
            // as the pool would stay: no call pays for waking it.
            keeper_wake_.wait_until(lock, in_flight_ == 0 ? due : Clock::now() + stay_after_last_call);
        }
    }

    // With the mutex held and no call in flight. The held tasks are destroyed
    // inside the arena, where oneTBB expects its tasks to be; the residents
    // leave it and sleep until the next call.
    void send_out() {
        out_ = true;
        arena_->execute([&] {
            for (auto& r : residents_) r->hold = tbb::task_handle{};
        });
    }

    // With the mutex held. A slot for each resident, for each call in flight
    // (at most as many as there are cores) and for the keeper or a fork when
    // no call is in flight: the arena never runs out of slots, so no thread
    // has its work handed to another. The threads a process can start join
    // those it has; the first that cannot be started ends the attempt, and the
    // next entry tries again. The keeper is started first: without it the
    // residents would never leave the arena.
    void start_threads() {
        if (!arena_) {
            const int slots = static_cast<int>(2 * wanted_ + 1);
            arena_.emplace(slots, static_cast<unsigned>(slots));
            arena_->initialize();
        }
        residents_.reserve(wanted_);
        const SignalsHeld held;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, keeper_stack);
        // Each thread is named here, before any call can see it.
        if (!keeper_) {
            if (pthread_create(&keeper_.emplace(), &attributes, &run_keeper, nullptr) == 0) {
                pthread_setname_np(*keeper_, "spatium-keeper");
            } else {
                keeper_.reset();
            }
        }
        pthread_attr_setstacksize(&attributes, tbb::global_control::active_value(tbb::global_control::thread_stack_size));
        try {
            while (keeper_ && residents_.size() < wanted_) {
                auto r = std::make_unique<Resident>();
                if (pthread_create(&r->thread, &attributes, &run_resident, r.get()) != 0) break;
                pthread_setname_np(r->thread, "spatium-pool");
                residents_.push_back(std::move(r));
            }
        } catch (const std::bad_alloc&) {
        }
        pthread_attr_destroy(&attributes);
    }

    // With the mutex held (through `lock`) and no call in flight.
    void stop_threads(std::unique_lock<std::mutex>& lock) {
        if (!keeper_) return;
        stopping_ = true;
        if (!out_) send_out();
        awake_.notify_all();
        keeper_wake_.notify_all();
        lock.unlock();
        for (auto& r : residents_) pthread_join(r->thread, nullptr);
        pthread_join(*keeper_, nullptr);
        lock.lock();
        residents_.clear();
        keeper_.reset();
        stopping_ = false;
        out_ = false;
    }

    const std::size_t wanted_ = beside_the_caller();
    std::mutex mutex_;
    // Signalled when the last call in flight leaves and when a fork is over.
    std::condition_variable settled_;
    // Signalled when the residents are to come back to the arena, or to end.
    std::condition_variable awake_;
    std::condition_variable keeper_wake_;
    std::size_t in_flight_ = 0;
    Clock::time_point last_left_{};
    bool forking_ = false;
    bool stopping_ = false;
    // The residents are out of the arena, asleep.
    bool out_ = false;
    std::optional<tbb::task_arena> arena_;
    std::optional<pthread_t> keeper_;
    std::vector<std::unique_ptr<Resident>> residents_;
};

// Never destroyed: at exit the threads are still there, asleep.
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
