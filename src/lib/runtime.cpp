#include "lib/runtime.hpp"

#include <exception>
#include <string>

#include <glib.h>

#include "lib/log.hpp"

namespace orvane {

namespace {

// One task that throws must not end the process, nor the worker: the
// exception is reported and the worker takes the next task.
void run_tasks(boost::asio::io_context& io) {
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
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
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
    auto* heap = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, heap, destroy_work);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace orvane
