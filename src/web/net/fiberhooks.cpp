#include "web/net/fiberhooks.hpp"

#if defined(BRIM_ASAN)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(BRIM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(BRIM_ASAN) || defined(BRIM_TSAN)

namespace web {

namespace {

#ifdef BRIM_ASAN
// The loop's own stack, as the switch to a task tells it, and its fake
// stack while a task runs (a loop runs one task at a time).
thread_local const void* loopStackBottom = nullptr;
thread_local std::size_t loopStackSize = 0;
thread_local void* loopFakeStack = nullptr;
#endif
#ifdef BRIM_TSAN
thread_local void* loopTsanFiber = nullptr;
#endif

} // namespace

void stackMapped([[maybe_unused]] void* bottom, [[maybe_unused]] std::size_t size) {
#ifdef BRIM_ASAN
    // The leak checker looks for pointers on thread stacks and in the
    // heap: what only a task's stack points at must not count as lost.
    __lsan_register_root_region(bottom, size);
#endif
}

void stackUnmapped([[maybe_unused]] void* bottom, [[maybe_unused]] std::size_t size) {
#ifdef BRIM_ASAN
    __lsan_unregister_root_region(bottom, size);
#endif
}

void taskMade([[maybe_unused]] FiberHooks& task, [[maybe_unused]] const void* bottom,
              [[maybe_unused]] std::size_t size) {
#ifdef BRIM_ASAN
    task.stackBottom = bottom;
    task.stackSize = size;
#endif
#ifdef BRIM_TSAN
    task.tsanFiber = __tsan_create_fiber(0);
#endif
}

void taskEnded([[maybe_unused]] FiberHooks& task) {
#ifdef BRIM_TSAN
    __tsan_destroy_fiber(task.tsanFiber);
#endif
}

void loopBegins() {
#ifdef BRIM_TSAN
    loopTsanFiber = __tsan_get_current_fiber();
#endif
}

void enteringTask([[maybe_unused]] FiberHooks& task) {
#ifdef BRIM_ASAN
    __sanitizer_start_switch_fiber(&loopFakeStack, task.stackBottom, task.stackSize);
#endif
#ifdef BRIM_TSAN
    __tsan_switch_to_fiber(task.tsanFiber, 0);
#endif
}

void backOnLoop() {
#ifdef BRIM_ASAN
    __sanitizer_finish_switch_fiber(loopFakeStack, nullptr, nullptr);
#endif
}

void arrivedOnTask([[maybe_unused]] FiberHooks& task) {
#ifdef BRIM_ASAN
    __sanitizer_finish_switch_fiber(task.fakeStack, &loopStackBottom, &loopStackSize);
#endif
}

void leavingTask([[maybe_unused]] FiberHooks& task, [[maybe_unused]] bool finished) {
#ifdef BRIM_ASAN
    __sanitizer_start_switch_fiber(finished ? nullptr : &task.fakeStack, loopStackBottom, loopStackSize);
#endif
#ifdef BRIM_TSAN
    __tsan_switch_to_fiber(loopTsanFiber, 0);
#endif
}

} // namespace web

#endif
