// The lookup pool with lookups the test holds inside it until it lets them go: how many
// run at once, what a stuck or abandoned one costs the others, and where answers arrive.
#include "lookup/resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

namespace {

using namespace std::chrono_literals;

// A bound against hangs, never a measurement.
constexpr auto kHangGuard = 30s;
// Must name the same port as kLoopback, which the answers are compared with.
constexpr const char* kPort = "2525";

// Stands in for the system's resolver: a host whose name starts with "held" stays inside
// the lookup until released; every lookup then answers as the system does for 127.0.0.1.
class HeldLookups {
public:
    // The returned function keeps a pointer to this object, so the object must outlive every pool
    // that was given it. The tests keep it in the fixture and their pools in local variables,
    // which are destroyed first.
    lookup::LookupFunction Function() {
        return [this](const std::string& host, const std::string& service) { return lookup(host, service); };
    }

    // Waits until at least count lookups are inside at once and returns false if the guard time
    // passes first. Tests call it before they go on, so that a lookup is known to occupy its
    // thread and has not merely been requested.
    bool WaitInside(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return inside_ >= count; });
    }
    void ReleaseAll() {
        std::lock_guard guard(mutex_);
        // Stays set for good: hosts named held that come in later pass straight through.
        released_ = true;
        changed_.notify_all();
    }
    std::size_t Inside() const {
        std::lock_guard guard(mutex_);
        return inside_;
    }
    // The highest number seen inside at the same moment, which still tells how many ran together
    // after they have left.
    std::size_t MostInside() const {
        std::lock_guard guard(mutex_);
        return mostInside_;
    }
    // Returns a copy taken under the lock. A multiset keeps repeats, so a host looked up twice
    // would show up twice.
    std::multiset<std::string> Started() const {
        std::lock_guard guard(mutex_);
        return started_;
    }

private:
    // Runs on a pool thread. The function shares its name with the namespace, but a name before ::
    // is searched among namespaces and types only, so lookup:: still means the namespace.
    lookup::Answer lookup(const std::string& host, const std::string& service) {
        {
            std::unique_lock lock(mutex_);
            started_.insert(host);
            ++inside_;
            mostInside_ = std::max(mostInside_, inside_);
            // Wakes WaitInside, which uses the same condition variable as the held lookups; hence
            // notify_all, as notify_one might wake a waiter whose condition is not met.
            changed_.notify_all();
            // Waiting gives up the mutex, so other lookups can enter meanwhile. A lookup nobody
            // releases goes on after the guard time, which lets a failing test end.
            if (host.starts_with("held")) changed_.wait_for(lock, kHangGuard, [&] { return released_; });
            --inside_;
        }
        // The real lookup runs after the lock is gone, so lookups do not queue for each other
        // here. It no longer counts as inside.
        return lookup::SystemLookup("127.0.0.1", service);
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t inside_ = 0;
    std::size_t mostInside_ = 0;
    bool released_ = false;
    std::multiset<std::string> started_;
};

struct Outcome {
    std::error_code error;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    // The thread on which the handler ran, not the one that did the lookup.
    std::thread::id thread;
};

// Keeps the order of the results, so comparing two lists compares the order too.
std::vector<asio::ip::tcp::endpoint> listOf(const lookup::Endpoints& results) {
    std::vector<asio::ip::tcp::endpoint> list;
    for (const auto& entry : results) list.push_back(entry.endpoint());
    return list;
}

const asio::ip::tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 2525);

class LookupPoolTest : public testing::Test {
protected:
    ~LookupPoolTest() override { held_.ReleaseAll(); }

    // Makes a completion handler that files its answer under key. The key is copied, since callers
    // pass loop variables that are gone when the answer comes. Every lookup needs its own key: a
    // repeated one would overwrite an entry and leave runUntilOutcomes one short.
    auto recordInto(const std::string& key) {
        return [this, key](std::error_code error, lookup::Endpoints results) {
            outcomes_[key] = {error, listOf(results), std::this_thread::get_id()};
        };
    }

    // Serves the io_context on this thread until `count` outcomes are in.
    bool runUntilOutcomes(std::size_t count) {
        while (outcomes_.size() < count) {
            // Zero means that the guard time passed or that the context ran out of work; either
            // way the missing outcomes will not come. The guard applies to each handler anew and
            // not to the whole wait. The loop counts outcomes and not handlers, as a handler need
            // not be the one that records an answer.
            if (io_.run_one_for(kHangGuard) == 0) return false;
        }
        return true;
    }

    HeldLookups held_;
    asio::io_context io_;
    std::map<std::string, Outcome> outcomes_;
};

TEST_F(LookupPoolTest, SlowLookupsRunSideBySideAndAnswerOnTheCallersThread) {
    constexpr std::size_t kLookups = 8;
    lookup::Pool pool(kLookups, held_.Function());
    lookup::Resolver resolver(io_.get_executor(), pool);
    for (std::size_t i = 0; i < kLookups; ++i) {
        const std::string host = "held-" + std::to_string(i);
        resolver.async_resolve(host, kPort, recordInto(host));
    }
    // Released only once all of them are inside at the same time.
    std::thread releaser([&] {
        EXPECT_TRUE(held_.WaitInside(kLookups)) << "only " << held_.MostInside() << " lookups ran at once";
        held_.ReleaseAll();
    });
    // Handlers run inside this call, which is why their recorded thread must equal the test's own.
    EXPECT_TRUE(runUntilOutcomes(kLookups));
    releaser.join();
    EXPECT_EQ(held_.MostInside(), kLookups);
    for (const auto& [host, outcome] : outcomes_) {
        EXPECT_FALSE(outcome.error) << host << ": " << outcome.error.message();
        EXPECT_EQ(outcome.endpoints, std::vector{kLoopback}) << host;
        EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << host << " was answered on a pool thread";
    }
}

TEST_F(LookupPoolTest, StuckLookupHoldsUpNoOther) {
    lookup::Pool pool(4, held_.Function());
    lookup::Resolver resolver(io_.get_executor(), pool);
    resolver.async_resolve("held", kPort, recordInto("held"));
    // Makes sure one thread of the four is taken before the quick lookups are queued.
    ASSERT_TRUE(held_.WaitInside(1));
    // More lookups than the three remaining threads can take at once, so threads must be used
    // again while one stays stuck.
    constexpr std::size_t kQuick = 20;
    for (std::size_t i = 0; i < kQuick; ++i) {
        const std::string host = "quick-" + std::to_string(i);
        resolver.async_resolve(host, kPort, recordInto(host));
    }
    ASSERT_TRUE(runUntilOutcomes(kQuick));
    EXPECT_FALSE(outcomes_.contains("held"));
    // The quick lookups have left and the held one is still inside, so their answers did not wait
    // for it.
    EXPECT_EQ(held_.Inside(), 1u);
    for (const auto& [host, outcome] : outcomes_) EXPECT_FALSE(outcome.error) << host;

    held_.ReleaseAll();
    // One more than before: the count includes outcomes already in the map.
    ASSERT_TRUE(runUntilOutcomes(kQuick + 1));
    EXPECT_FALSE(outcomes_["held"].error);
    EXPECT_EQ(outcomes_["held"].endpoints, std::vector{kLoopback});
}

TEST_F(LookupPoolTest, ThreadsStopAtTheBoundAndTheRestWaitTheirTurn) {
    lookup::Pool pool(2, held_.Function());
    lookup::Resolver resolver(io_.get_executor(), pool);
    for (const char* host : {"held-1", "held-2", "held-3", "held-4", "held-5"}) {
        resolver.async_resolve(host, kPort, recordInto(host));
    }
    ASSERT_TRUE(held_.WaitInside(2));
    // Three lookups are waiting at this point, and still no third thread was started.
    EXPECT_EQ(pool.Threads(), 2u);
    held_.ReleaseAll();
    ASSERT_TRUE(runUntilOutcomes(5));
    // The peak covers the time after the release too, when the three waiting lookups took their
    // turns.
    EXPECT_EQ(held_.MostInside(), 2u);
    EXPECT_EQ(pool.Threads(), 2u);
    for (const auto& [host, outcome] : outcomes_) EXPECT_FALSE(outcome.error) << host;
}

// Destroying the pool aborts what waits in its queue and lets what runs finish.
TEST_F(LookupPoolTest, StopAbortsQueuedLookupsAndWaitsForRunningOnes) {
    // On the heap so that another thread can destroy it while the test goes on.
    auto pool = std::make_unique<lookup::Pool>(1, held_.Function());
    lookup::Resolver resolver(io_.get_executor(), *pool);
    resolver.async_resolve("held-running", kPort, recordInto("held-running"));
    ASSERT_TRUE(held_.WaitInside(1));
    // The pool's one thread is held inside the first lookup, so this one can only queue.
    resolver.async_resolve("held-queued", kPort, recordInto("held-queued"));
    // Destroying the pool blocks until the running lookup is done, and this thread is the one that
    // will release it. Doing both here would stall until the guard time ran out.
    std::thread stopper([&] { pool.reset(); });
    // The first outcome has to be the queued lookup's, because the running one is still held.
    ASSERT_TRUE(runUntilOutcomes(1));
    EXPECT_EQ(outcomes_["held-queued"].error, asio::error::operation_aborted);
    held_.ReleaseAll();
    stopper.join();
    ASSERT_TRUE(runUntilOutcomes(2));
    // The running lookup ends normally, and its answer arrives although the pool is gone by now.
    EXPECT_FALSE(outcomes_["held-running"].error);
    // The queued host never got as far as the lookup function.
    EXPECT_EQ(held_.Started(), std::multiset<std::string>{"held-running"});
}

// An io_context destroyed while a lookup runs drops its handler unrun, and the answer that
// comes later is not posted to the context that is gone.
TEST_F(LookupPoolTest, ContextShutdownDropsPendingHandlersUnrun) {
    lookup::Pool pool(1, held_.Function());
    // Optional so that the context can be destroyed in the middle of the test.
    std::optional<asio::io_context> io(std::in_place);
    lookup::Resolver resolver(io->get_executor(), pool);
    // Its use count shows whether the handler still exists: two while the handler holds its copy,
    // one once the handler is destroyed. The value shows whether the handler ran.
    const auto handlerState = std::make_shared<bool>(false);
    resolver.async_resolve("held", kPort, [state = handlerState](std::error_code, lookup::Endpoints) { *state = true; });
    ASSERT_TRUE(held_.WaitInside(1));
    io.reset();
    EXPECT_EQ(handlerState.use_count(), 1) << "the handler outlived its context";
    EXPECT_FALSE(*handlerState);
    held_.ReleaseAll();
    // The pool's thread finishes the lookup and finds its job settled.
    lookup::Resolver next(io_.get_executor(), pool);
    // The pool has a single thread, so this lookup can be answered only after the held one is
    // finished and its late answer dealt with. Its outcome therefore marks the point from which
    // the last check is meaningful.
    next.async_resolve("after", kPort, recordInto("after"));
    ASSERT_TRUE(runUntilOutcomes(1));
    EXPECT_FALSE(outcomes_["after"].error);
    EXPECT_FALSE(*handlerState);
}

enum class Victim { Running, Queued };
enum class How { Cancel, DestroyResolver, CancellationSignal };

struct CancelCase {
    Victim victim;
    How how;
    friend void PrintTo(const CancelCase& c, std::ostream* os) {
        *os << (c.victim == Victim::Running ? "Running" : "Queued") << "/"
            << (c.how == How::Cancel ? "Cancel" : c.how == How::DestroyResolver ? "DestroyResolver" : "Signal");
    }
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class LookupCancelTest : public LookupPoolTest, public testing::WithParamInterface<CancelCase> {};

// With one thread, one lookup runs and one waits. The abandoned one answers at once with
// operation_aborted, whatever keeps the pool's thread; a queued one never reaches the
// system's resolver; the other lookup is answered as usual.
TEST_P(LookupCancelTest, AbandonedLookupAnswersAbortedAtOnce) {
    const auto [victim, how] = GetParam();
    lookup::Pool pool(1, held_.Function());
    // Two resolvers on one pool, so that cancelling or destroying one touches just the victim's
    // lookup. They are optionals so that a case can destroy its target early.
    std::optional<lookup::Resolver> running(std::in_place, io_.get_executor(), pool);
    std::optional<lookup::Resolver> queued(std::in_place, io_.get_executor(), pool);
    asio::cancellation_signal signal;
    // Binds the handler to the signal's slot only when asked. In the signal cases that is the
    // victim alone, so emitting cannot reach the other lookup.
    auto start = [&](lookup::Resolver& resolver, const std::string& host, bool bound) {
        if (bound) {
            resolver.async_resolve(host, kPort, asio::bind_cancellation_slot(signal.slot(), recordInto(host)));
        } else {
            resolver.async_resolve(host, kPort, recordInto(host));
        }
    };
    const bool signalled = how == How::CancellationSignal;
    start(*running, "held-running", signalled && victim == Victim::Running);
    // Fixes the roles: the first lookup holds the only thread before the second is started, so the
    // second must wait in the queue.
    ASSERT_TRUE(held_.WaitInside(1));
    start(*queued, "held-queued", signalled && victim == Victim::Queued);

    std::optional<lookup::Resolver>& target = victim == Victim::Running ? running : queued;
    const std::string victimHost = victim == Victim::Running ? "held-running" : "held-queued";
    const std::string otherHost = victim == Victim::Running ? "held-queued" : "held-running";
    switch (how) {
        case How::Cancel: target->cancel(); break;
        case How::DestroyResolver: target.reset(); break;
        case How::CancellationSignal: signal.emit(asio::cancellation_type::terminal); break;
    }
    // Nothing has been released yet, so this outcome can only come from the abandonment itself.
    ASSERT_TRUE(runUntilOutcomes(1));
    EXPECT_EQ(outcomes_[victimHost].error, asio::error::operation_aborted);
    EXPECT_TRUE(outcomes_[victimHost].endpoints.empty());
    // Abandoning gives up the answer, not the call: the running lookup keeps its thread until it
    // returns, even when it is the victim.
    EXPECT_EQ(held_.Inside(), 1u);

    held_.ReleaseAll();
    ASSERT_TRUE(runUntilOutcomes(2));
    EXPECT_FALSE(outcomes_[otherHost].error) << outcomes_[otherHost].error.message();
    EXPECT_EQ(outcomes_[otherHost].endpoints, std::vector{kLoopback});
    // Each lookup is answered once: the running victim's late answer is dropped.
    io_.restart();
    // A context that ran out of work counts as stopped, and poll would return at once without the
    // restart. Poll runs what is ready and does not wait for more.
    io_.poll();
    EXPECT_EQ(outcomes_.size(), 2u);
    // Holds for the queued victim alone; a running victim has entered its lookup, and the queued
    // one enters after the release.
    if (victim == Victim::Queued) {
        EXPECT_EQ(held_.Started(), std::multiset<std::string>{"held-running"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupCancelTest,
                         testing::Values(CancelCase{Victim::Running, How::Cancel},
                                         CancelCase{Victim::Running, How::DestroyResolver},
                                         CancelCase{Victim::Running, How::CancellationSignal},
                                         CancelCase{Victim::Queued, How::Cancel},
                                         CancelCase{Victim::Queued, How::DestroyResolver},
                                         CancelCase{Victim::Queued, How::CancellationSignal}),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             std::string text = name.str();
                             // GoogleTest allows no slash in a test name, so Running/Cancel
                             // becomes RunningCancel.
                             std::erase(text, '/');
                             return text;
                         });

struct SystemCase {
    const char* name;
    const char* host;
    const char* service;
    friend void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }
};

// The pool's lookups answer exactly as Asio's resolver does: the same endpoints in the
// same order, and for a failure the same error, whose text users read in the log.
class SystemLookupTest : public testing::TestWithParam<SystemCase> {};

TEST_P(SystemLookupTest, AnswersAsAsiosResolver) {
    const auto& c = GetParam();
    asio::io_context io;
    asio::ip::tcp::resolver reference(io);
    // Built without a pool argument, so the held lookups play no part and the system is really
    // asked.
    lookup::Resolver resolver(io.get_executor());
    // Optionals tell a handler that never ran from one that answered with an error and no
    // endpoints.
    std::optional<Outcome> expected;
    std::optional<Outcome> actual;
    reference.async_resolve(c.host, c.service, [&](std::error_code error, asio::ip::tcp::resolver::results_type r) {
        // The thread is left empty, as it is not compared here.
        expected = Outcome{error, listOf(r), {}};
    });
    resolver.async_resolve(c.host, c.service, [&](std::error_code error, lookup::Endpoints r) {
        actual = Outcome{error, listOf(r), {}};
    });
    // Returns once both lookups are answered, since pending ones count as work for the context.
    io.run();
    ASSERT_TRUE(expected && actual);
    EXPECT_EQ(actual->error, expected->error) << actual->error.message() << " / " << expected->error.message();
    EXPECT_EQ(actual->error.message(), expected->error.message());
    EXPECT_EQ(actual->endpoints, expected->endpoints);
}

// No answer is written down here: the reference resolver is asked on the same machine, so the
// cases hold whatever its hosts file or address families give. The top-level domain invalid is
// reserved and never resolves, which makes UnknownName a dependable failure.
INSTANTIATE_TEST_SUITE_P(Cases, SystemLookupTest,
                         testing::Values(SystemCase{"NameFromHostsFile", "localhost", "25"},
                                         SystemCase{"Ipv4LiteralAndServiceName", "127.0.0.1", "smtp"},
                                         SystemCase{"Ipv6Literal", "::1", "587"},
                                         SystemCase{"UnknownName", "host.invalid", "25"},
                                         SystemCase{"UnknownService", "localhost", "no-such-service"},
                                         SystemCase{"EmptyHost", "", "25"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
