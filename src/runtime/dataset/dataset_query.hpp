// Dataset queries: running a named plan function of the program over stored sources and
// turning what it returns into a checked snapshot text, ready to be stored with its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

struct RuntimeHost;

// A source map value used in place of the stored record of `source_id`.
struct ReplacementSource {
  std::string source_id;
  vm::Slot value;
};

struct QueryRun {
  std::vector<std::vector<std::string>> source_row_ids;  // one list per source, in order
  uint64_t source_revision = 0;
  std::string snapshot_text;
};

// The query body: the sources read at the current revision C, the plan run over them and the
// snapshot assembled for revision R (C, or C + 1 when C is not the largest; else 33).
Expected<QueryRun, ErrorCode> dataset_query(RuntimeHost& host, vm::Vm& vm,
                                            std::string_view query_id,
                                            const std::vector<std::string>& source_ids,
                                            std::string_view plan_name,
                                            std::string_view calculation_version,
                                            uint64_t source_revision,
                                            const std::optional<ReplacementSource>& replacement);

// The body at the current revision with no replacement: 1 without an open store or with
// uncommitted writes.
Expected<QueryRun, ErrorCode> run_dataset_query(RuntimeHost& host, vm::Vm& vm,
                                                std::string_view query_id,
                                                const std::vector<std::string>& source_ids,
                                                std::string_view plan_name,
                                                std::string_view calculation_version);

}  // namespace tuvo::runtime

namespace tuvo::runtime {

// Host call `dataset_query` (the dispatcher has checked the argument count): runs and stores
// a query in one commit, or confirms the record stored under its id.
ErrorCode dataset_query_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                             vm::Slot& result);

}  // namespace tuvo::runtime
