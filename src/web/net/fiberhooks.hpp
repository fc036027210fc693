// What the sanitizers must be told of the event loop's tasks, each on a
// stack of its own that the loop switches to in user space:
//   - AddressSanitizer, which stack a thread is on after each switch (and
//     the fake stack of each, for use after return), and LeakSanitizer,
//     that what only a task's stack points at is not lost;
//   - ThreadSanitizer, a fiber of its own for each task, switched with it.
// The loop calls these around each switch. Without sanitizers each is an
// empty inline call and FiberHooks is empty: the loop compiles to what it
// would be without them.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BRIM_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define BRIM_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(BRIM_ASAN)
#define BRIM_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(BRIM_TSAN)
#define BRIM_TSAN 1
#endif
#endif

namespace web {

#if defined(BRIM_ASAN) || defined(BRIM_TSAN)
// Sanitizer builds take more stack per frame.
inline constexpr bool kSanitizedStacks = true;
#else
inline constexpr bool kSanitizedStacks = false;
#endif

// A task's part of the bookkeeping.
struct FiberHooks {
#ifdef BRIM_ASAN
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    void* fakeStack = nullptr;
#endif
#ifdef BRIM_TSAN
    void* tsanFiber = nullptr;
#endif
};

#if defined(BRIM_ASAN) || defined(BRIM_TSAN)

// A task stack of `size` usable bytes from `bottom` was mapped, or is about
// to be unmapped.
void stackMapped(void* bottom, std::size_t size);
void stackUnmapped(void* bottom, std::size_t size);
// A task begins on the stack [bottom, bottom + size), or has ended.
void taskMade(FiberHooks& task, const void* bottom, std::size_t size);
void taskEnded(FiberHooks& task);
// On the loop's thread, before it runs its first task.
void loopBegins();
// The loop's side of a switch: just before it gives the thread to the task,
// and just after it got it back.
void enteringTask(FiberHooks& task);
void backOnLoop();
// The task's side: just after it got the thread, and just before it gives
// it back (finished: for the last time).
void arrivedOnTask(FiberHooks& task);
void leavingTask(FiberHooks& task, bool finished);

#else

inline void stackMapped(void*, std::size_t) {}
inline void stackUnmapped(void*, std::size_t) {}
inline void taskMade(FiberHooks&, const void*, std::size_t) {}
inline void taskEnded(FiberHooks&) {}
inline void loopBegins() {}
inline void enteringTask(FiberHooks&) {}
inline void backOnLoop() {}
inline void arrivedOnTask(FiberHooks&) {}
inline void leavingTask(FiberHooks&, bool) {}

#endif

} // namespace web
