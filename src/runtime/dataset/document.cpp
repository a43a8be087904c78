// document_extract's bounded read, its checks and digest, and the line scan.
#include "runtime/dataset/document.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define TUVO_DOCUMENT_AVX2 1
#endif

#include "platform/huge_pages.hpp"
#include "platform/sha256.hpp"
#include "platform/thread.hpp"
#include "platform/utf8.hpp"

namespace tuvo::runtime::dataset {

namespace {

// How much each read asks for, sized so a piece is still in cache when it is checked and
// hashed.
constexpr size_t kReadStep = 1 << 18;
// Files from this size on are hashed on a thread of their own while they are read.
constexpr uint64_t kThreadedDigestBytes = 1 << 20;
constexpr uint64_t kDigestBlock = 1 << 16;
constexpr uint64_t kDigestStackBytes = 1 << 16;
constexpr uint64_t kScanStackBytes = 1 << 18;

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLowBits = 0x0101010101010101ULL;

// The length of the well-formed UTF-8 sequence of two to four bytes at p (n bytes there),
// 0 when the bytes are ill-formed and -1 when the sequence is cut by the end.
int multibyte_length(const unsigned char* p, uint64_t n) {
  const unsigned char b = p[0];
  int length;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b < 0xC2) return 0;
  if (b < 0xE0) {
    length = 2;
  } else if (b < 0xF0) {
    length = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b < 0xF5) {
    length = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < length; ++k) {
    if (static_cast<uint64_t>(k) >= n) return -1;
    const unsigned char c = p[k];
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return 0;
  }
  return length;
}

#if defined(TUVO_DOCUMENT_AVX2)
// Well-formed UTF-8 without NUL, 32 bytes at a time, by looking up each byte pair's error
// classes from the high and low nibbles of the first byte and the high nibble of the second,
// and checking that exactly the bytes two and three after a three- or four-byte lead are
// continuations. Runs over whole blocks of [from, to), starting at a character start; returns
// how far it got, stopping at the start of a character the last block cuts, or ~0 when the
// bytes are bad.
namespace avx2 {

constexpr uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                  kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6,
                  kOverlong4 = 1 << 6, kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(const uint8_t (&t)[16]) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) uint64_t valid_blocks(const unsigned char* p, uint64_t from,
                                                      uint64_t to) {
  static constexpr uint8_t kByte1High[16] = {
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
      kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000};
  static constexpr uint8_t kByte2High[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort};
  const __m256i byte1_high = table(kByte1High);
  const __m256i byte1_low = table(kByte1Low);
  const __m256i byte2_high = table(kByte2High);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i third = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i zero = _mm256_setzero_si256();
  __m256i previous = zero;
  __m256i error = zero;
  uint64_t i = from;
  for (; i + 32 <= to; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    error = _mm256_or_si256(error, _mm256_cmpeq_epi8(input, zero));
    if (_mm256_movemask_epi8(input) == 0 && _mm256_testz_si256(previous, top)) {
      // ASCII after a block that ends on a whole character (a lead byte in the last three
      // bytes is caught when the next block is checked against it).
      previous = input;
      continue;
    }
    const __m256i shifted = _mm256_permute2x128_si256(previous, input, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(input, shifted, 15);
    const __m256i prev2 = _mm256_alignr_epi8(input, shifted, 14);
    const __m256i prev3 = _mm256_alignr_epi8(input, shifted, 13);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(byte1_high, high_nibbles(prev1)),
                         _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, low_nibble))),
        _mm256_shuffle_epi8(byte2_high, high_nibbles(input)));
    const __m256i must23 =
        _mm256_or_si256(_mm256_subs_epu8(prev2, third), _mm256_subs_epu8(prev3, fourth));
    error = _mm256_or_si256(error, _mm256_xor_si256(_mm256_and_si256(must23, top), special));
    previous = input;
  }
  if (!_mm256_testz_si256(error, error)) return ~uint64_t{0};
  // Back to the start of a character the last block may cut; the checks above found every
  // sequence before it well formed.
  for (uint64_t k = 1; k <= 3 && i >= from + k; ++k) {
    const unsigned char b = p[i - k];
    if (b < 0x80) break;
    if (b >= 0xC0) {
      const uint64_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (length > k) i -= k;
      break;
    }
  }
  return i;
}

}  // namespace avx2

bool have_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

// The NUL and UTF-8 checks over the bytes as they arrive. A character cut by the end of
// what has arrived is checked again once the rest is there.
struct TextCheck {
  uint64_t valid = 0;  // bytes known to be well-formed UTF-8 without NUL
  bool bad = false;

  void advance(const char* data, uint64_t size, bool at_end) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    uint64_t i = valid;
#if defined(TUVO_DOCUMENT_AVX2)
    if (!bad && size - i >= 64 && have_avx2()) {
      const uint64_t reached = avx2::valid_blocks(p, i, size);
      if (reached == ~uint64_t{0}) {
        bad = true;
        return;
      }
      i = reached;  // the rest, fewer than 32 bytes and a cut character, below
    }
#endif
    while (!bad && i < size) {
      // ASCII without NUL, sixteen (or eight) bytes at a time, up to the first other byte.
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int m = _mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        if (m != 0) {
          i += static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(m)));
          break;
        }
        i += 16;
      }
#endif
      while (i + 8 <= size) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (((w | ((w - kLowBits) & ~w)) & kHighBits) != 0) break;
        i += 8;
      }
      if (i >= size) break;
      if (p[i] == 0) {
        bad = true;
        break;
      }
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      const int length = multibyte_length(p + i, size - i);
      if (length < 0 && !at_end) break;  // completed by the next piece, or found bad then
      if (length <= 0) {
        bad = true;
        break;
      }
      i += static_cast<uint64_t>(length);
    }
    valid = i;
    if (at_end && valid < size) bad = true;
  }
};

}  // namespace

// What follows the checked bytes as they arrive on a thread of its own (the line scan): it is
// given the buffer and the size the file states (false when it cannot follow), then told how
// many leading bytes are read and checked, and at last that they are the whole file, or it
// is abandoned, which must end its reading of them before it returns.
struct CheckedFollower {
  virtual bool begin(const char* base, uint64_t stated_size) = 0;
  virtual void publish(uint64_t checked, bool closed) = 0;
  virtual void abandon() = 0;

 protected:
  ~CheckedFollower() = default;
};

// How many leading bytes of the buffer a following thread may read, and whether they are the
// whole file; an abandoned follower stops at once.
class FollowSignal {
 public:
  void publish(uint64_t ready, bool closed) {
    state_.store(ready | (closed ? kClosed : 0), std::memory_order_release);
    state_.notify_one();
  }
  void abandon() {
    state_.fetch_or(kAbandoned, std::memory_order_acq_rel);
    state_.notify_one();
  }
  // Waits until more than `seen` bytes are ready or they are closed: false once abandoned.
  bool next(uint64_t seen, uint64_t* ready, bool* closed) {
    for (;;) {
      const uint64_t s = state_.load(std::memory_order_acquire);
      if ((s & kAbandoned) != 0) return false;
      *ready = s & kCountMask;
      *closed = (s & kClosed) != 0;
      if (*ready > seen || *closed) return true;
      state_.wait(s, std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  static constexpr uint64_t kAbandoned = uint64_t{1} << 62;
  static constexpr uint64_t kCountMask = kAbandoned - 1;
  std::atomic<uint64_t> state_{0};
};

// The file's SHA-256 on a thread of its own, following the reads.
struct DigestWorker {
  const char* data = nullptr;
  FollowSignal signal;
  platform::Sha256State sha;
  platform::ThreadHandle thread;

  void run() {
    uint64_t hashed = 0, ready = 0;
    bool closed = false;
    while (signal.next(hashed, &ready, &closed)) {
      if (hashed >= ready) return;  // closed, and all of it hashed
      const uint64_t end = std::min(ready, hashed + kDigestBlock);
      platform::sha256_update(sha, data + hashed, static_cast<size_t>(end - hashed));
      hashed = end;
    }
  }
  void publish(uint64_t ready, bool closed) { signal.publish(ready, closed); }
  void join() {
    if (thread.joinable) platform::join_thread(thread);
  }
  ~DigestWorker() {
    signal.abandon();
    join();
  }
};

bool is_document_text(std::string_view bytes) {
  TextCheck check;
  check.advance(bytes.data(), bytes.size(), true);
  return !check.bad;
}

LoadedDocument::LoadedDocument() = default;
LoadedDocument::LoadedDocument(LoadedDocument&&) noexcept = default;
LoadedDocument& LoadedDocument::operator=(LoadedDocument&& o) noexcept {
  if (this != &o) {
    digest.reset();  // the old digest reads the old storage: it ends first
    storage = std::move(o.storage);
    bytes = o.bytes;
    sha256 = std::move(o.sha256);
    digest = std::move(o.digest);
  }
  return *this;
}
LoadedDocument::~LoadedDocument() { digest.reset(); }

void finish_document_digest(LoadedDocument& document) {
  if (!document.digest) return;
  document.digest->join();
  document.sha256 = platform::digest_to_hex(platform::sha256_finish(document.digest->sha));
  document.digest.reset();
}

namespace {

constexpr uint64_t kHugePage = uint64_t{1} << 21;
// A large file's buffer: the whole bound and the byte past it, in whole huge pages.
constexpr uint64_t kLargeBufferBytes = (kDocumentMaxBytes + 1 + kHugePage - 1) & ~(kHugePage - 1);

// The large buffer last given back, kept mapped and faulted in for the next large file:
// reading into fresh pages costs a fault and the zeroing of each page, far more than the copy.
std::atomic<char*> spare_large_buffer{nullptr};

// A new mapping for a large buffer, starting on a huge page and asked for in huge pages,
// which the read then faults in a few at a time rather than page by page. The mapping is
// its own, so the advice reaches nothing the allocator hands out. Only advice: where the
// system has no huge pages to give, nothing changes. Null when nothing can be mapped.
char* map_large_buffer() {
  const auto length = static_cast<size_t>(kLargeBufferBytes + kHugePage);
  void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // The pages before the first huge page boundary and after the buffer go back at once.
  const auto base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (base + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
  if (start > base) (void)::munmap(m, start - base);
  const uintptr_t tail = start + kLargeBufferBytes;
  if (base + length > tail) (void)::munmap(reinterpret_cast<void*>(tail), base + length - tail);
  char* p = reinterpret_cast<char*>(start);
  (void)platform::advise_huge_pages(p, kLargeBufferBytes);
  return p;
}

// A buffer of `size` bytes; a large one (`size` at most the whole bound) is the kept one
// or a new mapping, or allocated as a small one is when nothing can be mapped.
DocumentBytes new_document_bytes(uint64_t size, bool large) {
  if (large) {
    char* p = spare_large_buffer.exchange(nullptr, std::memory_order_acq_rel);
    if (p == nullptr) p = map_large_buffer();
    if (p != nullptr) return DocumentBytes(p, DocumentBytesDelete{true});
  }
  return DocumentBytes(static_cast<char*>(::operator new[](static_cast<size_t>(size))));
}

}  // namespace

void DocumentBytesDelete::operator()(char* p) const noexcept {
  if (!mapped) {
    ::operator delete[](p);
    return;
  }
  // Kept for the next large file unless one is kept already.
  char* expected = nullptr;
  if (!spare_large_buffer.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
    (void)::munmap(p, static_cast<size_t>(kLargeBufferBytes));
  }
}

namespace {

ErrorCode load_following(const std::string& path, LoadedDocument* out, bool defer_digest,
                         CheckedFollower* follower) {
  *out = LoadedDocument();
  if (path.find('\0') != std::string::npos) return ErrorCode::Io;
  // Opened without blocking so a FIFO with no writer cannot hold the thread; only a regular
  // file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrorCode::Io;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ErrorCode::Io;
  }
  const uint64_t cap = kDocumentMaxBytes + 1;
  const uint64_t stated = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A large file gets the whole bounded buffer at once (pages it does not fill are never
  // touched), so the digest thread reads storage that never moves; a small one grows.
  const bool threaded = stated >= kThreadedDigestBytes;
  uint64_t capacity = threaded ? cap : std::min(cap, std::max<uint64_t>(stated + 1, 4096));
  DocumentBytes buffer = new_document_bytes(capacity, threaded);
  uint64_t size = 0;
  // A follower reads the buffer while it fills, so it only follows one that never moves;
  // however the load ends short of the whole file, it stops reading before the buffer goes.
  struct AbandonUnlessClosed {
    CheckedFollower* follower = nullptr;
    bool closed = false;
    ~AbandonUnlessClosed() {
      if (follower && !closed) follower->abandon();
    }
  } follow;
  if (threaded && follower && follower->begin(buffer.get(), stated)) follow.follower = follower;

  platform::Sha256State inline_sha;
  std::unique_ptr<DigestWorker> worker;
  if (threaded) {
    worker = std::make_unique<DigestWorker>();
    worker->data = buffer.get();
    DigestWorker* w = worker.get();
    auto started = platform::start_thread([w] { w->run(); }, kDigestStackBytes);
    if (started) {
      worker->thread = *started;
    } else {
      worker.reset();  // no thread to be had: hashed here as the bytes arrive
    }
  }
  TextCheck check;
  for (;;) {
    if (size >= capacity) {
      if (capacity >= cap) break;
      const uint64_t grown = std::min(cap, capacity * 2);
      DocumentBytes bigger = new_document_bytes(grown, false);
      std::memcpy(bigger.get(), buffer.get(), static_cast<size_t>(size));
      buffer = std::move(bigger);
      capacity = grown;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadStep, capacity - size));
    const ssize_t got = ::read(fd, buffer.get() + size, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ErrorCode::Io;  // `worker`, if any, is abandoned before `buffer` goes
    }
    if (got == 0) break;
    const uint64_t before = size;
    size += static_cast<uint64_t>(got);
    if (size > kDocumentMaxBytes) continue;  // one more read ends the loop at `cap`
    if (worker) {
      worker->publish(size, false);
    } else {
      platform::sha256_update(inline_sha, buffer.get() + before, static_cast<size_t>(got));
    }
    check.advance(buffer.get(), size, false);
    if (follow.follower && !check.bad) follow.follower->publish(check.valid, false);
  }
  ::close(fd);
  if (size > kDocumentMaxBytes) return ErrorCode::Limit;
  check.advance(buffer.get(), size, true);
  if (check.bad) return ErrorCode::Format;

  out->bytes = std::string_view(buffer.get(), static_cast<size_t>(size));
  if (follow.follower) {
    follow.follower->publish(size, true);
    follow.closed = true;
  }
  out->storage = std::move(buffer);
  if (worker) {
    worker->publish(size, true);
    out->digest = std::move(worker);
    if (!defer_digest) finish_document_digest(*out);
  } else {
    out->sha256 = platform::digest_to_hex(platform::sha256_finish(inline_sha));
  }
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode load_document(const std::string& path, LoadedDocument* out, bool defer_digest) {
  return load_following(path, out, defer_digest, nullptr);
}

namespace {

// The line feeds and carriage returns of the bytes, found 64 at a time: a bit mask of the
// breaks in the current window, so each line costs a bit search rather than a new pass.
class BreakFinder {
 public:
  BreakFinder(const char* s, uint64_t n) : s_(s), n_(n) {}

  // More bytes have arrived: a window built over fewer than 64 of them is built again.
  void extend(uint64_t n) {
    if (base_ != ~uint64_t{0} && base_ + 64 > n_) base_ = ~uint64_t{0};
    n_ = n;
  }

  // The position of the first line feed or carriage return at or after i, or n.
  uint64_t next(uint64_t i) {
    while (i < n_) {
      const uint64_t window = i & ~uint64_t{63};
      if (window != base_) load(window);
      const uint64_t m = mask_ & (~uint64_t{0} << (i - window));
      if (m != 0) return window + static_cast<uint64_t>(__builtin_ctzll(m));
      i = window + 64;
    }
    return n_;
  }

 private:
  void load(uint64_t window) {
    base_ = window;
    uint64_t m = 0;
    if (window + 64 <= n_) {
#if defined(__SSE2__)
      const __m128i lf = _mm_set1_epi8('\n');
      const __m128i cr = _mm_set1_epi8('\r');
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + window + 16 * k));
        const unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        m |= static_cast<uint64_t>(bits) << (16 * k);
      }
      mask_ = m;
      return;
#endif
    }
    const uint64_t end = std::min(n_, window + 64);
    for (uint64_t k = window; k < end; ++k) {
      if (s_[k] == '\n' || s_[k] == '\r') m |= uint64_t{1} << (k - window);
    }
    mask_ = m;
  }

  const char* s_;
  uint64_t n_;
  uint64_t base_ = ~uint64_t{0};
  uint64_t mask_ = 0;
};

// The line separators in [a, e) of the n bytes at s: each line feed, and each carriage
// return not followed by a line feed.
uint64_t count_separators(const char* s, uint64_t a, uint64_t e, uint64_t n) {
  uint64_t count = 0;
  uint64_t i = a;
#if defined(__SSE2__)
  // Line feeds only, while no carriage return turns up: each 16-byte lane counts its line
  // feeds in a byte (fewer than 256 steps at a time), summed into the count at the end.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= e) {
    __m128i lanes = zero;
    uint64_t steps = 0;
    for (; steps < 255 && i + 16 <= e; ++steps, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)) != 0) break;
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    if (steps < 255) break;  // a carriage return, or fewer than 16 bytes left
  }
#endif
  for (; i < e; ++i) {
    const char c = s[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= n || s[i + 1] != '\n'))) ++count;
  }
  return count;
}

// The scan state of one open block; `end_line` is the line its last line is on.
struct OpenBlock {
  bool open = false;
  uint64_t start_byte = 0;
  uint64_t start_line = 0;
  uint64_t end_byte = 0;
  uint64_t end_line = 0;
  uint32_t path = 0;
};

struct Scanner {
  std::string_view s;
  DocumentScan* out;

  // Cuts bytes [a, b) of the lines l to last_line into chunks of at most 4,096 bytes.
  ErrorCode emit_block_chunks(uint64_t a, uint64_t b, uint64_t l, uint64_t last_line,
                              uint32_t path) {
    if (b - a <= kChunkMaxBytes) {
      // One chunk: a block ends where a line does, never inside a character or a CR LF.
      if (out->chunks.size() >= kDocumentMaxChunks) return ErrorCode::Limit;
      out->chunks.push_back(ChunkSpan{a, b, l, last_line, path});
      return ErrorCode::Ok;
    }
    const uint64_t n = s.size();
    while (a < b) {
      if (out->chunks.size() >= kDocumentMaxChunks) return ErrorCode::Limit;
      uint64_t e = std::min(b, a + kChunkMaxBytes);
      while (e > a && ((e < n && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ||
                       (e < b && s[e - 1] == '\r' && s[e] == '\n'))) {
        --e;
      }
      const uint64_t separators = count_separators(s.data(), a, e, n);
      const char last = e > a ? s[e - 1] : '\0';
      const bool ends_on_separator =
          last == '\n' || (last == '\r' && (e >= n || s[e] != '\n'));
      out->chunks.push_back(
          ChunkSpan{a, e, l, l + separators - (ends_on_separator ? 1 : 0), path});
      l += separators;
      a = e;
    }
    return ErrorCode::Ok;
  }

  ErrorCode emit(const OpenBlock& block) {
    return emit_block_chunks(block.start_byte, block.end_byte, block.start_line, block.end_line,
                             block.path);
  }
};

bool is_blank(std::string_view line) {
  if (line.empty()) return true;
  // Most lines start with a character that is plainly not white space.
  const auto c = static_cast<unsigned char>(line[0]);
  if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) return false;
  return platform::trim_unicode_white_space(line).empty();
}

// Does `line` close a fence of `run` characters `fence`?
bool closes_fence(std::string_view line, char fence, uint64_t run) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ' && i < 4) ++i;
  if (i > 3) return false;
  size_t count = 0;
  while (i < line.size() && line[i] == fence) {
    ++i;
    ++count;
  }
  if (count < run) return false;
  for (; i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  return true;
}

}  // namespace

bool parse_fence_opener(std::string_view line, FenceOpener* out) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= 4 || i >= line.size()) return false;
  const char c = line[i];
  if (c != '~' && c != '`') return false;
  size_t run = 0;
  while (i < line.size() && line[i] == c) {
    ++i;
    ++run;
  }
  if (run < 3) return false;
  out->fence = c;
  out->run = run;
  return true;
}

bool parse_atx_heading(std::string_view line, uint32_t* level, std::string_view* text) {
  size_t count = 0;
  while (count < line.size() && line[count] == '#') ++count;
  if (count == 0 || count > 6 || count >= line.size() || line[count] != ' ') return false;
  *level = static_cast<uint32_t>(count);
  *text = platform::trim_unicode_white_space(line.substr(count + 1));
  return true;
}

namespace {

// The line scan, resumable: fed the bytes as they are read, it takes each line whose break
// and the byte after it have arrived (so a CR LF pair, and anything a cut looks at past a
// block's end, is decided as it is over the whole file), and the rest once the file is closed.
class LineScan {
 public:
  LineScan(const char* base, DocumentKind kind, DocumentScan* out)
      : base_(base), markdown_(kind == DocumentKind::Markdown), out_(out),
        scanner_{std::string_view(base, 0), out}, breaks_(base, 0) {
    out->chunks.clear();
    out->paths.assign(1, {});
  }

  // The first `available` bytes have arrived; `closed` when they are the whole file. Returns
  // the scan's error (17 past 100,000 chunks); feeding stops mattering after one.
  ErrorCode feed(uint64_t available, bool closed) {
    if (code_ != ErrorCode::Ok) return code_;
    const std::string_view s(base_, static_cast<size_t>(available));
    scanner_.s = s;
    breaks_.extend(available);
    code_ = lines(s, closed);
    if (code_ == ErrorCode::Ok && closed) code_ = finish(s.size());
    return code_;
  }

 private:
  ErrorCode lines(std::string_view s, bool closed) {
    const uint64_t n = s.size();
    while (start_ < n) {
      const uint64_t content_end = breaks_.next(start_);
      if (!closed && content_end + 1 >= n) return ErrorCode::Ok;  // its break, and one more
      uint64_t end = content_end;
      if (end < n) end += (s[end] == '\r' && end + 1 < n && s[end + 1] == '\n') ? 2 : 1;
      if (!closed && end >= n) return ErrorCode::Ok;
      const std::string_view line = s.substr(start_, content_end - start_);
      const uint64_t start = start_;
      const uint64_t line_number = line_number_;
      start_ = end;
      ++line_number_;

      if (fenced_.open) {
        if (closes_fence(line, fence_.fence, fence_.run)) {
          fenced_.end_byte = end;
          fenced_.end_line = line_number;
          if (ErrorCode rc = scanner_.emit(fenced_); rc != ErrorCode::Ok) return rc;
          fenced_.open = false;
        }
        continue;
      }
      // A fence opener starts with a space, a backtick or a tilde.
      const char first = line.empty() ? '\0' : line[0];
      if (markdown_ && (first == ' ' || first == '`' || first == '~') &&
          parse_fence_opener(line, &fence_)) {
        if (paragraph_.open) {
          if (ErrorCode rc = scanner_.emit(paragraph_); rc != ErrorCode::Ok) return rc;
          paragraph_.open = false;
        }
        fenced_ = OpenBlock{true, start, line_number, end, line_number, current_path_};
        continue;
      }
      uint32_t level = 0;
      std::string_view heading_text;
      const bool heading = markdown_ && !line.empty() && line[0] == '#' &&
                           parse_atx_heading(line, &level, &heading_text);
      if (!heading && !is_blank(line)) {
        if (paragraph_.open) {
          paragraph_.end_byte = end;
          paragraph_.end_line = line_number;
        } else {
          paragraph_ = OpenBlock{true, start, line_number, end, line_number, current_path_};
        }
        continue;
      }
      if (paragraph_.open) {
        if (ErrorCode rc = scanner_.emit(paragraph_); rc != ErrorCode::Ok) return rc;
        paragraph_.open = false;
      }
      if (heading) {
        while (!headings_.empty() && headings_.back().first >= level) headings_.pop_back();
        headings_.emplace_back(level, heading_text);
        std::vector<std::string_view> path;
        path.reserve(headings_.size());
        for (const auto& h : headings_) path.push_back(h.second);
        out_->paths.push_back(std::move(path));
        current_path_ = static_cast<uint32_t>(out_->paths.size() - 1);
        if (ErrorCode rc = scanner_.emit_block_chunks(start, end, line_number, line_number,
                                                      current_path_);
            rc != ErrorCode::Ok) {
          return rc;
        }
      }
    }
    return ErrorCode::Ok;
  }

  ErrorCode finish(uint64_t n) {
    if (fenced_.open) {
      fenced_.end_byte = n;
      fenced_.end_line = line_number_ - 1;
      if (ErrorCode rc = scanner_.emit(fenced_); rc != ErrorCode::Ok) return rc;
      fenced_.open = false;
    }
    if (paragraph_.open) {
      paragraph_.open = false;
      return scanner_.emit(paragraph_);
    }
    return ErrorCode::Ok;
  }

  const char* base_;
  bool markdown_;
  DocumentScan* out_;
  Scanner scanner_;
  BreakFinder breaks_;
  ErrorCode code_ = ErrorCode::Ok;
  OpenBlock paragraph_;
  OpenBlock fenced_;
  FenceOpener fence_;
  std::vector<std::pair<uint32_t, std::string_view>> headings_;
  uint32_t current_path_ = 0;
  uint64_t start_ = 0;
  uint64_t line_number_ = 1;
};

}  // namespace

namespace {

// Room for the chunks of a file of `size` bytes, about one per paragraph of a few hundred
// bytes, so the list is seldom moved (and never page by page into fresh memory) while the
// scan fills it.
size_t chunks_expected(uint64_t size) {
  return static_cast<size_t>(std::min<uint64_t>(kDocumentMaxChunks, size / 512 + 4));
}

// The line scan on a thread of its own, following the checked bytes.
struct ScanWorker final : CheckedFollower {
  ScanWorker(DocumentKind kind, DocumentScan* out) : kind(kind), out(out) {}
  ~ScanWorker() { abandon(); }

  bool begin(const char* base, uint64_t stated_size) override {
    scan.emplace(base, kind, out);
    out->chunks.reserve(chunks_expected(stated_size));
    auto started = platform::start_thread([this] { run(); }, kScanStackBytes);
    if (!started) return false;
    thread = *started;
    return true;
  }
  void publish(uint64_t checked, bool closed) override { signal.publish(checked, closed); }
  void abandon() override {
    signal.abandon();
    join();
  }
  void join() {
    if (thread.joinable) {
      platform::join_thread(thread);
      thread = platform::ThreadHandle{};
      followed = true;
    }
  }

  void run() {
    uint64_t fed = 0, ready = 0;
    bool closed = false;
    while (signal.next(fed, &ready, &closed)) {
      code = scan->feed(ready, closed);
      if (closed) return;
      fed = ready;
    }
  }

  DocumentKind kind;
  DocumentScan* out;
  std::optional<LineScan> scan;
  FollowSignal signal;
  platform::ThreadHandle thread;
  bool followed = false;  // the thread ran and was joined
  ErrorCode code = ErrorCode::Ok;
};

}  // namespace

ErrorCode load_and_scan_document(const std::string& path, DocumentKind kind, LoadedDocument* out,
                                 DocumentScan* scan) {
  ScanWorker worker(kind, scan);
  const ErrorCode rc = load_following(path, out, true, &worker);
  worker.join();
  if (rc != ErrorCode::Ok) return rc;
  // A file too small to be followed, or no thread to be had: scanned here.
  if (!worker.followed) return scan_document(out->bytes, kind, scan);
  return worker.code;
}

ErrorCode scan_document_fed(std::string_view s, DocumentKind kind, uint64_t step,
                            DocumentScan* out) {
  LineScan scan(s.data(), kind, out);
  uint64_t available = 0;
  while (step > 0 && s.size() - available > step) {
    available += step;
    if (ErrorCode rc = scan.feed(available, false); rc != ErrorCode::Ok) return rc;
  }
  return scan.feed(s.size(), true);
}

ErrorCode scan_document(std::string_view s, DocumentKind kind, DocumentScan* out) {
  LineScan scan(s.data(), kind, out);
  out->chunks.reserve(chunks_expected(s.size()));
  return scan.feed(s.size(), true);
}

}  // namespace tuvo::runtime::dataset
