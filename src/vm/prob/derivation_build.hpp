// The constructors of provenance nodes, used by every producer of derived values.
//
// `new_derivation` fills a node (numbered from the machine's `last_derivation_id`, stamped
// with its lineage and observation revision, its words heap strings of the machine shared
// between its nodes, prob/shared_texts.hpp); `alloc_derivation` charges, allocates and
// registers it with the collector;
// `new_provenance_value` does both and tolerates failure (the producer then returns its value
// without a node); `attach_derivation` stores a new node as the first link of a register.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Kind, exactness and outcome codes of a node.
enum : uint32_t {
  kDerivationEvidence = 0,
  kDerivationAssumption = 1,
  kDerivationOperation = 2,
  kDerivationObservation = 3,
  kDerivationPath = 4,
  kDerivationSample = 5,
  kDerivationApproximation = 6,
  kDerivationResolution = 7,
};
enum : uint32_t { kExact = 0, kSampled = 1, kApproximate = 2 };
enum : uint32_t { kOutcomeSuccess = 0, kOutcomeUnresolved = 1, kOutcomeUnsupported = 2, kOutcomeError = 3 };

// A node that is not yet allocated. `inputs` are operands' first links; absent ones are
// skipped and present ones shared. Nodes with summary "autodiff" and operation "input" or
// "autodiff" take their four words from process-wide shared texts (only the function name is
// a heap string of the machine). 16 when a string is refused.
Expected<Derivation, ErrorCode> new_derivation(Vm& vm, uint32_t kind, std::string_view operation,
                                               std::span<const Rc<Derivation>> inputs,
                                               std::string_view label, uint32_t line,
                                               uint32_t exactness, std::string_view summary,
                                               uint32_t outcome, std::string_view reason);

// The five words of a node (operation, label, summary, reason and the running function's
// name) as `new_derivation` finds them, for a producer that makes many nodes alike. 16 when a
// string is refused.
struct DerivationWords {
  Rc<StringObject> operation;
  Rc<StringObject> label;
  Rc<StringObject> summary;
  Rc<StringObject> reason;
  Rc<StringObject> function;
};
Expected<DerivationWords, ErrorCode> derivation_words(Vm& vm, std::string_view operation,
                                                     std::string_view label,
                                                     std::string_view summary,
                                                     std::string_view reason);
// A node over words found before (numbered, stamped and filled as `new_derivation` does).
Derivation new_derivation(Vm& vm, uint32_t kind, const DerivationWords& words,
                          std::span<const Rc<Derivation>> inputs, uint32_t line,
                          uint32_t exactness, uint32_t outcome);

// Charges 8 × inputs + 360 bytes to the machine's heap, allocates the node and registers it
// with the collector (a refused charge gives 16, a refused registration its code). Tape
// nodes (the four shared words above) keep the charge themselves and are not registered.
Expected<Rc<Derivation>, ErrorCode> alloc_derivation(Vm& vm, Derivation node);

// Charges the node's bytes as `alloc_derivation` does but keeps the charge in the node and
// registers no collector cell: for nodes that die with the values holding them, which no
// cycle can reach (tape nodes; the step nodes of an inference run).
Expected<Rc<Derivation>, ErrorCode> alloc_leaf_derivation(Vm& vm, Derivation node);

// An exact, successful node, or none when anything is refused.
Rc<Derivation> new_provenance_value(Vm& vm, uint32_t kind, std::string_view operation,
                                    std::span<const Rc<Derivation>> inputs, std::string_view label,
                                    uint32_t line, std::string_view summary,
                                    std::string_view reason);

// A new node (empty label, outcome success, reason "none") as the first link of register
// `dest` of the top frame, releasing the old link. 16 when the node cannot be made (the
// register keeps its old link).
ErrorCode attach_derivation(Vm& vm, uint32_t dest, uint32_t kind, std::string_view operation,
                            std::span<const Rc<Derivation>> inputs, uint32_t line,
                            uint32_t exactness, std::string_view summary);

// The derivation of a two-input result (MIX, TRACE_DISTANCE) as the first link of register
// `dest`: kind, exactness and outcome from the weaker of the two inputs' warrants (an absent
// input counts as exact). 16 when the node cannot be made (the register keeps its old link).
ErrorCode derive_binary_result(Vm& vm, uint32_t dest, std::string_view operation,
                               const Rc<Derivation>& left, const Rc<Derivation>& right,
                               uint32_t line, std::string_view summary);

// The warrant level of a node: 0 unknown, 1 sampled, 2 modeled, 3 exact, 4 observed.
uint32_t derivation_level(const Derivation& d);

}  // namespace tuvo::vm
