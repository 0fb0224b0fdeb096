// Records loaded at start from a fixture (--seed FILE), and the state
// written out in the same format (--export): one JSON object mapping each
// record's path, as zelk sends it (each segment percent-escaped), to the
// record.
//
//   {"/quota/v1/plans/basic": {"name": "basic"},
//    "/twins/v1/t1": {"desired": {"led": "on"}}}
//
// The path's last segment is the record's id, the segments before it its
// collection (routes.h: every path names one record). A path must be one
// where some operation reads or writes a record (RouteTable::KeepsRecordAt),
// and not one whose last segment is the word of a path another route reads
// (RouteTable::NamesAnotherRoute), and the record a JSON object that the
// gateway can give back, as a body must be (document.h: UTF-8, numbers kept
// as written, at most kMaxDocumentDepth deep). Its "id", when given, must be the path's last
// segment; its "actions", "created_at" and "updated_at", when given, are
// kept (a list and two texts), so that an export seeds the same state again;
// otherwise the record is made as if it were created at start.
//
// Loading is idempotent: a record that exists already is left as it is,
// whether or not it was changed since it was seeded. Loading the same seed
// into a data file again changes nothing, and a seed never overwrites what
// clients wrote. The whole seed is one transaction: a refused seed loads
// nothing. Refusals are one line that names the path, never a record's
// content. A gateway keeps its seed: a reset of its state (control.h) makes
// the seed's records again.
//
// The export lists every record by collection, and in creation order within
// each (the order its listing has), one record to a line: the same data
// file always gives the same text, and loading it into an empty gateway
// gives the same export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/error.h"
#include "gateway/routes.h"
#include "gateway/store.h"

namespace zelk::gateway {

// Largest seed file read.
inline constexpr size_t kMaxSeedBytes = 64u << 20;
// Longest record path a seed may name.
inline constexpr size_t kMaxSeedPath = 8u << 10;

struct SeedCount {
  size_t loaded = 0;  // records made
  size_t kept = 0;    // records that existed already and were left as they are
};

// One record of a seed, as the gateway keeps it.
struct SeedRecord {
  std::string path;  // as the seed names it
  std::string collection;
  std::string id;
  std::string doc;
};
using SeedRecords = std::vector<SeedRecord>;

// Reads and checks a seed's text, in its order. The error is one line
// (without the file's name, which the caller adds).
platform::Result<SeedRecords> ReadSeed(std::string_view text, const RouteTable& routes, int64_t now);

// Reads the seed file (at most kMaxSeedBytes); the error names the file.
platform::Result<SeedRecords> ReadSeedFile(const std::string& path, const RouteTable& routes, int64_t now);

// Makes the records that do not exist yet, in tx; throws StoreError.
SeedCount PlantSeed(const SeedRecords& records, Transaction& tx);

// PlantSeed in one transaction of the store; the error is one line.
platform::Result<SeedCount> StoreSeed(const SeedRecords& records, Store& store);

// ReadSeed, then StoreSeed.
platform::Result<SeedCount> LoadSeed(std::string_view text, const RouteTable& routes, Store& store, int64_t now);

// The store's records in the seed's format.
std::string ExportState(Store& store);

}  // namespace zelk::gateway
