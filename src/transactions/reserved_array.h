#ifndef KAVO_TRANSACTIONS_RESERVED_ARRAY_H_
#define KAVO_TRANSACTIONS_RESERVED_ARRAY_H_

// Room for up to a fixed number of elements, reserved as address space when
// it is made and backed by memory only as its pages are first written. An
// array that grows into it never moves, copies or allocates: what growing
// costs is one page fault per page, spread over the writes that fill it.
// The memory reads as zero until written. The owner constructs and destroys
// the elements itself (std::construct_at, std::destroy_at); the array only
// holds the memory. Not synchronised: the owner guards it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <limits>

namespace kavo::transactions {

template <class T>
class ReservedArray {
 public:
  // Reserves room for `capacity` elements; when the address space cannot be
  // had, Capacity() is 0 and the array holds nothing.
  explicit ReservedArray(size_t capacity) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (capacity == 0 || capacity > std::numeric_limits<size_t>::max() / sizeof(T) - page) return;
    const size_t bytes = (capacity * sizeof(T) + page - 1) / page * page;
    // No swap is set aside for it: only the pages written are ever backed.
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;
    data_ = static_cast<T*>(memory);
    bytes_ = bytes;
    capacity_ = capacity;
  }
  ~ReservedArray() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  ReservedArray(const ReservedArray&) = delete;
  ReservedArray& operator=(const ReservedArray&) = delete;

  // Writes a zero byte into one page of every 2 MiB of the room, so that the
  // page tables under all of it exist from now on: a later first write to a
  // page then costs a plain page fault, never the making of a page table as
  // well. Costs one page of memory per 2 MiB.
  void TouchPageTables() {
    constexpr size_t kSpan = size_t{2} << 20;  // what one page table maps
    auto* bytes = reinterpret_cast<volatile unsigned char*>(data_);
    for (size_t offset = 0; offset < bytes_; offset += kSpan) bytes[offset] = 0;
  }

  size_t Capacity() const { return capacity_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t bytes_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kavo::transactions

#endif  // KAVO_TRANSACTIONS_RESERVED_ARRAY_H_
