// The machine's shared texts.
#include "vm/prob/shared_texts.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Once 256 words are held nothing is added or evicted: a text not yet in the table is then made
// afresh on each call.
constexpr size_t kMaxWords = 256;
constexpr size_t kMaxWordBytes = 64;

// The shared strings of one machine. They are heap strings of `heap` and belong to `chunk`'s
// functions; a machine whose heap or chunk changed starts a new table.
struct SharedTexts {
  // These three pointers are only compared, to tell whether the table still fits the machine;
  // nothing is read through them.
  const Vm* vm = nullptr;
  const Heap* heap = nullptr;
  const bytecode::Chunk* chunk = nullptr;
  std::unordered_map<std::string_view, Rc<StringObject>> words;  // keys view the strings
  std::vector<Rc<StringObject>> function_names;                  // by function index
  Rc<StringObject> main_name;
};

// A mismatch in any of the three pointers replaces the table and drops its references to the old
// strings. References from earlier calls then dangle, so callers fetch the table anew each time.
SharedTexts& texts_of(Vm& vm) {
  auto* t = static_cast<SharedTexts*>(vm.shared_texts.get());
  if (!t || t->vm != &vm || t->heap != vm.heap.get() || t->chunk != vm.chunk.get()) {
    auto fresh = std::make_shared<SharedTexts>();
    fresh->vm = &vm;
    fresh->heap = vm.heap.get();
    fresh->chunk = vm.chunk.get();
    t = fresh.get();
    vm.shared_texts = std::move(fresh);
  }
  return *t;
}

// A text of 64 bytes is kept and one of 65 is not; `step 3` is turned away for its digit.
bool kept(std::string_view text) {
  if (text.size() > kMaxWordBytes) return false;
  for (char c : text) {
    if (c >= '0' && c <= '9') return false;
  }
  return true;
}

Expected<Rc<StringObject>, ErrorCode> fresh_string(Vm& vm, std::string_view text) {
  auto s = new_string(*vm.heap, text);
  if (!s) return unexpected(ErrorCode::Oom);
  return s;
}

}  // namespace

Expected<Rc<StringObject>, ErrorCode> shared_text(Vm& vm, std::string_view text) {
  if (!kept(text)) return fresh_string(vm, text);
  SharedTexts& t = texts_of(vm);
  if (auto at = t.words.find(text); at != t.words.end()) return at->second;
  auto s = fresh_string(vm, text);
  if (!s) return s;
  // The key must view the new string and not the caller's text, which may be gone by the next
  // lookup.
  if (t.words.size() < kMaxWords) t.words.emplace((*s)->view(), *s);
  return s;
}

// Names skip the test for digits and length, since the number of functions already bounds them.
// Without frames the index is ~0, which fails the range check and leads to `main_name`.
Expected<Rc<StringObject>, ErrorCode> shared_function_name(Vm& vm) {
  SharedTexts& t = texts_of(vm);
  const uint32_t fn = vm.frames.empty() ? ~uint32_t{0} : vm.frames.back().function;
  const bool known = vm.chunk && fn < vm.chunk->functions.size();
  Rc<StringObject>* slot = &t.main_name;
  if (known) {
    // The resize may move the elements, so the slot's address is taken only afterwards. New
    // elements stay null until their name is first asked for.
    if (t.function_names.size() <= fn) t.function_names.resize(static_cast<size_t>(fn) + 1);
    slot = &t.function_names[fn];
  }
  if (!*slot) {
    auto s = fresh_string(vm, known ? std::string_view(vm.chunk->functions[fn].name)
                                    : std::string_view("<main>"));
    if (!s) return s;
    *slot = std::move(*s);
  }
  return *slot;
}

// No search for an equal key is made, so a duplicate would end up as a second entry.
ErrorCode append_new_entry(MapObject& map, Rc<StringObject> key, Slot value) {
  if (map.frozen || map.entries.size() >= kMapIndexMinEntries) {
    fatal("append_new_entry on a map that is not a small new one");
  }
  if (map.cell) collector_write_barrier(*map.cell);
  return map.entries.push(MapEntry{std::move(key), std::move(value)});
}

}  // namespace tuvo::vm
