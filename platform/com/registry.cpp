#include "platform/com/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace com {
namespace {

constexpr std::string_view kHeaderName = "parvolin-registry";
constexpr int kFormatVersion = 1;
constexpr char kSeparator = '\\';

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (com::AsciiLower(text[i]) != com::AsciiLower(prefix[i])) return false;
  return true;
}

// Why a key path is malformed, or empty when it is well-formed.
std::string KeyPathProblem(std::string_view key) {
  if (key.empty()) return "empty key name";
  if (key.front() == kSeparator || key.back() == kSeparator ||
      key.find("\\\\") != std::string_view::npos)
    return "key '" + std::string(key) + "' has an empty component";
  return {};
}

void CheckKeyPath(std::string_view key) {
  std::string problem = KeyPathProblem(key);
  if (!problem.empty()) Throw(E_INVALIDARG, DescriptionText("invalid registry key: " + problem));
}

bool IsUtf8(std::string_view text) {
  try {
    Utf8ToUtf16(text);
    return true;
  } catch (const ComError&) {
    return false;
  }
}

// The file must stay parseable by every reader: text that is not UTF-8 would make the whole
// registry unreadable for everyone once written, so it is refused here, at the one writer.
void CheckText(std::string_view text, std::string_view what) {
  if (!IsUtf8(text))
    Throw(E_INVALIDARG, DescriptionText("registry " + std::string(what) + " '" + std::string(text) +
                                        "' is not valid UTF-8"));
}

// --- Escaping -----------------------------------------------------------------------------

enum class Field { Key, Name, Data };

bool NeedsEscape(std::string_view text, std::size_t i, Field field) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == '%' || c < 0x20 || c == 0x7f) return true;
  if (field == Field::Key) return false;
  if (c == ' ' && (i == 0 || i + 1 == text.size())) return true;  // survives trimming
  if (field == Field::Name) return c == '=' || (c == '@' && i == 0);
  return false;
}

std::string Escape(std::string_view text, Field field) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!NeedsEscape(text, i, field)) {
      out.push_back(text[i]);
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// --- Parsing ------------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  return com::Trim(s, " \t");
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view source) : rest_(text), source_(source) {}

  RegistryTree Run() {
    std::string_view line;
    if (!NextLine(&line)) {
      line_number_ = 1;
      Fail("empty file: the header '" + Header() + "' is missing");
    }
    ReadHeader(line);
    while (NextLine(&line)) {
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '[') {
        ReadKey(line);
      } else if (line.front() == ' ' || line.front() == '\t') {
        if (!Trim(line).empty()) ReadValue(Trim(line));
      } else {
        Fail("expected '[key]', an indented value or a comment");
      }
    }
    return std::move(tree_);
  }

 private:
  static std::string Header() {
    return std::string(kHeaderName) + " " + std::to_string(kFormatVersion);
  }

  bool NextLine(std::string_view* line) {
    if (rest_.empty()) return false;
    std::size_t end = rest_.find('\n');
    *line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    ++line_number_;
    return true;
  }

  void ReadHeader(std::string_view line) {
    std::string prefix = std::string(kHeaderName) + " ";
    if (line.substr(0, prefix.size()) != prefix)
      Fail("not a registry file: the header '" + Header() + "' is missing");
    std::string_view version = line.substr(prefix.size());
    if (version != std::to_string(kFormatVersion))
      Fail("unsupported format version '" + std::string(version) + "' (this build reads " +
           std::to_string(kFormatVersion) + ")");
  }

  void ReadKey(std::string_view line) {
    if (line.size() < 2 || line.back() != ']') Fail("key line without closing ']'");
    std::string path = Unescape(line.substr(1, line.size() - 2));
    std::string problem = KeyPathProblem(path);
    if (!problem.empty()) Fail(problem);
    auto [it, added] = key_lines_.emplace(path, line_number_);
    if (!added)
      Fail("key '" + path + "' appears twice (first at line " + std::to_string(it->second) + ")");
    tree_.CreateKey(path);
    key_ = std::move(path);
  }

  void ReadValue(std::string_view line) {
    if (key_.empty()) Fail("value before the first key");
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) Fail("value line without '='");
    std::string_view raw_name = Trim(line.substr(0, eq));
    if (raw_name.empty()) Fail("value without a name (the default value is named '@')");
    std::string name = raw_name == "@" ? std::string() : Unescape(raw_name);
    std::string data = Unescape(Trim(line.substr(eq + 1)));
    if (tree_.Get(key_, name))
      Fail("value '" + (name.empty() ? std::string("@") : name) + "' of key '" + key_ +
           "' appears twice");
    tree_.Set(key_, name, data);
  }

  std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        out.push_back(text[i]);
        continue;
      }
      int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
      if (lo < 0) Fail("bad escape '" + std::string(text.substr(i, 3)) + "' (expected %XX)");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    if (!IsUtf8(out)) Fail("text is not valid UTF-8");
    return out;
  }

  [[noreturn]] void Fail(const std::string& what) const {
    Throw(REGDB_E_READREGDB,
          DescriptionText(std::string(source_) + ":" + std::to_string(line_number_) + ": " + what));
  }

  std::string_view rest_;
  std::string_view source_;
  int line_number_ = 0;
  RegistryTree tree_;
  std::string key_;  // the key that value lines belong to
  std::map<std::string, int, CaseInsensitiveLess> key_lines_;
};

// --- Files --------------------------------------------------------------------------------

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] void ThrowFileError(HRESULT hr, const std::string& path, const std::string& action,
                                 int error) {
  Throw(hr, DescriptionText(path + ": cannot " + action + ": " + ErrnoText(error)));
}

// What identifies one version of the file: a rename gives a new inode, an edit in place
// changes size or times.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may only show here.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

struct LoadedFile {
  FileStamp stamp;
  std::shared_ptr<const RegistryTree> tree;
  mode_t mode = 0644;  // also the mode a missing file is first written with
};

LoadedFile LoadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {FileStamp{}, std::make_shared<RegistryTree>()};
    ThrowFileError(REGDB_E_READREGDB, path, "open", errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowFileError(REGDB_E_READREGDB, path, "stat", errno);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError(REGDB_E_READREGDB, path, "read", errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto tree = std::make_shared<RegistryTree>(RegistryTree::Parse(text, path));
  return {FileStamp::Of(st), std::move(tree), static_cast<mode_t>(st.st_mode & 07777)};
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileStamp::Of(st);
  if (errno == ENOENT || errno == ENOTDIR) return {};
  ThrowFileError(REGDB_E_READREGDB, path, "stat", errno);
}

// The last contents seen of each registry file, with the stamp they were read under.
class Cache {
 public:
  std::shared_ptr<const RegistryTree> Lookup(const std::string& path, const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    return it != entries_.end() && it->second.stamp == stamp ? it->second.tree : nullptr;
  }
  void Store(const std::string& path, const LoadedFile& file) {
    std::lock_guard lock(mutex_);
    entries_[path] = file;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, LoadedFile> entries_;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: readers may run during exit
  return *cache;
}

void WriteAll(int fd, std::string_view text, const std::string& temp) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError(REGDB_E_WRITEREGDB, temp, "write", errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Makes the rename durable. Best effort: the new contents are already complete on disk, and a
// directory that cannot be synced loses at most this update on a crash, never tears the file.
void SyncDirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `text` to a new file beside `path` and renames it over `path`; returns the new
// file's stamp.
FileStamp ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) ThrowFileError(REGDB_E_WRITEREGDB, temp, "create", errno);
  struct Cleanup {
    const std::string& temp;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(temp.c_str());
    }
  } cleanup{temp};
  WriteAll(fd.get(), text, temp);
  if (::fchmod(fd.get(), mode) != 0) ThrowFileError(REGDB_E_WRITEREGDB, temp, "chmod", errno);
  if (::fsync(fd.get()) != 0) ThrowFileError(REGDB_E_WRITEREGDB, temp, "sync", errno);
  if (fd.Close() != 0) ThrowFileError(REGDB_E_WRITEREGDB, temp, "close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    ThrowFileError(REGDB_E_WRITEREGDB, path, "replace", errno);
  cleanup.armed = false;
  SyncDirectoryOf(path);
  // Stamped after the rename, which changes the file's times; the caller holds the lock, so
  // no other writer can have replaced it since.
  return StampOf(path);
}

// --- Generations --------------------------------------------------------------------------

// Writes through UpdateRegistry in this process, so that its own readers see them even where
// no generation is mapped.
std::atomic<std::uint64_t> g_local_writes{0};

constexpr off_t kGenerationSize = sizeof(std::uint64_t);

using Generation = std::atomic<std::uint64_t>;
static_assert(Generation::is_always_lock_free, "the generation is shared between processes");

// The first eight bytes of the open generation file `fd`, mapped shared; made that long first where
// the file is shorter and `writable`. Null when that cannot be done.
Generation* MapGeneration(int fd, bool writable, struct stat* st) {
  if (::fstat(fd, st) != 0) return nullptr;
  if (st->st_size < kGenerationSize && (!writable || ::ftruncate(fd, kGenerationSize) != 0))
    return nullptr;
  void* p = ::mmap(nullptr, kGenerationSize, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Generation*>(p);
}

// The file beside the registry whose first eight bytes hold its generation. It is not a lock
// file: the install writes it with the registry (so a package owns it and removes it), and it
// stays as long as the registry does.
std::string GenerationFile(const std::string& registry) {
  return registry + ".generation";
}

// Called by the writer holding the registry's lock, after the new file is in place. Best
// effort: where it fails, readers notice the write at their next recheck of the file.
void RaiseGeneration(const std::string& registry) {
  Fd fd(::open(GenerationFile(registry).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  struct stat st;
  if (fd.get() >= 0) {
    if (Generation* generation = MapGeneration(fd.get(), true, &st)) {
      generation->fetch_add(1, std::memory_order_release);
      ::munmap(generation, kGenerationSize);
    }
  }
  g_local_writes.fetch_add(1, std::memory_order_release);
}

// The generations mapped by readers, by registry path. A mapping stays for the life of the
// process, so that a pointer handed out never dangles; a lock file replaced (removed and made
// anew) is mapped again. Few registries are ever read by one process; past kMaxMapped
// mappings the readers of further ones go without.
class GenerationMaps {
 public:
  const Generation* Of(const std::string& path) {
    const auto now_time = std::chrono::steady_clock::now();
    {
      // A lock file that could not be mapped is tried again only after a while: until then
      // its readers go by the file's stat, as without a generation.
      std::lock_guard lock(mutex_);
      auto failed = failures_.find(path);
      if (failed != failures_.end() && now_time < failed->second) return nullptr;
    }
    const Generation* generation = Map(path);
    std::lock_guard lock(mutex_);
    if (generation)
      failures_.erase(path);
    else if (failures_.size() < kMaxMapped)
      failures_[path] = now_time + kRegistryRecheck;
    return generation;
  }

 private:
  const Generation* Map(const std::string& path) {
    const std::string lock_path = GenerationFile(path);
    struct stat now;
    const bool exists = ::stat(lock_path.c_str(), &now) == 0;
    std::lock_guard lock(mutex_);
    auto it = maps_.find(path);
    if (it != maps_.end() && exists && it->second.device == now.st_dev &&
        it->second.inode == now.st_ino)
      return it->second.generation;
    if (mappings_ >= kMaxMapped) return nullptr;
    bool writable = true;
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      writable = false;
      fd = Fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) return nullptr;
    }
    struct stat st;
    Generation* generation = MapGeneration(fd.get(), writable, &st);
    if (!generation) return nullptr;
    maps_[path] = {st.st_dev, st.st_ino, generation};
    ++mappings_;
    return generation;
  }

  static constexpr std::size_t kMaxMapped = 64;
  struct Mapped {
    dev_t device;
    ino_t inode;
    const Generation* generation;
  };
  std::mutex mutex_;
  std::map<std::string, Mapped> maps_;
  std::size_t mappings_ = 0;  // also those of lock files since replaced, still mapped
  std::map<std::string, std::chrono::steady_clock::time_point> failures_;  // retry after
};

GenerationMaps& Generations() {
  static auto* maps = new GenerationMaps;  // never destroyed: snapshots point into it
  return *maps;
}

}  // namespace

// --- RegistryTree -------------------------------------------------------------------------

const RegistryTree::Values* RegistryTree::Find(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

std::optional<std::string> RegistryTree::Get(std::string_view key, std::string_view name) const {
  const Values* values = Find(key);
  if (!values) return std::nullopt;
  auto it = values->find(name);
  if (it == values->end()) return std::nullopt;
  return it->second;
}

bool RegistryTree::Exists(std::string_view key) const {
  if (Find(key)) return true;
  std::string prefix = std::string(key) + kSeparator;
  auto it = keys_.lower_bound(prefix);
  return it != keys_.end() && StartsWithNoCase(it->first, prefix);
}

std::vector<std::string> RegistryTree::SubKeys(std::string_view key) const {
  std::string prefix = key.empty() ? std::string() : std::string(key) + kSeparator;
  std::set<std::string, CaseInsensitiveLess> names;
  for (auto it = keys_.lower_bound(prefix);
       it != keys_.end() && StartsWithNoCase(it->first, prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    names.emplace(rest.substr(0, rest.find(kSeparator)));
  }
  return {names.begin(), names.end()};
}

void RegistryTree::CreateKey(std::string_view key) {
  CheckKeyPath(key);
  CheckText(key, "key");
  keys_.try_emplace(std::string(key));
}

void RegistryTree::Set(std::string_view key, std::string_view name, std::string_view data) {
  CheckKeyPath(key);
  CheckText(key, "key");
  CheckText(name, "value name");
  CheckText(data, "value data");
  Values& values = keys_.try_emplace(std::string(key)).first->second;
  auto it = values.find(name);
  if (it == values.end())
    values.emplace(std::string(name), std::string(data));
  else
    it->second = data;
}

bool RegistryTree::DeleteValue(std::string_view key, std::string_view name) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  auto value = it->second.find(name);
  if (value == it->second.end()) return false;
  it->second.erase(value);
  return true;
}

std::size_t RegistryTree::DeleteTree(std::string_view key) {
  std::size_t removed = 0;
  if (auto self = keys_.find(key); self != keys_.end()) {
    keys_.erase(self);
    ++removed;
  }
  std::string prefix = std::string(key) + kSeparator;
  auto it = keys_.lower_bound(prefix);
  while (it != keys_.end() && StartsWithNoCase(it->first, prefix)) {
    it = keys_.erase(it);
    ++removed;
  }
  return removed;
}

bool RegistryTree::DeleteKeyIfEmpty(std::string_view key) {
  auto it = keys_.find(key);
  if (it == keys_.end() || !it->second.empty()) return false;
  keys_.erase(it);
  return true;
}

std::string RegistryTree::Serialize() const {
  std::string out = std::string(kHeaderName) + " " + std::to_string(kFormatVersion) + "\n";
  for (const auto& [key, values] : keys_) {
    out += "[" + Escape(key, Field::Key) + "]\n";
    for (const auto& [name, data] : values) {
      out += "  " + (name.empty() ? std::string("@") : Escape(name, Field::Name)) + " =";
      if (!data.empty()) out += " " + Escape(data, Field::Data);
      out += "\n";
    }
  }
  return out;
}

RegistryTree RegistryTree::Parse(std::string_view text, std::string_view source) {
  return Parser(text, source).Run();
}

// --- Files --------------------------------------------------------------------------------

std::shared_ptr<const RegistryTree> ReadRegistry(const std::string& path) {
  if (auto cached = TheCache().Lookup(path, StampOf(path))) return cached;
  LoadedFile file = LoadFile(path);
  TheCache().Store(path, file);
  return file.tree;
}

void UpdateRegistry(const std::string& path, const std::function<void(RegistryTree&)>& change) {
  // The lock is taken on the registry's folder, not on a file of its own: a lock file would
  // stay behind in an installed tree, a file that no package owns and none removes.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) ThrowFileError(REGDB_E_WRITEREGDB, path, "open its folder", errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) ThrowFileError(REGDB_E_WRITEREGDB, path, "lock its folder", errno);
  }
  // Read afresh under the lock: the cache may be behind another process's write.
  LoadedFile current = LoadFile(path);
  auto tree = std::make_shared<RegistryTree>(*current.tree);
  change(*tree);
  FileStamp stamp = ReplaceFile(path, tree->Serialize(), current.mode);
  TheCache().Store(path, {stamp, std::move(tree), current.mode});
  RaiseGeneration(path);
}

RegistrySnapshot::RegistrySnapshot(std::string path)
    : path_(std::move(path)),
      shared_generation_(Generations().Of(path_)),
      shared_seen_(shared_generation_ ? shared_generation_->load(std::memory_order_acquire) : 0),
      local_seen_(g_local_writes.load(std::memory_order_acquire)),
      recheck_at_(std::chrono::steady_clock::now() + kRegistryRecheck) {
  // Read after the generations: a write between the two then only makes the snapshot stale.
  tree_ = ReadRegistry(path_);
}

bool RegistrySnapshot::MayBeStale() const {
  if (!shared_generation_) return true;
  return shared_generation_->load(std::memory_order_acquire) != shared_seen_ ||
         g_local_writes.load(std::memory_order_acquire) != local_seen_ ||
         std::chrono::steady_clock::now() >= recheck_at_;
}

bool IsKeyName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == kSeparator || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace com
