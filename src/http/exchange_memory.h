// The per-thread allocator of a session's exchange: each thread keeps the
// memory of its last finished exchange for its next request, since an
// exchange is larger than what the general allocator keeps at hand. Used
// through `Exchange`'s own operator new/delete, so every block has the one
// size of T; each thread has a slot of its own, so no lock is taken.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace orvanta::http {

template <class T>
class ExchangeMemory {
 public:
  static void* Allocate(size_t size) {
    if (void* p = std::exchange(slot_.memory, nullptr)) return p;
    return ::operator new(size);
  }

  static void Release(void* p) {
    if (slot_.memory == nullptr) {
      slot_.memory = p;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct Slot {
    void* memory = nullptr;
    ~Slot() { ::operator delete(memory); }  // at the thread's end
  };
  static inline thread_local Slot slot_;
};

}  // namespace orvanta::http
