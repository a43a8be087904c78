// document_extract: the call, and its result built directly as the program's immutable copy.
//
// The dispatcher's exit path would capture the result into the program: a second graph of
// frozen maps and arrays with copied strings, one unit of the instruction budget for each
// value captured, and a "snapshot" derivation node on the result. The result here is built
// fresh in the calling machine's heap and reachable from nowhere else, so it is built in that
// final form at once, charged the same instructions and given the same node, and the
// dispatcher skips the copy.
#include <algorithm>
#include <array>

#include "runtime/dataset/dataset_calls.hpp"
#include "platform/thread.hpp"
#include "runtime/dataset/document.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/heap_strings.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

namespace {

using vm::Rc;
using vm::Slot;
using vm::StringObject;
using vm::Value;

constexpr std::array<std::string_view, 6> kChunkKeys = {"text",     "start_line", "end_line",
                                                        "start_byte", "end_byte", "heading_path"};
constexpr std::array<std::string_view, 4> kResultKeys = {"format", "sha256", "chunks", "status"};
// Values the capture would take per chunk besides its heading texts: the map and its entries.
constexpr uint64_t kCapturesPerChunk = 1 + kChunkKeys.size();
constexpr uint64_t kPrepareStackBytes = 1 << 20;
// The chunk texts made in one batch of heap strings, at most (a single longer text alone).
constexpr uint64_t kTextBatchBytes = 1 << 20;

Expected<Rc<StringObject>, ErrorCode> heap_string(vm::Heap& heap, std::string_view text) {
  auto s = vm::new_string(heap, text);
  if (!s) return unexpected(s.error());
  return std::move(*s);
}

// Fills a container made a moment ago with room for all `n` elements. Its cell is new: no
// collection has seen it (none runs during the call) and none has promoted it, so the write
// barrier of each store would find nothing to record, and the stores are made without it.
// With too little room the elements are pushed as usual, the cell attached.
template <class T, class Item>
ErrorCode fill_new(vm::AccountedVec<T>& v, size_t n, Item&& item) {
  const bool room = v.capacity() - v.size() >= n;
  Rc<vm::CollectorCell> cell;
  if (room) cell = std::move(v.cell);
  ErrorCode rc = ErrorCode::Ok;
  for (size_t i = 0; i < n && rc == ErrorCode::Ok; ++i) rc = v.push(item(i));
  if (room) v.cell = std::move(cell);
  return rc;
}

// A frozen map of the given keys and values, in that order.
ErrorCode frozen_map(const Rc<vm::Heap>& heap, const Rc<StringObject>* keys, Slot* values,
                     size_t n, Slot* out) {
  auto map = vm::new_shared_map(heap, n);  // built in its record, not moved there after
  if (!map) return map.error();
  vm::MapObject& object = (*map)->object;
  if (ErrorCode rc = fill_new(object.entries, n,
                              [&](size_t i) { return vm::MapEntry{keys[i], std::move(values[i])}; });
      rc != ErrorCode::Ok) {
    return rc;
  }
  object.frozen = true;
  *out = vm::map_slot_from_object(std::move(*map));
  return ErrorCode::Ok;
}

// A frozen array of `n` slots made by `item(i)`.
template <class Item>
ErrorCode frozen_array(const Rc<vm::Heap>& heap, size_t n, Item&& item, Slot* out) {
  auto array = vm::new_array_with_capacity(heap, n);
  if (!array) return array.error();
  if (ErrorCode rc = fill_new(array->slots(), n, item); rc != ErrorCode::Ok) return rc;
  array->frozen = true;
  *out = vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*array)));
  return ErrorCode::Ok;
}

// The result map of a scanned document, frozen throughout, and the number of values the
// exit path's capture would have taken of it.
ErrorCode build_result(const Rc<vm::Heap>& heap, std::string_view kind_text,
                       dataset::LoadedDocument& document, const dataset::DocumentScan& scan,
                       Slot* out, uint64_t* captures, vm::CountedWalk* walk) {
  using namespace dataset;
  std::array<Rc<StringObject>, kChunkKeys.size()> chunk_keys;
  for (size_t i = 0; i < kChunkKeys.size(); ++i) {
    auto k = heap_string(*heap, kChunkKeys[i]);
    if (!k) return k.error();
    chunk_keys[i] = std::move(*k);
  }
  // The chunk texts first, so the small maps and arrays are made next to one another rather
  // than between texts: the collector's walks over them then touch far fewer cache lines.
  // They are made in batches, each with the figures of one string after another, of about
  // kTextBatchBytes each: a batch is charged only once all of it is in memory, and a heap
  // that has grown large gets its fresh memory on huge pages only from the charge that finds
  // it large, so a file's 16 MiB of texts in one batch would be faulted in page by page.
  std::vector<Rc<StringObject>> chunk_texts(scan.chunks.size());
  {
    std::vector<std::string_view> texts;
    texts.reserve(scan.chunks.size());
    for (const ChunkSpan& c : scan.chunks) {
      texts.push_back(document.bytes.substr(c.start_byte, c.end_byte - c.start_byte));
    }
    size_t from = 0;
    while (from < texts.size()) {
      size_t to = from;
      uint64_t bytes = 0;
      while (to < texts.size() && (to == from || bytes + texts[to].size() <= kTextBatchBytes)) {
        bytes += texts[to].size();
        ++to;
      }
      size_t made = 0;
      if (ErrorCode rc = vm::new_strings(*heap, texts.data() + from, to - from,
                                         chunk_texts.data() + from, &made);
          rc != ErrorCode::Ok) {
        return rc;
      }
      from = to;
    }
  }
  // The heading texts, made once per path and shared by the chunks' arrays.
  std::vector<std::vector<Rc<StringObject>>> path_strings(scan.paths.size());
  uint64_t count = 1 + kResultKeys.size();
  std::vector<Slot> chunks;
  chunks.reserve(scan.chunks.size());
  for (size_t k = 0; k < scan.chunks.size(); ++k) {
    const ChunkSpan& c = scan.chunks[k];
    const std::vector<std::string_view>& texts = scan.paths[c.path];
    std::vector<Rc<StringObject>>& names = path_strings[c.path];
    if (names.size() != texts.size()) {
      // In one run, with the figures of one string after another.
      names.resize(texts.size());
      size_t made = 0;
      if (ErrorCode rc = vm::new_strings(*heap, texts.data(), texts.size(), names.data(), &made);
          rc != ErrorCode::Ok) {
        return rc;
      }
    }
    Slot values[kChunkKeys.size()] = {
        Slot(Value::string(std::move(chunk_texts[k]))),
        Slot(Value::number(static_cast<double>(c.start_line))),
        Slot(Value::number(static_cast<double>(c.end_line))),
        Slot(Value::number(static_cast<double>(c.start_byte))),
        Slot(Value::number(static_cast<double>(c.end_byte))),
        Slot(),
    };
    if (ErrorCode rc = frozen_array(
            heap, names.size(), [&](size_t i) { return Slot(Value::string(names[i])); },
            &values[5]);
        rc != ErrorCode::Ok) {
      return rc;
    }
    Slot chunk;
    if (ErrorCode rc = frozen_map(heap, chunk_keys.data(), values, kChunkKeys.size(), &chunk);
        rc != ErrorCode::Ok) {
      return rc;
    }
    chunks.push_back(std::move(chunk));
    count += kCapturesPerChunk + names.size();
  }
  Slot values[kResultKeys.size()];
  if (ErrorCode rc = frozen_array(
          heap, chunks.size(), [&](size_t i) { return std::move(chunks[i]); }, &values[2]);
      rc != ErrorCode::Ok) {
    return rc;
  }
  finish_document_digest(document);  // computed meanwhile on its own thread
  const std::string_view texts[] = {kind_text, document.sha256, {},
                                    document.bytes.empty() ? "empty" : "exact_text"};
  std::array<Rc<StringObject>, kResultKeys.size()> result_keys;
  for (size_t i = 0; i < kResultKeys.size(); ++i) {
    auto k = heap_string(*heap, kResultKeys[i]);
    if (!k) return k.error();
    result_keys[i] = std::move(*k);
    if (i == 2) continue;
    auto v = heap_string(*heap, texts[i]);
    if (!v) return v.error();
    values[i] = Slot(Value::string(std::move(*v)));
  }
  *captures = count;
  // What the dispatcher's walk of the result will find once the call has given it its
  // snapshot node: the node and the result map from the slot (one unit for the slot, one per
  // reference), the map's four entries and its chunks array, the array's chunk references,
  // each chunk's six entries and its path array, and the path arrays' texts.
  const uint64_t n = scan.chunks.size();
  const uint64_t texts_in_paths = count - (1 + kResultKeys.size()) - kCapturesPerChunk * n;
  walk->units = 3 + (kResultKeys.size() + 1) + 2 * n + (kChunkKeys.size() + 1) * n +
                texts_in_paths;
  walk->nodes = 3 + 2 * n;
  walk->edges = 3 + 2 * n;
  return frozen_map(heap, result_keys.data(), values, kResultKeys.size(), out);
}

// What the exit path's capture adds to a result it copies: it reads the cancel flag, takes
// one unit of the instruction budget per value (17 when the budget runs out part way, which
// leaves the count at the limit), and gives the result a "snapshot" node.
ErrorCode finish_as_capture(vm::Vm& vm, uint64_t captures, Slot& result) {
  if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
  if (vm.instructions >= vm.instruction_limit ||
      vm.instruction_limit - vm.instructions < captures) {
    vm.instructions = std::max(vm.instructions, vm.instruction_limit);
    return ErrorCode::Limit;
  }
  vm.instructions += captures;
  return vm::attach_snapshot_node(vm, result);
}

// Containers the program dropped stay counted, and in memory, until a collection, and a
// program that only extracts and drops reaches the collection rule between its instructions
// late. So a call collects first once the heap has grown, since the last collection, by as
// much as a whole document and as much as that collection left: what is freed is then at
// least what the call is about to build, and collections stay proportional to the work.
bool grown_for_collection(vm::Vm& vm) {
  uint64_t used, after;
  {
    auto guard = vm.heap->lock.lock("heap lock poisoned");
    used = vm.heap->used;
    after = vm.heap->used_after_collection;
  }
  const uint64_t growth = used > after ? used - after : 0;
  return growth >= std::max<uint64_t>(after, dataset::kDocumentMaxBytes);
}

// The file read, checked and scanned; its digest may still be running.
struct Prepared {
  dataset::LoadedDocument document;
  dataset::DocumentScan scan;
  ErrorCode code = ErrorCode::Ok;

  void run(const std::string& path, dataset::DocumentKind kind) {
    code = dataset::load_and_scan_document(path, kind, &document, &scan);
  }
};

// Reads and scans the file; when the heap has grown enough, it collects meanwhile (the
// collection belongs to the machine's thread, the file work touches no heap).
void prepare(vm::Vm& vm, const std::string& path, dataset::DocumentKind kind, Prepared* out) {
  if (!grown_for_collection(vm)) return out->run(path, kind);
  auto worker = platform::start_thread([&] { out->run(path, kind); }, kPrepareStackBytes);
  // A collection that cannot run or runs out of budget leaves the call to the rules below.
  (void)vm::collect_garbage(vm);
  if (worker) {
    platform::join_thread(*worker);
  } else {
    out->run(path, kind);
  }
}

}  // namespace

ErrorCode document_extract(RuntimeHost& host, vm::Vm& vm, const Slot* args, uint64_t argc,
                           Slot& result) {
  using namespace dataset;
  if (argc != 2 || !args[0].value.is_string() || !args[1].value.is_string()) {
    return ErrorCode::Type;
  }
  const std::string_view kind_text = args[1].value.string_view();
  DocumentKind kind;
  if (kind_text == "markdown") {
    kind = DocumentKind::Markdown;
  } else if (kind_text == "text") {
    kind = DocumentKind::Text;
  } else {
    return ErrorCode::InvalidParameters;
  }
  Prepared prepared;
  prepare(vm, std::string(args[0].value.string_view()), kind, &prepared);
  if (prepared.code != ErrorCode::Ok) return prepared.code;
  LoadedDocument& document = prepared.document;
  const DocumentScan& scan = prepared.scan;

  // A build that runs short collects once and is made again, as the array constructors do.
  uint64_t captures = 0;
  vm::CountedWalk walk;
  ErrorCode rc = build_result(host.heap, kind_text, document, scan, &result, &captures, &walk);
  if (rc == ErrorCode::Oom) {
    result = Slot(Value::null());
    if (ErrorCode c = vm::collect_garbage(vm); c != ErrorCode::Ok) return c;
    rc = build_result(host.heap, kind_text, document, scan, &result, &captures, &walk);
  }
  if (rc == ErrorCode::Ok) rc = finish_as_capture(vm, captures, result);
  if (rc != ErrorCode::Ok) {
    result = Slot(Value::null());
    return rc;
  }
  // Made here and reachable from nowhere else, the result is counted rather than walked.
  vm::expect_counted_walk(result, walk);
  return rc;
}

}  // namespace tuvo::runtime
