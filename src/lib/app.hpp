#pragma once
// The application handle: what the shell gives every command besides its
// arguments. Events, the main thread, the asynchronous runtime, the managed
// state objects and the plugins all hang off it.
#include <any>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane {

// Delivers an event to every listener of its name. Implementations never
// block the caller and drop what cannot be delivered.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Runs work on the thread that owns the window event loop.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
};

// State objects are put under management once per type, in start-up order,
// and live as long as the application.
class ManagedStates {
public:
    template <class T, class... Args>
    T& manage(Args&&... args) {
        const std::type_index key(typeid(T));
        if (slots_.count(key)) throw std::logic_error("state object managed twice");
        auto holder = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *holder;
        slots_.emplace(key, std::static_pointer_cast<void>(holder));
        order_.push_back(key);
        return ref;
    }
    template <class T>
    T& get() const {
        auto it = slots_.find(std::type_index(typeid(T)));
        if (it == slots_.end()) throw std::logic_error("state object is not managed");
        return *static_cast<T*>(it->second.get());
    }
    template <class T>
    bool has() const {
        return slots_.count(std::type_index(typeid(T))) > 0;
    }
    const std::vector<std::type_index>& order() const { return order_; }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
    std::vector<std::type_index> order_;
};

// The system-wide shortcut facility. Handlers are called on the main thread.
class GlobalShortcutPlugin {
public:
    using Handler = std::function<void(bool pressed)>;
    virtual ~GlobalShortcutPlugin() = default;
    virtual Status unregister_all() = 0;
    // `accelerator` is the application's text form ("CommandOrControl+Shift+Backslash").
    virtual Status register_shortcut(const std::string& accelerator, Handler handler) = 0;
};

// Opens a URL with the desktop's default handler.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual Status open(const std::string& url) = 0;
};

// Exit and restart of the whole application.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
};

// Checks, downloads and installs signed updates.
class UpdaterPlugin {
public:
    virtual ~UpdaterPlugin() = default;
};

struct Plugins {
    std::unique_ptr<GlobalShortcutPlugin> global_shortcut;
    std::unique_ptr<UrlOpener> opener;
    std::unique_ptr<ProcessControl> process;
    std::unique_ptr<UpdaterPlugin> updater;
};

class AppHandle {
public:
    AppHandle(EventSink& events, MainThread& main, boost::asio::io_context& io)
        : events_(events), main_(main), io_(io) {}

    void emit(std::string_view name, const json::Json& payload) { events_.emit(name, json::dump(payload)); }
    void emit_raw(std::string_view name, std::string payload_json) { events_.emit(name, std::move(payload_json)); }
    EventSink& events() { return events_; }
    void post_to_main(std::function<void()> work) { main_.post(std::move(work)); }
    boost::asio::io_context& io() { return io_; }
    ManagedStates& states() { return states_; }
    Plugins& plugins() { return plugins_; }

private:
    EventSink& events_;
    MainThread& main_;
    boost::asio::io_context& io_;
    ManagedStates states_;
    Plugins plugins_;
};

}  // namespace orvane
