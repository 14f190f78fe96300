// Preloaded into the window by its tests: every call of the web view's
// library and its script engine that the program makes (and every reference
// it drops on one of their objects) must come from the main thread. One
// that comes from another thread is printed with its stack, marked
// "orvane-thread-guard:", and ends the process: such a call corrupts the
// engine's heap, and the crash it leads to comes much later, elsewhere.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static pid_t main_thread;

// The web view's own processes, which the window starts, are not guarded.
__attribute__((constructor)) static void note_main_thread(void) {
    main_thread = getpid();
    unsetenv("LD_PRELOAD");
}

static int off_main_thread(void) { return main_thread && (pid_t)syscall(SYS_gettid) != main_thread; }

static void report(const char* what) {
    char head[256];
    int length = snprintf(head, sizeof head, "orvane-thread-guard: %s called off the main thread (thread %ld)\n",
                          what, (long)syscall(SYS_gettid));
    if (length > 0) write(2, head, (size_t)length);
    void* frames[64];
    int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, 2);
    abort();
}

// The web view's libraries come with the page module, which is loaded with
// its own scope: they are looked up by name once it is there.
static void* next(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    const char* const libraries[] = {"libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0"};
    for (size_t i = 0; !found && i < sizeof libraries / sizeof *libraries; ++i) {
        void* library = dlopen(libraries[i], RTLD_LAZY | RTLD_NOLOAD);
        if (library) found = dlsym(library, name);
    }
    if (!found) {
        fprintf(stderr, "orvane-thread-guard: no %s to wrap\n", name);
        abort();
    }
    return found;
}

// Objects of the web view and the script engine: their types are named so.
static int engine_object(gpointer object) {
    if (!object) return 0;
    GTypeInstance* instance = object;
    if (!instance->g_class) return 0;
    const char* type = g_type_name(G_TYPE_FROM_INSTANCE(instance));
    return type && (strncmp(type, "JSC", 3) == 0 || strncmp(type, "WebKit", 6) == 0);
}

void g_object_unref(gpointer object) {
    static void (*real)(gpointer);
    if (!real) real = next("g_object_unref");
    if (off_main_thread() && engine_object(object)) report(g_type_name(G_TYPE_FROM_INSTANCE(object)));
    real(object);
}

gpointer(g_object_ref)(gpointer object) {
    static gpointer (*real)(gpointer);
    if (!real) real = next("g_object_ref");
    if (off_main_thread() && engine_object(object)) report(g_type_name(G_TYPE_FROM_INSTANCE(object)));
    return real(object);
}

// The entry points the program calls, each checked and passed on.
#define GUARD(ret, name, params, args)             \
    ret name params {                              \
        static ret(*real) params;                  \
        if (!real) real = next(#name);             \
        if (off_main_thread()) report(#name);      \
        return real args;                          \
    }
#define GUARD_VOID(name, params, args)             \
    void name params {                             \
        static void(*real) params;                 \
        if (!real) real = next(#name);             \
        if (off_main_thread()) report(#name);      \
        real args;                                 \
    }

typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;
typedef struct _JSCClass JSCClass;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitWebView WebKitWebView;

GUARD(gboolean, jsc_value_is_string, (JSCValue * value), (value))
GUARD(char*, jsc_value_to_string, (JSCValue * value), (value))
GUARD(JSCContext*, jsc_value_get_context, (JSCValue * value), (value))
GUARD(JSCValue*, jsc_value_new_null, (JSCContext * context), (context))
GUARD(JSCValue*, jsc_value_new_string, (JSCContext * context, const char* string), (context, string))
GUARD(JSCValue*, jsc_value_new_string_from_bytes, (JSCContext * context, GBytes* bytes), (context, bytes))
GUARD(JSCValue*, jsc_value_new_number, (JSCContext * context, double number), (context, number))
GUARD(JSCValue*, jsc_value_new_object, (JSCContext * context, gpointer instance, JSCClass* class_),
      (context, instance, class_))
GUARD_VOID(jsc_value_object_set_property, (JSCValue * value, const char* name, JSCValue* property),
           (value, name, property))
GUARD(WebKitScriptMessageReply*, webkit_script_message_reply_ref, (WebKitScriptMessageReply * reply), (reply))
GUARD_VOID(webkit_script_message_reply_unref, (WebKitScriptMessageReply * reply), (reply))
GUARD_VOID(webkit_script_message_reply_return_value, (WebKitScriptMessageReply * reply, JSCValue* value),
           (reply, value))
GUARD_VOID(webkit_script_message_reply_return_error_message, (WebKitScriptMessageReply * reply, const char* message),
           (reply, message))
GUARD(const char*, webkit_web_view_get_uri, (WebKitWebView * view), (view))
GUARD_VOID(webkit_web_view_call_async_javascript_function,
           (WebKitWebView * view, const char* body, gssize length, GVariant* arguments, const char* world,
            const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data),
           (view, body, length, arguments, world, source_uri, cancellable, callback, data))
