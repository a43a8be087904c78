// `tuvo package pack DIRECTORY -o ARCHIVE` and `tuvo package add owner/repo@X.Y.Z`. Each
// prints one line of compact JSON on standard output and returns 0, or prints "package: "
// and the failure text on standard error and returns 1.
#pragma once

#include <string>

namespace tuvo::cli {

int cmd_package_pack(const std::string& directory, const std::string& archive);
int cmd_package_add(const std::string& identity);

}  // namespace tuvo::cli
