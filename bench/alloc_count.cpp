// alloc_count: an LD_PRELOAD library that counts a process's heap allocations for e2e_bench.
// Every malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc (operator new and
// OpenSSL's allocations go through malloc) adds one to a counter, and the bytes asked for to a
// second, in the file ALLOC_COUNT_FILE names (two 64-bit counters, mapped shared), where the
// bench reads them while the process runs. Without ALLOC_COUNT_FILE it only forwards to glibc.
// Frees are not counted: what costs is the allocation, and a steady process frees as much.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

struct Counters {
  std::atomic<std::uint64_t> allocations;
  std::atomic<std::uint64_t> bytes;
};
static_assert(sizeof(Counters) == 16);

// Allocations before the constructor ran (the dynamic loader's own) go nowhere.
Counters* counters = nullptr;

void count(std::size_t bytes) {
  if (Counters* c = counters) {
    c->allocations.fetch_add(1, std::memory_order_relaxed);
    c->bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
}

__attribute__((constructor)) void map_counters() {
  const char* path = std::getenv("ALLOC_COUNT_FILE");  // NOLINT(concurrency-mt-unsafe): before any thread
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) counters = static_cast<Counters*>(p);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  count(size);
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
