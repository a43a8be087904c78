// The JSON reader and writer and the regex search against their peers, on the same bytes in
// one process: our json_parse steps (reading, and the SHA-256 label of the text) against
// nlohmann::json::parse, json_stringify against dump(), and a search that finds nothing
// against glibc regexec (REG_EXTENDED). Prints each time and the ratio ours / peer.
// Usage: json_bench [megabytes of the document, default 50] [floor]
//        json_bench write PATH [megabytes]   writes the document to PATH (for the peer script)
//        json_bench nlohmann PATH            parses the file at PATH with nlohmann::json and
//                                            prints the seconds and the top-level size
#include <regex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytecode/chunk.hpp"
#include "platform/sha256.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/builtins/regex.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace {

using namespace tuvo;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A deterministic document: objects of 8 to 16 keys whose values are strings with escapes
// and non-ASCII text, integers, floats and nested arrays.
std::string make_document(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* words[] = {"alpha", "b\\u00e9ta", "gamma\\n", "d\xC3\xA9lta", "\\\"quoted\\\"",
                                "\xE6\x97\xA5\xE6\x9C\xAC", "tab\\there", "plain", "emoji \xF0\x9F\x98\x80"};
  std::string out = "[";
  bool first_object = true;
  while (out.size() < bytes) {
    if (!first_object) out += ',';
    first_object = false;
    out += '{';
    const int keys = 8 + int(rng() % 9);
    for (int k = 0; k < keys; ++k) {
      if (k) out += ',';
      out += "\"key_" + std::to_string(k) + "_" + std::to_string(rng() % 1000) + "\":";
      switch (rng() % 5) {
        case 0: out += "\"" + std::string(words[rng() % 9]) + " " + words[rng() % 9] + "\""; break;
        case 1: out += std::to_string(int64_t(rng() % 2000000000) - 1000000000); break;
        case 2: {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.17g", double(rng() % 1000000) / 997.0);
          out += buf;
          break;
        }
        case 3: {
          out += '[';
          const int n = int(rng() % 6);
          for (int i = 0; i < n; ++i) {
            if (i) out += ',';
            out += "[" + std::to_string(rng() % 100) + ",\"" + words[rng() % 9] + "\"]";
          }
          out += ']';
          break;
        }
        default: out += rng() % 2 ? "true" : "null"; break;
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string make_numbers(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out = "[";
  char buf[32];
  while (out.size() < bytes) {
    if (out.size() > 1) out += ',';
    if (rng() % 2) {
      out += std::to_string(int64_t(rng() % 100000000) - 50000000);
    } else {
      std::snprintf(buf, sizeof buf, "%.17g", std::ldexp(double(rng() % 1000000), int(rng() % 40) - 20));
      out += buf;
    }
  }
  out += ']';
  return out;
}

// Processor time and first-touch page faults of this process so far, for the floor rows:
// wall-clock time on a loaded machine varies far more than either.
struct Usage {
  double cpu;
  long faults;
};
Usage usage_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9, ru.ru_minflt};
}
void print_usage(const char* what, const Usage& from, const Usage& to) {
  std::printf("  %-32s processor %8.3f s   page faults %8ld\n", what, to.cpu - from.cpu,
              to.faults - from.faults);
}

struct Row {
  const char* what;
  double ours;
  double peer;
};

void print(const Row& r) {
  std::printf("%-34s ours %8.3f s   peer %8.3f s   ratio %5.2f\n", r.what, r.ours, r.peer,
              r.ours / r.peer);
}

// The containers a parse must make, without the reading: the parsed value is first walked
// (untimed) into a post-order list of its scalars, shared strings and container sizes, and the
// same arrays and maps are then built from that list with the constructors the reader uses,
// each at its final size, the strings shared rather than made. What this takes is a floor
// under any reader that builds this value model.
struct ShapeItem {
  enum Kind : uint8_t { Scalar, Array, Packed, Map } kind;
  uint64_t count = 0;       // a container's elements or entries
  vm::Value scalar;         // with Scalar: the value (a string is shared)
  std::vector<vm::Rc<vm::StringObject>> keys;  // with Map: the keys in entry order
};

void record_shape(const vm::Value& v, std::vector<ShapeItem>& out) {
  if (v.is(vm::Variant::Array)) {
    vm::SharedArray& a = *v.get<vm::Variant::Array>();
    if (a.object.is_packed()) {
      ShapeItem item{ShapeItem::Packed, a.object.size(), {}, {}};
      for (uint64_t i = 0; i < a.object.size(); ++i) {
        out.push_back({ShapeItem::Scalar, 0, a.object.element(i).value, {}});
      }
      out.push_back(std::move(item));
      return;
    }
    const auto& slots = a.object.slots();
    for (uint64_t i = 0; i < slots.size(); ++i) record_shape(slots[i].value, out);
    out.push_back({ShapeItem::Array, slots.size(), {}, {}});
    return;
  }
  if (v.is(vm::Variant::Map)) {
    vm::SharedMap& m = *v.get<vm::Variant::Map>();
    ShapeItem item{ShapeItem::Map, m.object.entries.size(), {}, {}};
    for (uint64_t i = 0; i < m.object.entries.size(); ++i) {
      record_shape(m.object.entries[i].value.value, out);
      item.keys.push_back(m.object.entries[i].key);
    }
    out.push_back(std::move(item));
    return;
  }
  out.push_back({ShapeItem::Scalar, 0, v, {}});
}

// Builds the recorded containers; returns the root so it is dropped outside the timing.
vm::Slot build_shape(vm::Vm& m, const std::vector<ShapeItem>& shape) {
  std::vector<vm::Slot> stack;
  for (const ShapeItem& item : shape) {
    switch (item.kind) {
      case ShapeItem::Scalar: stack.emplace_back(item.scalar); break;
      case ShapeItem::Packed: {
        auto values = vm::new_accounted_vec<vm::PackedScalar>(m.heap, item.count, vm::kArrayBaseBytes);
        if (!values) std::exit(1);
        const size_t base = stack.size() - item.count;
        for (size_t i = base; i < stack.size(); ++i) {
          uint64_t bits = 0;
          (void)vm::pack_scalar(stack[i], &bits);
          (void)values->push(vm::PackedScalar{bits});
        }
        stack.resize(base);
        auto made = vm::new_array_object(std::move(*values));
        if (!made) std::exit(1);
        stack.push_back(vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*made))));
        break;
      }
      case ShapeItem::Array: {
        auto values = vm::new_value_vec(m.heap, item.count, vm::kArrayBaseBytes);
        if (!values) std::exit(1);
        const size_t base = stack.size() - item.count;
        for (size_t i = base; i < stack.size(); ++i) (void)values->push(std::move(stack[i]));
        stack.resize(base);
        auto made = vm::new_array_object(std::move(*values));
        if (!made) std::exit(1);
        stack.push_back(vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*made))));
        break;
      }
      case ShapeItem::Map: {
        auto map = vm::new_map(m.heap, item.count);
        if (!map) std::exit(1);
        const size_t base = stack.size() - item.count;
        for (size_t i = 0; i < item.count; ++i) {
          (void)map->entries.push(vm::MapEntry{item.keys[i], std::move(stack[base + i])});
        }
        stack.resize(base);
        stack.push_back(vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map))));
        break;
      }
    }
  }
  return std::move(stack.back());
}

// Our json_parse steps and json_stringify on one text, and the peer's parse and dump.
void json_rows(vm::Vm& m, const char* name, const std::string& text, bool floor) {
  const Usage before_parse = usage_now();
  auto t = Clock::now();
  vm::builtins::JsonReadResult read = vm::builtins::json_read_text(m, text);
  const std::string label = platform::sha256_hex(text);
  const double ours_parse = seconds_since(t);
  const Usage after_parse = usage_now();
  if (read.status != ErrorCode::Ok || !read.valid) {
    std::fprintf(stderr, "%s: not read (status %u, byte %llu)\n", name, unsigned(read.status),
                 static_cast<unsigned long long>(read.position));
    std::exit(1);
  }
  t = Clock::now();
  nlohmann::json peer = nlohmann::json::parse(text);
  const double peer_parse = seconds_since(t);
  const Usage after_peer_parse = usage_now();

  const Usage before_write = usage_now();
  t = Clock::now();
  vm::Slot out;
  const ErrorCode rc = vm::builtins::json_stringify(m, &read.value, 1, out);
  const double ours_write = seconds_since(t);
  const Usage after_write = usage_now();
  if (rc != ErrorCode::Ok) {
    std::fprintf(stderr, "%s: not written (status %u)\n", name, unsigned(rc));
    std::exit(1);
  }
  t = Clock::now();
  const std::string dumped = peer.dump();
  const double peer_write = seconds_since(t);

  std::string what = std::string("json_parse ") + name;
  print({what.c_str(), ours_parse, peer_parse});
  if (floor) {
    std::vector<ShapeItem> shape;
    record_shape(read.value.value, shape);
    const Usage before_build = usage_now();
    t = Clock::now();
    vm::Slot rebuilt = build_shape(m, shape);
    const double ours_build = seconds_since(t);
    const Usage after_build = usage_now();
    what = std::string("  containers alone ") + name;
    print({what.c_str(), ours_build, peer_parse});
    print_usage("json_parse", before_parse, after_parse);
    print_usage("containers alone", before_build, after_build);
    print_usage("peer parse", after_parse, after_peer_parse);
    uint64_t counts[4] = {0, 0, 0, 0};
    for (const ShapeItem& item : shape) ++counts[item.kind];
    std::printf("  (%llu maps, %llu slot arrays, %llu packed arrays, %llu scalars)\n",
                static_cast<unsigned long long>(counts[ShapeItem::Map]),
                static_cast<unsigned long long>(counts[ShapeItem::Array]),
                static_cast<unsigned long long>(counts[ShapeItem::Packed]),
                static_cast<unsigned long long>(counts[ShapeItem::Scalar]));
  }
  what = std::string("json_stringify ") + name;
  print({what.c_str(), ours_write, peer_write});
  if (floor) {
    print_usage("json_stringify", before_write, after_write);
    // Its first step alone, the text written into a buffer, when memory freed earlier may
    // already be at hand.
    auto opened = vm::builtins::budget_buffer_with_capacity(m.heap, 0);
    if (!opened) std::exit(1);
    vm::builtins::BudgetBuffer buffer = std::move(*opened);
    const Usage u0 = usage_now();
    if (vm::builtins::json_write(m, read.value.value, buffer) != ErrorCode::Ok) std::exit(1);
    print_usage("writing the text alone", u0, usage_now());
  }
  (void)label;
}

void regex_row(vm::Vm& m, size_t bytes) {
  const char* pattern = "(foo|bar)[0-9]+baz";
  std::mt19937_64 rng(5);
  std::string text(bytes, 'x');
  for (char& c : text) c = char('a' + rng() % 26);
  auto made = vm::new_string(*m.heap, text);
  vm::Slot text_slot(vm::Value::string(std::move(*made)));
  auto pattern_string = vm::new_string(*m.heap, pattern);
  vm::Slot pattern_slot(vm::Value::string(std::move(*pattern_string)));
  vm::Slot compiled;
  if (vm::builtins::regex_compile(m, &pattern_slot, 1, compiled) != ErrorCode::Ok) std::exit(1);
  vm::SharedArray& pair = *compiled.value.get<vm::Variant::Array>();
  vm::Slot args[2] = {pair.object.element(1), text_slot};

  const int rounds = 20;
  auto t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    vm::Slot out;
    if (vm::builtins::regex_search(m, args, 2, out) != ErrorCode::Ok) std::exit(1);
  }
  const double ours = seconds_since(t);
  regex_t posix;
  regcomp(&posix, pattern, REG_EXTENDED);
  t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    regmatch_t match[1];
    if (regexec(&posix, text.c_str(), 1, match, 0) == 0) std::exit(1);
  }
  const double peer = seconds_since(t);
  regfree(&posix);
  const std::string what = "regex_search no match " + std::to_string(bytes >> 20) + " MiB x20";
  print({what.c_str(), ours, peer});
}

}  // namespace

// The two modes bench/json_peer_bench.sh runs: the document written to a file, and the
// peer's parse of a file, in a process of its own so its peak memory is its own.
int peer_mode(int argc, char** argv) {
  const std::string mode = argv[1];
  if (argc < 3) return 2;
  if (mode == "write") {
    const size_t mb = argc > 3 ? size_t(std::atol(argv[3])) : 50;
    const std::string doc = make_document(mb << 20, 1);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(doc.data(), std::streamsize(doc.size()));
    return out ? 0 : 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return 1;
  const auto t = Clock::now();
  nlohmann::json parsed = nlohmann::json::parse(text);
  const double s = seconds_since(t);
  std::printf("%.6f %zu\n", s, parsed.size());
  return 0;
}

// The machine's cost of memory touched for the first time, which the readers' figures carry
// (every container they make is new memory): 256 MiB of a fresh mapping touched once per
// 4 KiB page, on ordinary pages and then marked for transparent huge pages; gigabytes per
// second, or 0 when the mapping cannot be had.
double first_touch_rate(bool huge) {
  const size_t bytes = size_t{256} << 20;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
#ifdef MADV_HUGEPAGE
  if (huge) (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)huge;
#endif
  volatile char* c = static_cast<char*>(p);
  const auto t = Clock::now();
  for (size_t i = 0; i < bytes; i += 4096) c[i] = 1;
  const double s = seconds_since(t);
  munmap(p, bytes);
  return s > 0 ? double(bytes) / 1e9 / s : 0;
}

// The machine's load, as /proc/loadavg gives it (the first three figures), or "unknown".
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "write" || std::string(argv[1]) == "nlohmann")) {
    return peer_mode(argc, argv);
  }
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("first touch of fresh memory: 4 KiB pages %.2f GB/s, huge pages %.2f GB/s\n",
              first_touch_rate(false), first_touch_rate(true));
  const size_t mb = argc > 1 ? size_t(std::atol(argv[1])) : 50;
  // "floor" after the size also times building the document's containers without reading.
  const bool floor = argc > 2 && std::string(argv[2]) == "floor";
  auto m = vm::new_vm(std::make_shared<bytecode::Chunk>());
  m->workers_enabled = false;
  m->memory_limit = uint64_t{16} << 30;
  if (vm::heap_set_limit(*m->heap, m->memory_limit) != ErrorCode::Ok) return 1;

  const std::string doc = make_document(mb << 20, 1);
  json_rows(*m, "document", doc, floor);
  const std::string numbers = make_numbers((mb * 2 / 5) << 20, 2);
  json_rows(*m, "numbers", numbers, false);
  regex_row(*m, size_t(1) << 20);
  regex_row(*m, size_t(4) << 20);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
