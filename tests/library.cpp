// Loads the library the way hosts do: dlopen on Linux, LoadLibrary on Windows.
#include "library.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace {

#ifdef _WIN32
// Opens the library through the platform's loader, resolves its routines into an Api of function
// pointers, and runs functions on threads with a chosen stack size. Library owns one handle, while
// shared_api keeps a single Library for the whole process. The loader and thread functions exist
// once per platform; the code between them is common.
void *open_library()
{
    // By module name, so that the loader's own search finds it.
    return reinterpret_cast<void *>(LoadLibraryA("tarvolo.dll"));
}
void close_library(void *h) { FreeLibrary(static_cast<HMODULE>(h)); }
void *find(void *h, const char *name, int ordinal, Lookup lookup)
{
    // MAKEINTRESOURCEA stores the ordinal in the pointer's low word, which GetProcAddress tells
    // apart from a name by the zero high part.
    const char *key = lookup == Lookup::by_name ? name : MAKEINTRESOURCEA(ordinal);
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(h), key));
}
#else
// RTLD_NOW makes an unresolved function symbol fail here rather than at its first call.
void *open_library() { return dlopen(TARVOLO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
void close_library(void *h) { dlclose(h); }
void *find(void *h, const char *name, int, Lookup) { return dlsym(h, name); }
#endif

// What a new thread runs: the caller's function and its argument.
struct ThreadCall {
    void (*fn)(void *);
    void *arg;
};

template <class T> void resolve(T &slot, void *h, const char *name, int ordinal, Lookup lookup)
{
    slot = reinterpret_cast<T>(find(h, name, ordinal, lookup));
}

}

std::vector<Lookup> lookups()
{
#ifdef _WIN32
    return {Lookup::by_name, Lookup::by_ordinal};
#else
    return {Lookup::by_name};
#endif
}

std::string lookup_name(Lookup lookup)
{
    return lookup == Lookup::by_name ? "ByName" : "ByOrdinal";
}

Library::Library() : handle_(open_library()) {}

Library::~Library()
{
    if (handle_)
        close_library(handle_);
}

Api Library::api(Lookup lookup) const
{
    // Zeroed first, so that a failed load yields null for each routine.
    Api a{};
    if (!handle_)
        return a;
    // The numbers must match the DLL's export ordinals; off Windows, find ignores them.
    resolve(a.cumsum, handle_, "cumsum", 1, lookup);
    resolve(a.prodrecfunction, handle_, "prodrecfunction", 2, lookup);
    resolve(a.recfun, handle_, "recfun", 3, lookup);
    resolve(a.sum, handle_, "sum", 4, lookup);
    return a;
}

const Api &shared_api(Lookup lookup)
{
    // Must come before the two tables, whose pointers hold only while this handle stays open.
    static Library library;
    static const Api by_name = library.api(Lookup::by_name);
    static const Api by_ordinal = library.api(Lookup::by_ordinal);
    const Api &a = lookup == Lookup::by_name ? by_name : by_ordinal;
    if (!a.cumsum || !a.sum || !a.recfun || !a.prodrecfunction) {
        ADD_FAILURE() << "the library or one of its routines did not load";
        abort();
    }
    return a;
}

#ifdef _WIN32
void run_on_thread(size_t stack_bytes, void (*fn)(void *), void *arg)
{
    ThreadCall call{fn, arg};
    auto start = [](LPVOID p) -> DWORD {
        auto *c = static_cast<ThreadCall *>(p);
        c->fn(c->arg);
        return 0;
    };
    // Without this flag, stack_bytes would set the initially committed size, not the reserved one.
    HANDLE t = CreateThread(nullptr, stack_bytes, start, &call,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(t, nullptr);
    // The new thread reads call from this stack frame, so returning earlier would leave it a
    // dangling pointer.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}
#else
void run_on_thread(size_t stack_bytes, void (*fn)(void *), void *arg)
{
    ThreadCall call{fn, arg};
    auto start = [](void *p) -> void * {
        auto *c = static_cast<ThreadCall *>(p);
        c->fn(c->arg);
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Sizes below the system's minimum are refused; the assertion then returns without running fn.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, start, &call), 0);
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
}
#endif
