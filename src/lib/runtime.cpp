/*
 * Runs work on a pool of threads sharing one io_context, on a lane thread looping over its own
 * GLib context, or on the default GLib context. A lane's queue and flags sit in a block guarded by
 * one mutex and held by both the lane object and its thread. Posting fills the queue and arms a
 * single pump source; closing empties the queue and attaches a quit; ending then joins the thread
 * or lets it go.
 */
#include "lib/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include <glib.h>
#include <pthread.h>

#include "lib/log.hpp"

namespace orvane {

namespace {

// One task that throws must not end the process, nor the worker: the
// exception is reported and the worker takes the next task.
void run_tasks(boost::asio::io_context& io) {
    // After an exception run() may be called again without a restart; it returns normally once the
    // context is stopped or out of work.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            log::line(std::string("Hey Orvane runtime task failed: ") + error.what());
        } catch (...) {
            log::line("Hey Orvane runtime task failed");
        }
    }
}

}  // namespace

AsyncRuntime::AsyncRuntime(unsigned threads) : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_tasks(io_); });
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
    // Dropping the guard alone would let queued tasks run to the end; stopping the context makes
    // run() return without them. Call this from outside the pool, since a thread cannot join
    // itself.
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

struct SerialLane::Shared {
    std::mutex mutex;
    std::condition_variable left_loop;
    std::deque<std::function<void()>> queue;
    bool ending = false;
    // True while a pump source is attached, so there is at most one; changed only under the mutex.
    bool pump_armed = false;
    bool finished = false;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    ~Shared() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs the oldest piece of work. One source takes the whole queue, and
    // GLib never dispatches a source inside itself, so a piece that turns the
    // lane's context cannot start the next one early.
    static gboolean pump(gpointer data) {
        auto* self = static_cast<Shared*>(data);
        std::function<void()> work;
        {
            std::lock_guard lock(self->mutex);
            if (self->ending || self->queue.empty()) return self->disarm();
            work = std::move(self->queue.front());
            self->queue.pop_front();
        }
        try {
            work();
        } catch (const std::exception& error) {
            log::line(std::string("Hey Orvane lane work failed: ") + error.what());
        } catch (...) {
            log::line("Hey Orvane lane work failed");
        }
        // The captures are destroyed before the mutex is taken: a destructor that posts to this
        // lane would otherwise lock it twice.
        work = nullptr;
        std::lock_guard lock(self->mutex);
        if (self->ending || self->queue.empty()) return self->disarm();
        return G_SOURCE_CONTINUE;
    }

    gboolean disarm() {
        pump_armed = false;
        return G_SOURCE_REMOVE;
    }

    void attach(GSourceFunc function, gpointer data, GDestroyNotify destroy) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, function, data, destroy);
        g_source_attach(source, context);
        g_source_unref(source);
    }
};

SerialLane::SerialLane(std::string name) : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
    // The thread holds its own share of the state, so it can outlive the lane object. Linux
    // refuses a thread name longer than 15 bytes plus the NUL.
    thread_ = std::thread([shared = shared_, thread_name = name_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        g_main_context_push_thread_default(shared->context);
        g_main_loop_run(shared->loop);
        g_main_context_pop_thread_default(shared->context);
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->left_loop.notify_all();
    });
}

SerialLane::~SerialLane() { end(); }

void SerialLane::post(std::function<void()> work) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ending) return;
        shared_->queue.push_back(std::move(work));
        // An armed pump checks the queue under this same mutex before it disarms, so it will find
        // the new piece.
        if (shared_->pump_armed) return;
        shared_->pump_armed = true;
    }
    shared_->attach(&Shared::pump, shared_.get(), nullptr);
}

void SerialLane::close() {
    std::deque<std::function<void()>> unstarted;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ending) return;
        shared_->ending = true;
        unstarted.swap(shared_->queue);
    }
    // Quit from inside the loop: a quit before the loop has started would be lost.
    shared_->attach(
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(shared_->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    // Dropped outside the lock, as the captures' destructors may call back into the lane.
    unstarted.clear();
}

bool SerialLane::end(std::chrono::milliseconds patience) {
    if (!thread_.joinable()) return !let_go_;
    close();
    bool left;
    {
        std::unique_lock lock(shared_->mutex);
        // With a patience of 1 s and a piece that needs 3 s, this gives up after 1 s, and the
        // detached thread finishes by itself 2 s later.
        left = shared_->left_loop.wait_for(lock, patience, [this] { return shared_->finished; });
    }
    if (left) thread_.join();
    else thread_.detach();
    let_go_ = !left;
    return left;
}

namespace {

gboolean run_once(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GlibMainThread::post(std::function<void()> work) {
    // The source owns this copy, which GLib frees through destroy_work when the source is removed.
    auto* heap = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, heap, destroy_work);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace orvane
