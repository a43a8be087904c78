// The Thompson simulation and the regex host calls.
#include <algorithm>
#include <cstring>

#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/regex.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// Bytes of the scratch a matcher keeps per instruction: two lists of 16-byte entries, a mark
// and two words of work stack.
constexpr uint64_t kMatcherBytesPerInstruction = 16 + 16 + 4 + 8;
constexpr uint64_t kProgramBaseBytes = 64;
// The matcher builds its pair table (some 64K steps) only once its plain skips have passed
// kRegexPairBuildAfterSkipped bytes, and only for a text with at least this many bytes left:
// a search that finds its match after a few bytes costs what those bytes cost, however long
// the rest of the text.
constexpr uint64_t kPairScanMinimum = 256;

uint64_t program_bytes(const RegexProgram& p) {
  return kProgramBaseBytes + p.instructions.size() * sizeof(RegexInst) +
         p.classes.size() * sizeof(ByteClass);
}

}  // namespace

RegexMatcher::RegexMatcher(const RegexProgram& program) : program_(&program) {
  const size_t n = program.instructions.size();
  current_.reserve(n);
  next_.reserve(n);
  mark_.assign(n, 0);
  work_.reserve(2 * n + 2);
  if (n == 0) return;
  next_step();
  // The states that begin a match away from the text's edges, where both assertions fail.
  add_closure(current_, 0, 1, 1, 2);
  for (const Thread& t : current_) {
    const RegexInst& in = program.instructions[t.pc];
    switch (in.op) {
      case RegexOp::Byte: first_bytes_.add(static_cast<uint8_t>(in.arg)); break;
      case RegexOp::Any:
        for (uint32_t b = 0; b < 256; ++b) {
          if (b != '\n') first_bytes_.add(static_cast<uint8_t>(b));
        }
        break;
      case RegexOp::Class:
        for (uint32_t b = 0; b < 256; ++b) {
          if (program.classes[in.arg].accepts(static_cast<uint8_t>(b))) {
            first_bytes_.add(static_cast<uint8_t>(b));
          }
        }
        break;
      case RegexOp::Match: middle_start_matches_ = true; break;
      default: break;
    }
  }
  current_.clear();
  int count = 0;
  for (uint32_t b = 0; b < 256; ++b) {
    first_table_[b] = first_bytes_.accepts(static_cast<uint8_t>(b)) ? 1 : 0;
    if (first_table_[b]) {
      ++count;
      single_first_byte_ = static_cast<int>(b);
    }
  }
  first_count_ = count;
  if (count != 1) single_first_byte_ = -1;
}

// For every byte that can begin a match: the bytes that can follow it in one, or all bytes
// when the one byte already matches. Runs while no state is alive, so the lists are free.
// The positions it stands for are away from both edges, where both assertions fail.
void RegexMatcher::build_pairs() {
  pairs_tried_ = true;
  constexpr uint64_t kWords = 65536 / 64;
  if (first_count_ == 0 || first_count_ > 128) return;
  if (charge_.heap && heap_recharge(charge_, charge_.bytes + kWords * 8) != kOk) return;
  pairs_ = std::make_unique<uint64_t[]>(kWords);
  const RegexInst* code = program_->instructions.data();
  std::vector<Thread> starts;
  next_step();
  add_closure(starts, 0, 1, 1, 3);
  for (uint32_t b = 0; b < 256; ++b) {
    if (!first_table_[b]) continue;
    next_.clear();
    next_step();
    for (const Thread& t : starts) {
      if (consumes(code[t.pc], uint8_t(b))) add_closure(next_, t.pc + 1, 2, 1, 3);
    }
    ByteClass follow;
    bool alone = false;
    for (const Thread& t : next_) {
      const RegexInst& in = code[t.pc];
      if (in.op == RegexOp::Match) alone = true;
      for (uint32_t c = 0; c < 256 && !alone; ++c) {
        if (consumes(in, uint8_t(c))) follow.add(uint8_t(c));
      }
    }
    for (uint32_t c = 0; c < 256; ++c) {
      if (alone || follow.accepts(uint8_t(c))) {
        const uint32_t k = b << 8 | c;
        pairs_[k >> 6] |= uint64_t{1} << (k & 63);
      }
    }
  }
  next_.clear();
  next_step();
}

Expected<RegexMatcher, ErrorCode> RegexMatcher::open(const Rc<Heap>& heap,
                                                     const RegexProgram& program) {
  uint64_t bytes;
  if (!checked_mul(program.instructions.size(), kMatcherBytesPerInstruction, &bytes)) {
    return unexpected(ErrorCode::Oom);
  }
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  RegexMatcher m(program);
  m.charge_ = std::move(*charge);
  return m;
}

void RegexMatcher::next_step() noexcept {
  if (++step_ == 0) {
    std::fill(mark_.begin(), mark_.end(), 0);
    step_ = 1;
  }
}

bool RegexMatcher::consumes(const RegexInst& in, uint8_t byte) const noexcept {
  switch (in.op) {
    case RegexOp::Byte: return in.arg == byte;
    case RegexOp::Any: return byte != '\n';
    case RegexOp::Class: return program_->classes[in.arg].accepts(byte);
    default: return false;
  }
}

// Adds pc and every state reachable from it without consuming a byte (an explicit work
// stack, so long patterns never deepen the native stack). A state already added in this
// step keeps its earlier (smaller) start.
void RegexMatcher::add_closure(std::vector<Thread>& list, uint32_t pc, uint64_t pos,
                               uint64_t start, uint64_t length) {
  const RegexInst* code = program_->instructions.data();
  work_.push_back(pc);
  while (!work_.empty()) {
    uint32_t i = work_.back();
    work_.pop_back();
    for (;;) {
      if (mark_[i] == step_) break;
      mark_[i] = step_;
      const RegexInst& in = code[i];
      if (in.op == RegexOp::Split) {
        work_.push_back(in.y);
        i = in.x;
        continue;
      }
      if (in.op == RegexOp::Jmp) {
        i = in.x;
        continue;
      }
      if (in.op == RegexOp::AssertStart) {
        if (pos != 0) break;
        ++i;
        continue;
      }
      if (in.op == RegexOp::AssertEnd) {
        if (pos != length) break;
        ++i;
        continue;
      }
      list.push_back(Thread{i, start});
      break;
    }
  }
}

bool RegexMatcher::find(std::string_view text, uint64_t start, uint64_t* end) {
  if (program_->instructions.empty()) return false;
  const RegexInst* code = program_->instructions.data();
  const uint64_t length = text.size();
  current_.clear();
  next_step();
  add_closure(current_, 0, start, start, length);
  bool found = false;
  auto note_match = [&](uint64_t at) {
    for (const Thread& t : current_) {
      if (code[t.pc].op == RegexOp::Match) {
        found = true;
        *end = at;
        return;
      }
    }
  };
  note_match(start);
  for (uint64_t p = start; p < length && !current_.empty(); ++p) {
    next_.clear();
    next_step();
    const auto byte = static_cast<uint8_t>(text[p]);
    for (const Thread& t : current_) {
      if (consumes(code[t.pc], byte)) add_closure(next_, t.pc + 1, p + 1, start, length);
    }
    current_.swap(next_);
    note_match(p + 1);
  }
  return found;
}

bool RegexMatcher::search(std::string_view text, uint64_t from, uint64_t* start, uint64_t* end) {
  if (program_->instructions.empty()) return false;
  const RegexInst* code = program_->instructions.data();
  const uint64_t length = text.size();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  bool found = false;
  uint64_t best_start = 0, best_end = 0;
  current_.clear();
  next_step();
  uint64_t p = from;
  for (;;) {
    if (!found) {
      // Nothing alive: skip the positions where no match can begin.
      if (current_.empty() && !middle_start_matches_ && p > 0 && p < length) {
        // Long skips are worth the pair table.
        if (!pairs_tried_ && skipped_ >= kRegexPairBuildAfterSkipped && length - p >= kPairScanMinimum) {
          build_pairs();
        }
        next_step();  // the marks of the skipped position must not carry over
        const uint64_t skip_from = p;
        if (pairs_) {
          const uint64_t last = length - 1;
          if (single_first_byte_ >= 0) {
            while (p < last) {
              const void* hit = std::memchr(bytes + p, single_first_byte_, last - p);
              if (!hit) {
                p = last;
                break;
              }
              p = uint64_t(static_cast<const uint8_t*>(hit) - bytes);
              if (pair_can_begin(bytes[p], bytes[p + 1])) break;
              ++p;
            }
          } else {
            while (p < last && !pair_can_begin(bytes[p], bytes[p + 1])) ++p;
          }
          if (p == last && !first_table_[bytes[p]]) p = length;
        } else if (single_first_byte_ >= 0) {
          const void* hit = std::memchr(bytes + p, single_first_byte_, length - p);
          p = hit ? uint64_t(static_cast<const uint8_t*>(hit) - bytes) : length;
        } else {
          while (p < length && !first_table_[bytes[p]]) ++p;
        }
        skipped_ += p - skip_from;
      }
      // A new thread for a match beginning here; it has the largest start so far, so the
      // list stays ordered by start.
      add_closure(current_, 0, p, p, length);
    }
    // The first MATCH state holds the smallest start of this step.
    for (const Thread& t : current_) {
      if (code[t.pc].op != RegexOp::Match) continue;
      // Threads that began after the best start are gone, so this start is no larger:
      // an earlier start, or the same start with a longer match.
      found = true;
      best_start = t.start;
      best_end = p;
      break;
    }
    if (found) {
      // Only threads that began no later than the best match can still improve it.
      auto cut = std::find_if(current_.begin(), current_.end(),
                              [&](const Thread& t) { return t.start > best_start; });
      current_.erase(cut, current_.end());
    }
    if (p >= length || (found && current_.empty())) break;
    next_.clear();
    next_step();
    const uint8_t byte = bytes[p];
    for (const Thread& t : current_) {
      if (consumes(code[t.pc], byte)) add_closure(next_, t.pc + 1, p + 1, t.start, length);
    }
    current_.swap(next_);
    ++p;
  }
  if (found) {
    *start = best_start;
    *end = best_end;
  }
  return found;
}

namespace {

const RegexProgram& program_of(const Slot& s) { return *s.value.get<Variant::Regex>(); }

// The pair true, {start, end, text}.
ErrorCode match_record(Vm& vm, std::string_view text, uint64_t start, uint64_t end, Slot& out) {
  auto matched = new_string_value_lossy(vm.heap, text.substr(start, end - start));
  if (!matched) return matched.error();
  auto map = new_map(vm.heap, 3);
  if (!map) return map.error();
  if (ErrorCode e = map_insert(*map, "start", Slot(Value::number(double(start))), false); e != kOk) {
    return e;
  }
  if (ErrorCode e = map_insert(*map, "end", Slot(Value::number(double(end))), false); e != kOk) {
    return e;
  }
  if (ErrorCode e = map_insert(*map, "text", Slot(Value::string(std::move(*matched))), false);
      e != kOk) {
    return e;
  }
  SlotResult pair = ok_value_pair(vm, true, map_slot_from_object(make_rc<SharedMap>(std::move(*map))));
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return kOk;
}

ErrorCode failure_pair(Vm& vm, std::string_view message, Slot& out) {
  Slot m;
  if (ErrorCode e = new_string_value(vm, message, m); e != kOk) return e;
  SlotResult pair = ok_value_pair(vm, false, std::move(m));
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return kOk;
}

ErrorCode regex_text_args(const Slot* args, uint64_t argc, uint64_t count) {
  if (argc != count) return ErrorCode::Type;
  if (!args[0].value.is(Variant::Regex)) return ErrorCode::Type;
  for (uint64_t i = 1; i < count; ++i) {
    if (!args[i].value.is_string()) return ErrorCode::Type;
  }
  return kOk;
}

}  // namespace

ErrorCode regex_compile(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view pattern;
  if (ErrorCode e = string_argument(args[0], &pattern); e != kOk) return e;
  uint64_t scratch;
  if (!checked_mul(pattern.size(), kRegexCompileBytesPerPatternByte, &scratch) ||
      !heap_has_room(*vm.heap, scratch)) {
    return ErrorCode::Oom;
  }
  RegexCompileResult compiled = regex_compile_pattern(pattern);
  if (!compiled.ok) return failure_pair(vm, compiled.message, out);
  auto charge = heap_charge(vm.heap, program_bytes(compiled.program));
  if (!charge) return charge.error();
  compiled.program.charge = std::move(*charge);
  Slot regex(Value::shared<Variant::Regex>(make_rc<RegexProgram>(std::move(compiled.program))));
  SlotResult pair = ok_value_pair(vm, true, std::move(regex));
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return kOk;
}

ErrorCode regex_match(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = regex_text_args(args, argc, 2); e != kOk) return e;
  const std::string_view text = args[1].value.string_view();
  auto matcher = RegexMatcher::open(vm.heap, program_of(args[0]));
  if (!matcher) return matcher.error();
  uint64_t end = 0;
  if (matcher->find(text, 0, &end) && end == text.size()) {
    return match_record(vm, text, 0, end, out);
  }
  return failure_pair(vm, "no match", out);
}

ErrorCode regex_search(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = regex_text_args(args, argc, 2); e != kOk) return e;
  const std::string_view text = args[1].value.string_view();
  auto matcher = RegexMatcher::open(vm.heap, program_of(args[0]));
  if (!matcher) return matcher.error();
  uint64_t start = 0, end = 0;
  if (matcher->search(text, 0, &start, &end)) return match_record(vm, text, start, end, out);
  return failure_pair(vm, "no match", out);
}

ErrorCode regex_replace(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = regex_text_args(args, argc, 3); e != kOk) return e;
  const std::string_view text = args[1].value.string_view();
  const std::string_view replacement = args[2].value.string_view();
  auto matcher = RegexMatcher::open(vm.heap, program_of(args[0]));
  if (!matcher) return matcher.error();
  auto opened = budget_buffer_with_capacity(vm.heap, 0);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  uint64_t copied = 0;
  for (;;) {
    uint64_t s = 0, e = 0;
    if (!matcher->search(text, copied, &s, &e)) {
      if (ErrorCode rc = budget_buffer_append(buf, text.substr(copied)); rc != kOk) return rc;
      break;
    }
    if (ErrorCode rc = budget_buffer_append(buf, text.substr(copied, s - copied)); rc != kOk) {
      return rc;
    }
    if (ErrorCode rc = budget_buffer_append(buf, replacement); rc != kOk) return rc;
    copied = e;
    if (e == s) {
      if (s == text.size()) break;
      if (ErrorCode rc = budget_buffer_push_byte(buf, static_cast<uint8_t>(text[s])); rc != kOk) {
        return rc;
      }
      copied = s + 1;
    }
  }
  auto result = new_string_value_lossy(vm.heap, buf.view());
  budget_buffer_release(buf);
  if (!result) return result.error();
  out = Slot(Value::string(std::move(*result)));
  return kOk;
}

}  // namespace tuvo::vm::builtins
