/*
 * Bounds the wait for a forked child or for the process itself, and at the timeout prints the
 * stacks of the whole process tree to stderr. The tree comes from parent ids in /proc, and each
 * process in it is shown by gdb or, failing that, by its /proc task entries. A wait on a child
 * polls and then kills the tree; a HangWatch instead runs a thread that sleeps until its owner's
 * destructor signals it or time runs out, when it ends the process.
 */
#include "watchdog.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace geomcore::testing {
namespace {

// The processes whose parent is `pid`, and theirs, depth first.
void descendants(pid_t pid, std::vector<pid_t>& found) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    std::vector<pid_t> children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t p = static_cast<pid_t>(std::atoi(entry->d_name));
        // Names that are not numbers, such as "self", come out of atoi as 0 and are skipped.
        if (p <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        // A process can end between the listing and this read, so an unreadable stat is passed
        // over.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Cutting at the last parenthesis turns "12 (a) b) S 7" into " S 7", giving state S and
        // parent 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(p);
    }
    closedir(proc);
    for (const pid_t c : children) {
        found.push_back(c);
        descendants(c, found);
    }
}

std::vector<pid_t> tree(pid_t pid) {
    std::vector<pid_t> all{pid};
    descendants(pid, all);
    return all;
}

bool have_gdb() { return std::system("command -v gdb >/dev/null 2>&1") == 0; }

void print_one(pid_t pid, bool gdb) {
    std::cerr << "==== stacks of process " << pid << " ====" << std::endl;
    if (gdb) {
        // The order of redirections matters: stdout takes over the present stderr first, and only
        // then are gdb's own messages dropped.
        const std::string command = "gdb -batch -nx -p " + std::to_string(pid) +
                                    " -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
        if (std::system(command.c_str()) == 0) return;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::string comm, wchan, line;
        std::getline(std::ifstream(task + "/comm"), comm);
        std::getline(std::ifstream(task + "/wchan"), wchan);
        std::cerr << "-- thread " << entry->d_name << " (" << comm << "), waiting in " << wchan << std::endl;
        std::ifstream stack(task + "/stack");
        if (!stack) std::cerr << "   (its kernel stack cannot be read here)" << std::endl;
        while (std::getline(stack, line)) std::cerr << "   " << line << std::endl;
    }
    closedir(dir);
}

}  // namespace

void print_stacks(pid_t pid) {
    const bool gdb = have_gdb();
    if (!gdb) std::cerr << "(no gdb here: the kernel's view of each thread instead)" << std::endl;
    for (const pid_t p : tree(pid)) print_one(p, gdb);
}

int wait_for_child(pid_t child, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(child, &status, WNOHANG);
        // Exit status 3 returns 3; death by SIGKILL (9) returns 137.
        if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0) return hung;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::cerr << "watchdog: process " << child << " has not ended after " << timeout.count() << " s" << std::endl;
    // Collected before any kill, since orphans get a new parent and could no longer be found from
    // the child.
    const std::vector<pid_t> all = tree(child);
    print_stacks(child);
    for (const pid_t p : all) kill(p, SIGKILL);
    waitpid(child, nullptr, 0);
    return hung;
}

struct HangWatch::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watcher;
};

HangWatch::HangWatch(std::chrono::seconds timeout) : state_(new State) {
    state_->watcher = std::thread([s = state_, timeout] {
        std::unique_lock lock(s->m);
        // The predicate covers spurious wakeups and a `done` set before the wait began. After a
        // timeout the lock stays held, so a late destructor blocks until the process exits.
        if (s->cv.wait_for(lock, timeout, [&] { return s->done; })) return;
        std::cerr << "watchdog: the test has not finished after " << timeout.count() << " s" << std::endl;
        print_stacks(getpid());
        // Skips static destructors and atexit handlers, which could themselves block on the hung
        // threads.
        std::_Exit(99);
    });
}

HangWatch::~HangWatch() {
    {
        const std::lock_guard lock(state_->m);
        state_->done = true;
    }
    state_->cv.notify_all();
    // The watcher uses the State through its own pointer, so it must be joined before the delete.
    state_->watcher.join();
    delete state_;
}

}  // namespace geomcore::testing
