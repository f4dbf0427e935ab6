#pragma once
// Helpers shared by the customer store's files (kvstore.cc, recovery.cc); nothing
// else includes it.

#include <rocksdb/db.h>

#include <string>

#include "core/error.h"

namespace portwarden::storage::kvstore_internal {

core::Error FromStatus(const rocksdb::Status& s);
// Creates `path` and its missing parents; the store's own directory gets mode 0700.
core::Error MakeDirs(const std::string& path);
// Writes CURRENT naming the newest MANIFEST file when CURRENT is missing or empty;
// whether it did.
bool RestoreCurrent(const std::string& path);
// Reads every record, values included: the status of the first that cannot be read.
rocksdb::Status ReadAll(rocksdb::DB& db);

}  // namespace portwarden::storage::kvstore_internal
