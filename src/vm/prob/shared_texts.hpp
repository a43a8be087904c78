// Texts shared across the records a machine makes again and again: the words of derivation
// nodes (operation, label, summary, reason, function name) and the keys of step records.
//
// Each distinct text is one heap string of the machine, made with `new_string` on first use
// (so it is charged to the machine's heap once) and handed out shared afterwards. Texts that
// vary per call (any text with a digit, and long ones) are not kept: they are made fresh,
// and the machine keeps at most a few hundred shared words.
#pragma once

#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct MapObject;

// The machine's string for `text`: the shared one when the text is kept, else a new heap
// string. 16 when the string cannot be made.
Expected<Rc<StringObject>, ErrorCode> shared_text(Vm& vm, std::string_view text);

// The name of the top frame's function ("<main>" without frames or for an unknown index) as
// a shared heap string of the machine. 16 when the string cannot be made.
Expected<Rc<StringObject>, ErrorCode> shared_function_name(Vm& vm);

// Appends an entry to a map that was just made and holds fewer than eight entries, none
// with this key (the records built with fixed keys): the write barrier and the push of
// `map_insert`, with the given key string. On failure the value is released.
[[nodiscard]] ErrorCode append_new_entry(MapObject& map, Rc<StringObject> key, Slot value);

}  // namespace tuvo::vm
