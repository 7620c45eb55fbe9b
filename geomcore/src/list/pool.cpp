#include "geomcore/list/pool.hpp"

#include "geomcore/list/pool_points.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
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

std::atomic<points::Hook> point_hook{nullptr};
std::atomic<std::chrono::milliseconds::rep> fork_wait_ms{fork_wait.count()};

void at(points::Point point) noexcept {
    if (const points::Hook hook = point_hook.load(std::memory_order_acquire)) hook(point);
}

class Crew;
Crew& crew() noexcept;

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
//
// The states, and what a fork does in each. The prepare handler takes the
// mutex first, so a fork never copies a change the mutex guards half made:
// every state below is one the mutex holder left whole or the handler owns.
// Nothing of the pool is initialised lazily outside the mutex: the crew is
// made and the handlers registered when the library is loaded. What the
// prepare handler waits for after that, the calls and the threads' ending,
// it waits for until one deadline, fork_wait after it began.
// - Not sized (no call yet): nothing to stop; the child sizes its own pool
//   on first use.
// - Sizing, or starting its threads (the first call, or one after a start
//   fell short, holds the mutex): the fork waits for the mutex, then for that
//   call to end, and stops the threads it started.
// - Calls in flight (on the pool or on their calling thread): the fork
//   waits for them to end, then stops the threads.
// - Resting (the residents out of the arena, asleep) or being sent out or
//   woken (the keeper or a call holds the mutex): the fork waits for the
//   mutex, then stops them, from wherever they are.
// - Stopping (a fork's prepare handler, the mutex let go while it waits for
//   the threads to end): a fork on another thread (the C library runs two
//   threads' fork handlers side by side) waits in its prepare handler until
//   the first fork is over, and new calls wait likewise, for `forking_` to
//   clear.
// - Unsettled at the deadline (calls still in flight, or threads that have
//   not ended): the fork goes on. The parent keeps those calls and lets such
//   threads end on their own; the child has neither, and an arena they were
//   in, so it never enters an arena and runs all work on its calling thread,
//   as do its own children.
// - In a forked child: the child's one thread held the mutex across the
//   fork; the child makes new condition variables, clears `forking_`, counts
//   no call in flight (those of other threads are not in the child) and
//   starts its own threads on first use.
// A fork from a thread that is itself in a call cannot happen: a call runs no
// code that forks. In the parent, whichever thread forked, the threads start
// again on the next call.
class Crew {
public:
    tbb::task_arena* enter() noexcept {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return !forking_; });
        ++in_flight_;
        if (caller_only_) return nullptr;
        size_up();
        if (residents_.size() < wanted_) start_threads();
        // Every call in the arena has a slot of its own beside the residents'
        // (see start_threads); a call beyond them runs on its own thread.
        if (residents_.empty() || in_arena_ > wanted_) return nullptr;
        ++in_arena_;
        if (resting_) {
            resting_ = false;
            awake_.notify_all();
            keeper_wake_.notify_one();
        }
        return arena_.get();
    }

    void leave(bool from_arena) noexcept {
        const std::lock_guard lock(mutex_);
        if (from_arena) {
            last_left_ = Clock::now();
            --in_arena_;
        }
        if (--in_flight_ == 0) settled_.notify_all();
    }

    Size size() noexcept {
        const std::lock_guard lock(mutex_);
        size_up();
        return {caller_only_ ? 0 : residents_.size(), wanted_, resting_};
    }

    bool sized() noexcept {
        const std::lock_guard lock(mutex_);
        return sized_;
    }

    bool forked_with_calls_in_flight() const noexcept { return left_calls_.load(std::memory_order_relaxed); }

    // The mutex stays locked across the fork, so that no call enters between
    // the stop and the fork.
    void before_fork() noexcept {
        std::unique_lock lock(mutex_);
        // Another thread's fork, stopping the threads (the mutex let go
        // meanwhile), ends first: it is over by its own deadline.
        settled_.wait(lock, [&] { return !forking_; });
        forking_ = true;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(fork_wait_ms.load(std::memory_order_relaxed));
        const bool calls_ended = settled_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
        left_calls_.store(!calls_ended, std::memory_order_relaxed);
        unsettled_ = !calls_ended || (!caller_only_ && !stop_threads(lock, deadline));
        lock.release();
    }

    void after_fork_in_parent() noexcept {
        forking_ = false;
        unsettled_ = false;
        left_calls_.store(false, std::memory_order_relaxed);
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
        if (unsettled_) caller_only_ = true;
        unsettled_ = false;
        in_flight_ = 0;
        in_arena_ = 0;
        forking_ = false;
        mutex_.unlock();
    }

private:
    // A thread of the pool's; `stop` and `ended` under the mutex.
    struct Thread {
        pthread_t id{};
        bool stop = false;   // to end
        bool ended = false;  // has left the arena for good, and ends
    };

    struct Resident : Thread {
        tbb::task_group group;
        // Present while the resident is to stay in the arena.
        tbb::task_handle hold;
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

    static void* run_keeper(void* k) {
        crew().keep(*static_cast<Thread*>(k));
        return nullptr;
    }

    // With the mutex held. A pool that cannot be set up (no memory for the
    // arena) has no threads, and the next call tries again.
    void size_up() noexcept {
        if (!sized_) {
            at(points::Point::sizing);
            try {
                wanted_ = beside_the_caller();
                sized_ = true;
            } catch (...) {
                return;
            }
        }
        if (wanted_ == 0 || arena_) return;
        try {
            const int slots = static_cast<int>(2 * wanted_ + 1);
            auto arena = std::make_unique<tbb::task_arena>(slots, static_cast<unsigned>(slots));
            arena->initialize();
            arena_ = std::move(arena);
        } catch (...) {
        }
    }

    // The mutex held.
    void end(Thread& t) noexcept {
        t.ended = true;
        settled_.notify_all();
    }

    void reside(Resident& r) {
        std::unique_lock lock(mutex_);
        tbb::task_arena* const arena = arena_.get();
        for (;;) {
            awake_.wait(lock, [&] { return r.stop || !resting_; });
            if (r.stop) break;
            at(points::Point::waking);
            try {
                if (!r.hold) r.hold = r.group.defer([] {});
            } catch (...) {
                // No memory for the held task: this thread sits out until the
                // pool stops; the others do the work.
                awake_.wait(lock, [&] { return r.stop; });
                break;
            }
            lock.unlock();
            arena->execute([&] {
                at(points::Point::in_arena);
                r.group.wait();
            });
            lock.lock();
        }
        end(r);
    }

    void keep(Thread& k) {
        std::unique_lock lock(mutex_);
        // oneTBB sets up what it keeps for a thread (memory) the first time
        // the thread enters an arena: done as the pool starts, and not at
        // the first send_out, which comes whenever the pool first rests,
        // perhaps when memory is short. The failure oneTBB reports then
        // would be this thread's first exception, and the C++ runtime that
        // the wheel links in allocates its per-thread state for that too:
        // where that fails, the C library ends the process.
        if (!k.stop && arena_) {
            try {
                arena_->execute([] {});
            } catch (...) {
            }
        }
        while (!k.stop) {
            if (resting_) {
                keeper_wake_.wait(lock);
                continue;
            }
            const Clock::time_point due = last_left_ + stay_after_last_call;
            if (in_arena_ == 0 && Clock::now() >= due) {
                send_out();
                continue;
            }
            // While calls are in the arena the keeper looks again after as
            // long as the pool would stay: no call pays for waking it.
            keeper_wake_.wait_until(lock, in_arena_ == 0 ? due : Clock::now() + stay_after_last_call);
        }
        // A stop: the residents out of the arena, by the keeper, so that the
        // thread that forks never runs oneTBB code (which a thread's end
        // would then tear down, perhaps while another thread forks).
        if (!resting_) send_out();
        end(k);
    }

    // With the mutex held and no call in the arena. The held tasks are
    // destroyed inside the arena, where oneTBB expects its tasks to be; the
    // residents leave it and sleep until the next call.
    void send_out() {
        resting_ = true;
        at(points::Point::sending_out);
        arena_->execute([&] {
            for (auto& r : residents_) r->hold = tbb::task_handle{};
        });
    }

    // With the mutex held, the pool sized. A slot for each resident, for each
    // call in the arena (at most as many as there are cores) and for the
    // keeper or a fork when no call is in it: the arena never runs out of
    // slots, so no thread has its work handed to another. The threads a
    // process can start join those it has; the first that cannot be started
    // ends the attempt, and the next entry tries again. The keeper is started
    // first: without it the residents would never leave the arena.
    void start_threads() noexcept {
        if (!arena_) return;
        const SignalsHeld held;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, keeper_stack);
        try {
            residents_.reserve(wanted_);
            // Each thread is named here, before any call can see it.
            if (!keeper_) {
                auto k = std::make_unique<Thread>();
                if (pthread_create(&k->id, &attributes, &run_keeper, k.get()) == 0) {
                    pthread_setname_np(k->id, "spatium-keeper");
                    keeper_ = std::move(k);
                }
            }
            pthread_attr_setstacksize(&attributes,
                                      tbb::global_control::active_value(tbb::global_control::thread_stack_size));
            while (keeper_ && residents_.size() < wanted_) {
                if (!residents_.empty()) at(points::Point::between_starts);
                auto r = std::make_unique<Resident>();
                if (pthread_create(&r->id, &attributes, &run_resident, r.get()) != 0) break;
                pthread_setname_np(r->id, "spatium-pool");
                residents_.push_back(std::move(r));
            }
        } catch (...) {
            // No memory for another thread: those started do the work.
        }
        pthread_attr_destroy(&attributes);
    }

    // Waits for `id` to end until `deadline`; false if it has not.
    static bool joined_by(pthread_t id, Clock::time_point deadline) noexcept {
        // pthread_timedjoin_np takes the time of the real-time clock.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        const auto until = std::chrono::system_clock::now().time_since_epoch() +
                           std::max(left, std::chrono::nanoseconds::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(seconds.count());
        ts.tv_nsec = static_cast<long>((until - seconds).count());
        return pthread_timedjoin_np(id, nullptr, &ts) == 0;
    }

    // With the mutex held (through `lock`) and no call in flight: true once
    // every thread has ended, by the deadline. Threads that have not are let
    // go to end on their own, and the arena they may be in with them; the
    // next call starts new threads in a new arena.
    bool stop_threads(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        if (!keeper_) return true;
        for (auto& r : residents_) r->stop = true;
        keeper_->stop = true;
        awake_.notify_all();
        keeper_wake_.notify_all();
        lock.unlock();
        at(points::Point::stopping);
        lock.lock();
        const auto all_ended = [&] {
            for (const auto& r : residents_) {
                if (!r->ended) return false;
            }
            return keeper_->ended;
        };
        bool stopped = settled_.wait_until(lock, deadline, all_ended);
        if (stopped) {
            lock.unlock();
            for (const auto& r : residents_) stopped = joined_by(r->id, deadline) && stopped;
            stopped = joined_by(keeper_->id, deadline) && stopped;
            lock.lock();
        }
        if (!stopped) {
            // They may still use their records, and the arena: neither is
            // ever freed. (Joining a thread that has ended already is never
            // waited for, so each is joined or let go, once.)
            for (auto& r : residents_) {
                pthread_detach(r->id);
                let_go_residents_.push_back(std::move(r));
            }
            pthread_detach(keeper_->id);
            let_go_keepers_.push_back(std::move(keeper_));
            static_cast<void>(arena_.release());
        }
        residents_.clear();
        keeper_.reset();
        resting_ = false;
        return stopped;
    }

    std::mutex mutex_;
    // Signalled when the last call in flight ends, when a thread ends and
    // when a fork is over.
    std::condition_variable settled_;
    // Signalled when the residents are to come back to the arena, or to end.
    std::condition_variable awake_;
    std::condition_variable keeper_wake_;
    bool sized_ = false;
    std::size_t wanted_ = 0;
    // Calls between entering and leaving, on either path; those in the arena.
    std::size_t in_flight_ = 0;
    std::size_t in_arena_ = 0;
    Clock::time_point last_left_{};
    bool forking_ = false;
    // The residents are out of the arena, asleep.
    bool resting_ = false;
    // The fork under way goes on unsettled (see above).
    bool unsettled_ = false;
    // This process is the child of an unsettled fork, or of such a child: no
    // arena is to be entered.
    bool caller_only_ = false;
    // The last fork went on with calls in flight: read by the child's fork
    // handlers, whatever their order.
    std::atomic<bool> left_calls_{false};
    std::unique_ptr<tbb::task_arena> arena_;
    std::unique_ptr<Thread> keeper_;
    std::vector<std::unique_ptr<Resident>> residents_;
    // Threads an unsettled fork let go, which may not have ended.
    std::vector<std::unique_ptr<Resident>> let_go_residents_;
    std::vector<std::unique_ptr<Thread>> let_go_keepers_;
};

// The crew is made, and its fork handlers registered, when the library is
// loaded: before any thread can reach the pool, so no fork can find them half
// made. Never destroyed: at exit the threads are still there, asleep.
alignas(Crew) unsigned char crew_storage[sizeof(Crew)];

Crew& crew() noexcept { return *std::launder(reinterpret_cast<Crew*>(crew_storage)); }

const struct MadeAtLoad {
    MadeAtLoad() noexcept {
        new (crew_storage) Crew;
        pthread_atfork([] { crew().before_fork(); }, [] { crew().after_fork_in_parent(); },
                       [] { crew().after_fork_in_child(); });
    }
} made_at_load;

std::atomic<const CallerHooks*> hooks{nullptr};

}  // namespace

void set_caller_hooks(const CallerHooks& h) noexcept { hooks.store(&h, std::memory_order_release); }

const CallerHooks* caller_hooks() noexcept { return hooks.load(std::memory_order_acquire); }

bool forked_with_calls_in_flight() noexcept { return crew().forked_with_calls_in_flight(); }

Entry::Entry() noexcept : arena_(crew().enter()) {}

Entry::~Entry() { crew().leave(arena_ != nullptr); }

Size size() { return crew().size(); }

namespace points {

void set_hook(Hook hook) noexcept { point_hook.store(hook, std::memory_order_release); }

bool sized() noexcept { return crew().sized(); }

void set_fork_wait(std::chrono::milliseconds wait) noexcept {
    fork_wait_ms.store(wait.count(), std::memory_order_relaxed);
}

}  // namespace points

}  // namespace geomcore::list::pool
