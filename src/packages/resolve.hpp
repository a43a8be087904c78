// Resolution: one exact identity becomes a verified, cached package, and so do its
// dependencies, depth first. The checksum list and the asset of every resolved package are
// downloaded on every run; a previous lock only pins versions and digests.
#pragma once

#include <map>
#include <set>
#include <string>

#include "packages/download.hpp"
#include "packages/failure.hpp"
#include "packages/lock.hpp"

namespace tuvo::packages {

// Package name owner/repo -> its record, in name order: the new lock's packages.
using ResolvedMap = std::map<std::string, Locked>;
// Names being resolved on the current path of the walk.
using OnPathSet = std::set<std::string>;

Status resolve_package(const std::string& project_dir, const std::string& identity, const Lock& previous,
                       ResolvedMap& resolved, OnPathSet& on_path, const ReleaseHost& release_host);

}  // namespace tuvo::packages
