// The value printer: an explicit work stack over containers, a byte budget, and the text form
// of every value kind.
#include "vm/values/display.hpp"

#include <unordered_set>
#include <vector>

#include "bytecode/number_text.hpp"
#include "platform/fatal.hpp"
#include "vm/values/adt_object.hpp"
#include "vm/builtins/regex_program.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/inference_algorithm.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/tensor/optimizer.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

namespace {

// Turns a value into text within one byte budget that covers both the text and the stack used to
// walk nested containers. display_value keeps a stack of ShowFrame entries: scalars are written by
// write_scalar and popped, while a container is opened, asked for one child at a time through
// next_child, and closed when none is left. All output goes through bounded_write, whose failure
// flag is sticky, so callers can write several pieces and test once. As the stack grows,
// display_value lowers the text limit, which keeps the two shares within the budget.
constexpr uint64_t kFrameBytes = 128;
// Up to this many frames, scanning the stack for a cycle is cheap enough to do without a set.
constexpr size_t kDeepStack = 32;

std::string num(double d) { return bytecode::number_to_text(d); }
std::string dec(uint64_t v) { return std::to_string(v); }
std::string_view flag(bool b) { return b ? "true" : "false"; }

}  // namespace

BoundedText bounded_text(const Rc<Heap>& heap, uint64_t limit) {
  BoundedText w;
  // A zero capacity asks the heap for no storage, so a refusal here means broken accounting and
  // not a lack of memory.
  auto empty = builtins::budget_buffer_with_capacity(heap, 0);
  if (!empty) fatal("an empty heap charge was refused");
  w.text = std::move(*empty);
  w.limit = limit;
  return w;
}

void bounded_write(BoundedText& w, std::string_view bytes) {
  // After one failure later writes do nothing, so text that follows a refused piece can never be
  // appended.
  if (w.failed) return;
  const uint64_t len = w.text.length;
  // The limit can drop between writes, so it is compared with the length first; otherwise the
  // unsigned subtraction would wrap. A piece is written whole or not at all.
  if (w.limit < len || w.limit - len < bytes.size()) {
    w.failed = true;
    return;
  }
  const uint64_t need = len + bytes.size();
  const uint64_t capacity = w.text.capacity;
  if (need > capacity) {
    // Doubling, but never more storage than the limit admits.
    uint64_t grown = capacity > w.limit / 2 ? w.limit : capacity * 2;
    // Covers the first write, where doubling a capacity of zero gives zero, and pieces larger than
    // the doubled size. The result stays within the limit because need was already tested against
    // it.
    if (grown < need) grown = need;
    // The storage is paid for before it is taken; when the doubled size is refused, the
    // exact size may still be granted.
    if (builtins::budget_buffer_grow(w.text, grown) != ErrorCode::Ok &&
        (grown == need || builtins::budget_buffer_grow(w.text, need) != ErrorCode::Ok)) {
      w.failed = true;
      return;
    }
  }
  // The capacity was secured above, so a refusal at this point is an internal error.
  if (builtins::budget_buffer_append(w.text, bytes) != ErrorCode::Ok) fatal("a reserved text did not fit");
}

void bounded_write_char(BoundedText& w, uint32_t cp) {
  char buf[4];
  size_t n;
  // Encodes one code point as UTF-8, with the lead byte giving the sequence length and each later
  // byte carrying six bits. U+00E9 takes the two-byte form C3 A9, and U+20AC takes the three-byte
  // form E2 82 AC.
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else if (cp <= 0x10FFFF) {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  } else {
    // A number beyond the Unicode range has no encoding, so it fails the whole text just as an
    // exhausted limit does.
    w.failed = true;
    return;
  }
  bounded_write(w, std::string_view(buf, n));
}

// The arguments are views, so temporaries such as num(...) must be built inside the call
// expression, where they live until the call ends.
void bounded_format(BoundedText& w, std::string_view tmpl,
                    std::initializer_list<std::string_view> args) {
  auto arg = args.begin();
  size_t start = 0;
  for (size_t i = 0; i < tmpl.size() && !w.failed; ++i) {
    // A pair of braces counts as a placeholder only while arguments remain; a lone brace is plain
    // text. This lets "adt(variant={}){" end in a literal brace. Inserted arguments are not
    // scanned for placeholders.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      bounded_write(w, tmpl.substr(start, i - start));
      bounded_write(w, *arg++);
      // Steps over the closing brace, so the next literal stretch begins after the pair.
      ++i;
      start = i + 1;
    }
  }
  if (start < tmpl.size()) bounded_write(w, tmpl.substr(start));
}

void display_tensor(const Tensor& t, uint64_t depth, uint64_t index, BoundedText& w) {
  if (w.failed) return;
  // Past the last dimension, index names a single element. A tensor of rank zero gets here at once
  // and prints as a bare number.
  if (depth >= t.rank || depth >= t.shape.size()) {
    if (t.is_complex) {
      // A complex element prints as a pair, real part first, which looks like one more dimension.
      bounded_format(w, "[{}, {}]", {num(tensor_get_f64(t, index)), num(tensor_get_imag(t, index))});
    } else {
      bounded_write(w, num(tensor_get_f64(t, index)));
    }
    return;
  }
  bounded_write(w, "[");
  const uint64_t stride = depth < t.strides.size() ? t.strides[depth] : 0;
  // Testing the failure flag here stops a huge tensor soon after the limit is hit. A dimension of
  // size zero prints as "[]".
  for (uint64_t i = 0; i < t.shape[depth] && !w.failed; ++i) {
    if (i > 0) bounded_write(w, ", ");
    // With strides 3 and 1 and a start index of 0, element [1][2] is read at 1 * 3 + 2 * 1 = 5.
    // The caller supplies the tensor's offset as the start, so views print their own elements.
    display_tensor(t, depth + 1, index + i * stride, w);
  }
  bounded_write(w, "]");
}

namespace {

void write_tensor_of(const Rc<Tensor>& t, BoundedText& w) {
  if (!t) {
    bounded_write(w, "[]");
    return;
  }
  display_tensor(*t, 0, t->offset, w);
}

uint64_t array_length(const Rc<SharedArray>& a) {
  if (!a) return 0;
  // The guard is held until the size has been read, since the array is shared.
  auto g = a->lock.lock("array lock poisoned");
  return a->object.size();
}

std::string_view text_or_empty(const Rc<StringObject>& s) { return s ? s->view() : ""; }

// The one-piece text of every variant that is not a container.
void write_scalar(const Value& v, BoundedText& w) {
  switch (v.variant()) {
    case Variant::Null: bounded_write(w, "null"); return;
    case Variant::Number: bounded_write(w, num(v.as_number())); return;
    case Variant::Bool: bounded_write(w, flag(v.as_bool())); return;
    // Strings are written raw, without quotes or escapes, also inside containers: an array holding
    // the string a prints as [a].
    case Variant::String: bounded_write(w, v.string_view()); return;
    case Variant::State: {
      BinaryState s = v.as_state();
      bounded_format(w, "state(p={}, d_re={}, d_im={})", {num(s.p), num(s.d_re), num(s.d_im)});
      return;
    }
    case Variant::Distribution:
      bounded_format(w, "distribution(p0={}, p1={})",
                     {num(v.distribution_p0()), num(v.distribution_p1())});
      return;
    case Variant::Sample: bounded_write(w, std::to_string(v.as_sample())); return;
    case Variant::Kernel: bounded_write(w, "kernel"); return;
    case Variant::Network: bounded_write(w, "network"); return;
    case Variant::Function: bounded_format(w, "function({})", {dec(v.as_function())}); return;
    case Variant::Task: bounded_format(w, "task({})", {dec(v.get<Variant::Task>()->id)}); return;
    case Variant::StateDist: bounded_write(w, "state_dist"); return;
    case Variant::SharedCapability: bounded_write(w, "shared_capability"); return;
    case Variant::Tensor: display_tensor(*v.get<Variant::Tensor>(), 0, v.get<Variant::Tensor>()->offset, w); return;
    case Variant::NqubitState: write_tensor_of(v.get<Variant::NqubitState>()->tensor, w); return;
    case Variant::Povm: write_tensor_of(v.get<Variant::Povm>()->tensor, w); return;
    case Variant::Channel: write_tensor_of(v.get<Variant::Channel>()->tensor, w); return;
    case Variant::Observable: write_tensor_of(v.get<Variant::Observable>()->tensor, w); return;
    case Variant::Lazy: {
      LazySpec l = v.as_lazy();
      bounded_format(w, "lazy(function={}, bound={})", {dec(l.function), dec(l.bound)});
      return;
    }
    case Variant::Generator: {
      GeneratorObject* g = v.get<Variant::Generator>();
      uint32_t function;
      bool finished;
      {
        // The lock covers only the copying of the fields, so both come from the same moment and no
        // text is written while it is held.
        auto lock = g->lock.lock("generator lock poisoned");
        function = g->state.function;
        finished = g->state.finished;
      }
      bounded_format(w, "generator(function={}, exhausted={})", {dec(function), flag(finished)});
      return;
    }
    case Variant::Future: {
      FutureRecord* f = v.get<Variant::Future>();
      uint32_t function;
      bool done, runnable;
      {
        // As with generators, the three fields are copied together under the lock and formatted
        // after its release.
        auto lock = f->lock.lock("future lock poisoned");
        function = f->state.function;
        done = f->state.done;
        runnable = f->state.ready;
      }
      bounded_format(w, "future(function={}, exhausted={}, ready={})",
                     {dec(function), flag(done), flag(runnable)});
      return;
    }
    case Variant::Regex:
      bounded_format(w, "regex(insts={})", {dec(v.get<Variant::Regex>()->instructions.size())});
      return;
    case Variant::Optimizer: {
      const Optimizer& o = *v.get<Variant::Optimizer>();
      bounded_format(w,
                     "optimizer(name={}, learning_rate={}, momentum={}, beta1={}, beta2={}, "
                     "epsilon={})",
                     {text_or_empty(o.name), num(o.learning_rate), num(o.momentum), num(o.beta1),
                      num(o.beta2), num(o.epsilon)});
      return;
    }
    case Variant::TrainingResult:
      bounded_format(w, "training_result(steps={})",
                     {dec(array_length(v.get<Variant::TrainingResult>()->steps))});
      return;
    case Variant::InferenceAlgorithm: {
      const InferenceAlgorithm& a = *v.get<Variant::InferenceAlgorithm>();
      bounded_format(w, "inference_algorithm(name={}, family={}, samples={}, burn_in={}, iterations={})",
                     {text_or_empty(a.name), text_or_empty(a.family), num(a.count), num(a.burn_in),
                      num(a.iterations)});
      return;
    }
    case Variant::Posterior:
      bounded_format(w, "posterior(steps={})",
                     {dec(array_length(v.get<Variant::Posterior>()->steps))});
      return;
    case Variant::Dataset:
      bounded_format(w, "dataset(op={})",
                     {dec(static_cast<uint8_t>(v.get<Variant::Dataset>()->kind))});
      return;
    case Variant::ValueObject: {
      const ValueObject& o = *v.get<Variant::ValueObject>();
      // Only the type name is shown, not the fields. Without a descriptor the brackets stay empty.
      bounded_format(w, "value<{}>", {o.descriptor ? std::string_view(o.descriptor->qualified_name)
                                                   : std::string_view()});
      return;
    }
    case Variant::Class: {
      const ClassHandle& h = *v.get<Variant::Class>();
      bounded_format(w, "class<{}>", {h.klass ? std::string_view(h.klass->qualified_name)
                                              : std::string_view()});
      return;
    }
    default:
      bounded_write(w, "");
      return;
  }
}

struct ShowFrame {
  // False until the opening text is written. The main loop then revisits the same frame to fetch
  // children.
  bool open = false;
  const void* identity = nullptr;  // the container's payload; null for scalars
  // A clone of the slot, so the frame does not point into a container that may change once its
  // lock is released.
  Slot slot;
  // Index of the next child; a value above zero also tells the loop that a separator is due.
  uint64_t position = 0;
  std::string_view literal;  // a fixed text printed like a string ("<finite-law>")
};

void write_opening(const Value& v, BoundedText& w) {
  switch (v.variant()) {
    case Variant::Array: bounded_write(w, "["); return;
    case Variant::Map: bounded_write(w, "{"); return;
    case Variant::Set: bounded_write(w, "set{"); return;
    case Variant::JointState: bounded_write(w, "joint_state{"); return;
    case Variant::Possibility:
      // The same variant prints under two names, depending on whether its alternatives carry
      // weights.
      bounded_write(w, possibility_has_weights(v) ? "distribution{" : "possibility{");
      return;
    case Variant::Paths: bounded_write(w, "paths{"); return;
    case Variant::Adt:
      bounded_format(w, "adt(variant={}){", {dec(v.get<Variant::Adt>()->tag)});
      return;
    // The remaining variants have no opening text here; they are expected to go through
    // write_scalar.
    default: return;
  }
}

// The text written before a child (after the separator): a fixed opening, a name (a map's
// key, a joint state's component), and a fixed closing.
struct Label {
  std::string_view opening;
  // Holds a reference of its own, so a map key stays alive after the map's lock is released.
  Rc<StringObject> name;
  std::string_view closing;
};

void write_label(const Label& label, BoundedText& w) {
  bounded_write(w, label.opening);
  if (label.name) bounded_write(w, label.name->view());
  bounded_write(w, label.closing);
}

// The child of a container frame at its position: the child frame, and its label. False
// when there is no further child.
bool next_child(const ShowFrame& f, ShowFrame* child, Label* label) {
  const Value& v = f.slot.value;
  const uint64_t i = f.position;
  // Clones the child into its frame. For arrays and sets this runs while the guard is still in
  // scope, so the element cannot move during the copy.
  auto take = [&](const Slot& s) {
    child->slot = clone_slot(s);
    return true;
  };
  switch (v.variant()) {
    case Variant::Array: {
      SharedArray* a = v.get<Variant::Array>();
      auto g = a->lock.lock("array lock poisoned");
      // The bound is tested anew under the lock on each call, so an array that shrinks between two
      // children just ends early.
      if (i >= a->object.size()) return false;
      return take(a->object.slots()[i]);
    }
    case Variant::Set: {
      SharedSet* s = v.get<Variant::Set>();
      auto g = s->lock.lock("set lock poisoned");
      if (i >= s->object.values.size()) return false;
      return take(s->object.values[i]);
    }
    case Variant::Map: {
      SharedMap* m = v.get<Variant::Map>();
      Rc<StringObject> key;
      {
        auto g = m->lock.lock("map lock poisoned");
        if (i >= m->object.entries.size()) return false;
        // Key and value are taken under one lock and therefore belong to the same entry. The label
        // is built after the release, and it puts quotes around the key.
        key = m->object.entries[i].key;
        child->slot = clone_slot(m->object.entries[i].value);
      }
      *label = Label{"\"", std::move(key), "\": "};
      return true;
    }
    case Variant::Possibility: {
      const Possibility* p = v.get<Variant::Possibility>();
      if (i >= p->alternatives.size()) return false;
      return take(p->alternatives[i]);
    }
    case Variant::Paths: {
      const PathSet* p = v.get<Variant::Paths>();
      if (i >= p->entries.size()) return false;
      // A path without a branch gets no label; otherwise the branch outcome is printed in front of
      // its value.
      if (p->entries[i].branch) label->opening = *p->entries[i].branch ? "true => " : "false => ";
      return take(p->entries[i].value);
    }
    case Variant::Adt: {
      const AdtObject* a = v.get<Variant::Adt>();
      if (i >= a->fields.size()) return false;
      return take(a->fields[i]);
    }
    case Variant::JointState: {
      const JointState* j = v.get<Variant::JointState>();
      // The names decide how many children there are, and components may be fewer. With names a
      // and b and one component x, the text is joint_state{a: x, b: <finite-law>}.
      if (i >= j->names.size()) return false;
      label->name = j->names[i];
      label->closing = ": ";
      if (i < j->components.size()) return take(j->components[i]);
      child->literal = "<finite-law>";
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Expected<builtins::BudgetBuffer, ErrorCode> display_value(const Slot& slot, uint64_t budget,
                                                          const Rc<Heap>& heap) {
  // The stack starts with room for one frame, so a budget that cannot cover it is refused before
  // anything is allocated.
  if (budget < kFrameBytes) return unexpected(ErrorCode::Oom);
  if (slot.is_empty()) return unexpected(ErrorCode::Type);
  // The zero limit is only a placeholder: the loop sets the real one before the first write.
  BoundedText w = bounded_text(heap, 0);
  std::vector<ShowFrame> stack;
  uint64_t capacity = 1;
  stack.reserve(capacity);
  bool deep = false;
  std::unordered_set<const void*> open_ids;
  {
    ShowFrame root;
    root.slot = clone_slot(slot);
    stack.push_back(std::move(root));
  }
  for (;;) {
    // Frames are charged by reserved capacity, not by use, and the division avoids an overflowing
    // product. With a budget of 1024 and room for 4 frames, 512 bytes remain for text.
    const uint64_t frames_bytes = capacity > budget / kFrameBytes ? budget : capacity * kFrameBytes;
    w.limit = budget - frames_bytes;
    // Must come before the empty-stack test. The last write may fail just as the final frame is
    // popped, and the reverse order would return cut-off text as a success.
    if (w.failed) return unexpected(ErrorCode::Oom);
    if (stack.empty()) break;
    ShowFrame& f = stack.back();
    // Literal frames have an empty slot, so they must be handled before the value is looked at.
    if (!f.literal.empty()) {
      bounded_write(w, f.literal);
      stack.pop_back();
      continue;
    }
    const Value& v = f.slot.value;
    if (!variant_traits(v.variant()).shown_by_element) {
      write_scalar(v, w);
      stack.pop_back();
      continue;
    }
    if (!f.open) {
      f.identity = v.identity();
      bool cycle = false;
      if (deep) {
        cycle = open_ids.count(f.identity) != 0;
      } else {
        // The stack holds just the chain of ancestors below the top frame, so a container that
        // merely appears twice side by side is printed twice, not reported as a cycle.
        for (size_t i = 0; i + 1 < stack.size(); ++i) {
          if (stack[i].open && stack[i].identity == f.identity) {
            cycle = true;
            break;
          }
        }
      }
      if (cycle) {
        bounded_write(w, "<cycle>");
        stack.pop_back();
        continue;
      }
      f.open = true;
      // Once the set is in use it must follow each opening and closing, or later cycle tests would
      // give wrong answers.
      if (deep) open_ids.insert(f.identity);
      write_opening(v, w);
      continue;
    }
    ShowFrame child;
    Label label;
    if (!next_child(f, &child, &label)) {
      bounded_write(w, v.is(Variant::Array) ? "]" : "}");
      // Has to happen before the pop, which destroys the frame that f refers to.
      if (deep) open_ids.erase(f.identity);
      stack.pop_back();
      continue;
    }
    if (f.position > 0) bounded_write(w, ", ");
    // Updated before the stack may be reallocated below, because f and v refer into it and must
    // not be used afterwards.
    f.position += 1;
    write_label(label, w);
    if (stack.size() == capacity) {
      // The doubled stack must fit beside the storage the text already holds, counted by capacity.
      // With a budget of 1024, going from 4 frames to 8 needs 2 * 128 * 4 = 1024 bytes, so any
      // stored text makes a fifth frame fail with Oom.
      if (budget < w.text.capacity || budget - w.text.capacity < 2 * kFrameBytes * capacity) {
        return unexpected(ErrorCode::Oom);
      }
      capacity *= 2;
      stack.reserve(capacity);
      // This is tested only when the stack is full. As capacity doubles from 1, the switch comes
      // when 32 frames are held and room is made for 64.
      if (!deep && stack.size() >= kDeepStack) {
        // Past a few levels, look enclosing containers up in a set instead of walking the
        // stack, so a deep value costs linear time. Open identities are distinct (a repeated
        // one is a cycle and never opened), so the set mirrors the open frames exactly.
        deep = true;
        for (const ShowFrame& o : stack) {
          if (o.open) open_ids.insert(o.identity);
        }
      }
    }
    // Room was reserved above, so this push does not reallocate.
    stack.push_back(std::move(child));
  }
  return std::move(w.text);
}

Expected<std::string, ErrorCode> display_value(const Slot& slot, uint64_t budget) {
  // The budget already bounds the text; the heap's limit only has to admit it.
  auto text = display_value(slot, budget, new_heap(budget));
  if (!text) return unexpected(text.error());
  // The result is copied into an ordinary string, whose storage is not counted against the budget.
  return std::string(text->view());
}

}  // namespace tuvo::vm
