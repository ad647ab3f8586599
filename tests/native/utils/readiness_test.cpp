/*
 * Exercises a readiness watcher from the side of the driver that polls it: waits are registered
 * for a descriptor, and a poll collects those whose descriptor has become ready. The fixture turns
 * each poll into a returned list plus a flag for the signal descriptor. Pipes supply readiness on
 * demand, and a recording wait stands in for a suspended task, so a test can read how it ended. A
 * wait handed out by a poll has not ended yet; the caller completes it. Waits that the watcher
 * gives up on its own end with an empty error code, called spurious here.
 */
#include "utils/readiness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "utils/runtime.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// A wait that records how it ended instead of resuming a task.
struct RecordedWait final : ReadyWait {
    // Lists rather than single values, so that a second ending would show up as a second entry.
    std::vector<std::error_code> ends;
    std::vector<Resume> hows;
    std::atomic<bool> recorded{false};  // for a wait that another thread ends

  private:
    void resume(std::error_code ec, Resume how) override {
        ends.push_back(ec);
        hows.push_back(how);
        // Stored last, with release order: a thread that loads true with acquire also sees both
        // entries pushed above and may read them without a lock.
        recorded.store(true, std::memory_order_release);
    }
};

struct Pipe {
    Pipe() {
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category());
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // A failed assertion here returns from this function only; the calling test records the
    // failure but runs on.
    void put() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
    int reader() const { return fds[0]; }
    int fds[2];
};

class Watcher : public ::testing::Test {
  protected:
    std::vector<std::shared_ptr<ReadyWait>> poll() {
        std::vector<std::shared_ptr<ReadyWait>> ready;
        // Overwritten on each call, so the flag tells about the latest poll only.
        signalled = watcher->poll(ready);
        return ready;
    }
    std::shared_ptr<ReadinessWatcher> watcher = ReadinessWatcher::create();
    bool signalled = false;
};

TEST_F(Watcher, HandsOutAWaitOnceItsDescriptorIsReadyAndOnlyOnce) {
    Pipe line;
    auto wait = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, wait);
    EXPECT_TRUE(poll().empty());

    line.put();
    auto ready = poll();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0], wait);
    EXPECT_TRUE(wait->ends.empty()) << "the driver completes it where it chooses";
    // One-shot: the byte still unread wakes nobody any more.
    line.put();
    EXPECT_TRUE(poll().empty());

    // Watched again, the descriptor that is still ready is handed out at once.
    auto again = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, again);
    EXPECT_EQ(poll(), std::vector<std::shared_ptr<ReadyWait>>{again});
}

TEST_F(Watcher, ReportsItsSignalDescriptorForAsLongAsItIsReadable) {
    const int signal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_TRUE(watcher->add_signal(signal));
    poll();
    EXPECT_FALSE(signalled);
    const uint64_t one = 1;
    // An eventfd takes eight-byte integers and adds them to its counter: 0 + 1 makes it readable.
    ASSERT_EQ(::write(signal, &one, sizeof one), 8);
    poll();
    EXPECT_TRUE(signalled);
    poll();
    EXPECT_TRUE(signalled) << "level-triggered until the driver reads it";
    uint64_t count = 0;
    // Reading takes the whole count and sets it back to 0, which ends the readability.
    ASSERT_EQ(::read(signal, &count, sizeof count), 8);
    poll();
    EXPECT_FALSE(signalled);
    ::close(signal);
}

TEST_F(Watcher, ACancelledWaitIgnoresItsLaterReadiness) {
    Pipe line;
    auto wait = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, wait);
    // The first completion wins and returns true; the one tried below must return false and record
    // nothing.
    EXPECT_TRUE(wait->complete(asio::error::operation_aborted, ReadyWait::Resume::Post));
    line.put();
    // Passes whether or not the poll still hands the wait out; what counts is that a second
    // completion is refused.
    for (auto& ready : poll()) EXPECT_FALSE(ready->complete({}, ReadyWait::Resume::Dispatch));
    ASSERT_EQ(wait->ends.size(), 1u);
    EXPECT_EQ(wait->ends[0], asio::error::operation_aborted);
}

TEST_F(Watcher, EndsAWaitSpuriouslyWhenItCannotWatchItOrAnotherTakesItsPlace) {
    Pipe line;
    auto first = std::make_shared<RecordedWait>();
    auto second = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, first);
    watcher->watch(line.reader(), kReadable, second);
    EXPECT_EQ(first->ends, std::vector<std::error_code>{std::error_code{}});
    EXPECT_EQ(first->hows, std::vector<ReadyWait::Resume>{ReadyWait::Resume::Post});
    EXPECT_TRUE(second->ends.empty());

    // A regular file cannot be watched: the task's own read will tell.
    char path[] = "/tmp/readiness-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the file usable, and no name stays behind in /tmp if a later check
    // fails.
    unlink(path);
    auto refused = std::make_shared<RecordedWait>();
    watcher->watch(file, kReadable, refused);
    EXPECT_EQ(refused->ends, std::vector<std::error_code>{std::error_code{}});
    ::close(file);
}

TEST_F(Watcher, AWaitThatNoDriverServesEndsSpuriouslyOnceThePatienceIsOver) {
    Runtime rt{"patience-test", 1};
    watcher = ReadinessWatcher::create();  // gone before the runtime it waits on
    watcher->set_patience(20ms, rt);
    Pipe line;
    auto wait = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, wait);
    // Bounds the loop if the wait never ends; normally it stops soon after the 20 ms patience.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!wait->recorded.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(wait->recorded.load(std::memory_order_acquire));
    EXPECT_EQ(wait->ends, std::vector<std::error_code>{std::error_code{}});
    // Taken out of the watch: the driver finds nothing left to hand out.
    line.put();
    EXPECT_TRUE(poll().empty());
    // The fixture's member would otherwise outlive the local runtime, which is destroyed when this
    // body returns.
    watcher.reset();
    rt.shutdown();
}

TEST_F(Watcher, GivesUpTheWaitsItHoldsWhenTheDriverGoes) {
    Pipe line;
    auto wait = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, wait);
    // Taking the waits out does not complete them; that is left to the caller.
    auto taken = watcher->take_waiting();
    EXPECT_EQ(taken, std::vector<std::shared_ptr<ReadyWait>>{wait});
    EXPECT_TRUE(wait->ends.empty());

    auto left = std::make_shared<RecordedWait>();
    watcher->watch(line.reader(), kReadable, left);
    watcher.reset();  // ends what it still watches, spuriously
    EXPECT_EQ(left->ends, std::vector<std::error_code>{std::error_code{}});
}

}  // namespace
}  // namespace talu7
