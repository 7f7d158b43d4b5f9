// The registry: what the real platform keeps in its system registry (ProgID -> CLSID, CLSID ->
// server module and threading model, type libraries, interfaces), kept here in one text file.
//
// Model: a tree of keys named by paths whose components are separated by '\'
// ("CLSID\{...}\InprocServer32"); each key holds named text values, the default value having
// the empty name. Key and value names compare case-insensitively (ASCII), as on the real
// platform, and keep the case they were first written with. A key exists when it is stored or
// when a stored key lies below it; parents are never stored for their own sake, so removing one
// server's keys never touches a parent another server still needs.
//
// File format, version 1 (UTF-8, one record per line):
//
//   parvolin-registry 1                       header: the format name and version
//   # comment                                 comments and blank lines are ignored
//   [CLSID\{...}\InprocServer32]              a key: its full path in brackets
//     @ = Parvolin.so                         its values: name = data; "@" names the default
//     ThreadingModel = Apartment
//
// (A file that registration names is relative to the registry file's folder when it lies
// there or below, absolute otherwise: com::RegistryEntryForFile in activation.h.)
//
// Text is escaped as %XX (hex byte): always '%' and control characters; in value names '='
// and a leading '@'; in names and data a leading or trailing blank, so that the blanks around
// " = " can be trimmed without losing any. Paths with inner spaces need no escaping.
//
// Concurrency: a write reads the file, changes it and writes a new file beside it that then
// replaces the old one by rename, all under an exclusive flock on the file's folder; so
// concurrent writers in any number of processes never lose an update, and readers never see a
// torn file. Writers of other registries in the same folder wait for each other too.
// Reads are cached per process and re-read when the file's identity, size or times change.
//
// Generation: every write also raises a number kept in the first eight bytes of
// `<file>.generation`,
// which readers map into memory (RegistrySnapshot), so that a reader learns of a write by any
// process with one memory read instead of a stat of the file.
//
// Errors: a damaged file throws ComError(REGDB_E_READREGDB, "<file>:<line>: <what>"); a missing
// file reads as empty; a failed write throws REGDB_E_WRITEREGDB naming the file and the cause.
//
// Thread safety: the free functions are thread-safe; a RegistryTree is a plain value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/error.h"

namespace com {

// One snapshot of the registry's keys and values (UTF-8 text).
class RegistryTree {
 public:
  using Values = std::map<std::string, std::string, CaseInsensitiveLess>;

  // The values of a stored key; null when the key is not stored (it may still exist as the
  // parent of stored keys).
  const Values* Find(std::string_view key) const;
  // The data of value `name` ("" is the default value) of `key`; nullopt when absent.
  std::optional<std::string> Get(std::string_view key, std::string_view name = {}) const;
  // Whether the key is stored or has stored keys below it.
  bool Exists(std::string_view key) const;
  // The names of the keys immediately below `key` (stored or implied), in order; an empty
  // `key` lists the top-level keys.
  std::vector<std::string> SubKeys(std::string_view key) const;

  // Stores the key (with no values if new). Throws E_INVALIDARG for a malformed path (empty,
  // or an empty component).
  void CreateKey(std::string_view key);
  // Stores the key and sets one value.
  void Set(std::string_view key, std::string_view name, std::string_view data);
  // Removes one value; false when it was not there.
  bool DeleteValue(std::string_view key, std::string_view name);
  // Removes the key and every key below it; returns how many stored keys went.
  std::size_t DeleteTree(std::string_view key);
  // Removes the stored key when it holds no values; true when removed. A key with stored keys
  // below it goes on existing, implied by them, like any parent.
  bool DeleteKeyIfEmpty(std::string_view key);

  bool empty() const { return keys_.empty(); }
  std::size_t KeyCount() const { return keys_.size(); }

  // The file text (format above).
  std::string Serialize() const;
  // Parses file text; `source` names the file in error descriptions.
  static RegistryTree Parse(std::string_view text, std::string_view source);

  friend bool operator==(const RegistryTree&, const RegistryTree&) = default;

 private:
  std::map<std::string, Values, CaseInsensitiveLess> keys_;
};

// The registry file at `path` as this process last saw it (re-read when the file changed);
// empty when the file does not exist.
std::shared_ptr<const RegistryTree> ReadRegistry(const std::string& path);

// One reading of the registry file at `path`, with a cheap test of whether it may be stale: a
// write through UpdateRegistry, in this or any other process, makes it stale at once (the
// generation in `<file>.generation`); a change made some other way (an edit by hand, a file copied
// over it) is caught by a stat of the file that the test asks for at most once per
// kRegistryRecheck. Where the generation file cannot be mapped (it does not exist yet and its
// directory is not writable), every test asks for that stat, as a plain ReadRegistry does.
//
// Thread safety: immutable once made; MayBeStale may be called from any thread.
inline constexpr auto kRegistryRecheck = std::chrono::seconds(1);

class RegistrySnapshot {
 public:
  // Reads the file now (ReadRegistry); throws what ReadRegistry throws.
  explicit RegistrySnapshot(std::string path);

  const std::string& path() const { return path_; }
  // The same object for as long as the file is unchanged, across snapshots.
  const std::shared_ptr<const RegistryTree>& tree() const { return tree_; }
  // False while the file certainly is the one read; true when it should be read again (a new
  // snapshot, whose tree() is the same object when the file did not change after all).
  bool MayBeStale() const;

 private:
  std::string path_;
  std::shared_ptr<const RegistryTree> tree_;
  const std::atomic<std::uint64_t>* shared_generation_;  // null: not mapped
  std::uint64_t shared_seen_;
  std::uint64_t local_seen_;  // this process's writes, also seen where nothing is mapped
  std::chrono::steady_clock::time_point recheck_at_;
};

// Read-modify-write of the registry file at `path` under its lock: `change` edits the current
// contents, which then replace the file atomically. When `change` throws, the file is left as
// it was and the exception passes on.
void UpdateRegistry(const std::string& path, const std::function<void(RegistryTree&)>& change);

// Whether `name` can name one key below another (a ProgID at the top, say): not empty, and
// without a separator or control characters that would make it reach elsewhere.
bool IsKeyName(std::string_view name);

}  // namespace com
