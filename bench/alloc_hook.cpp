// Interposes malloc, calloc, realloc, the aligned allocators and the global operator new so that
// every heap allocation of the process (module, stand-ins and glibc included) can be counted.
// glibc's __libc_* entry points do the real work; counting is one relaxed atomic add.
#include "alloc_hook.h"

#include <stddef.h>

#include <atomic>
#include <new>

extern "C" {
// Each allocating function below calls note() and then passes the request to a __libc_ entry
// point, while every release goes straight to __libc_free. A caller switches counting with
// count_allocations(), and allocations() reads a total shared by all threads. The total is never
// reset, so a measurement takes the difference of two reads.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

// Both atomics are constant-initialized, so they are valid even when malloc runs before any
// dynamic initializer.
std::atomic<bool> counting{false};
std::atomic<uint64_t> counted{0};

// Must not allocate, or it would re-enter the hooks without end. It counts requests, so one that
// then fails counts too.
inline void note() {
    if (counting.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
}

void *new_or_throw(size_t size) {
    note();
    // A zero size becomes 1 because operator new must return a non-null pointer, while malloc(0)
    // may return null and would look like a failure here. Going through malloc would count the
    // request twice.
    void *p = __libc_malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *aligned_new_or_throw(size_t size, std::align_val_t alignment) {
    note();
    void *p = __libc_memalign(static_cast<size_t>(alignment), size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace bench {
void count_allocations(bool on) { counting.store(on); }
uint64_t allocations() { return counted.load(); }
}  // namespace bench

extern "C" {
void *malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) {
    note();
    return __libc_realloc(ptr, size);
}
void free(void *ptr) { __libc_free(ptr); }
void *memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    note();
    void *p = __libc_memalign(alignment, size);
    // The error is the return value, and *out keeps its old value.
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

void *operator new(size_t size) { return new_or_throw(size); }
void *operator new[](size_t size) { return new_or_throw(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    note();
    return __libc_malloc(size != 0 ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    note();
    return __libc_malloc(size != 0 ? size : 1);
}
void *operator new(size_t size, std::align_val_t alignment) { return aligned_new_or_throw(size, alignment); }
void *operator new[](size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
// glibc releases plain and memalign blocks through the same free, so every form below can ignore
// size and alignment.
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }
