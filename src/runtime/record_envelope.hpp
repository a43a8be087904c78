// The record envelope: the common outer members of the runtime records that report on a
// request (decisions, execution receipts, webhook records), and the one check every reader
// of such a record applies before it reads the kind's own members.
#pragma once

#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

// Checks the members of a map whose lock the caller holds against the envelope, for the
// expected kind. 36 for the first check that fails; other members are not looked at.
ErrorCode check_record_envelope(const vm::AccountedVec<vm::MapEntry>& members,
                                std::string_view expected_kind);

}  // namespace tuvo::runtime
