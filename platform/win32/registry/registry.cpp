/*
 * Keeps a registry of keys and typed values in one SQLite database per root, and turns every
 * public call into one short transaction. A public call first checks names and paths, then runs
 * through Transact. Transact builds a Db, a fresh connection that opens or creates the file and
 * checks its schema version; a writer also checks integrity once per file per process. Transact
 * hands the Db to a lambda and commits or rolls back according to the lambda's status. Internal
 * failures are thrown as DbError or bad_alloc and turned back into a Status by Guard, so no Key
 * method or free helper lets an exception out. A Key holds only its root, its row id in the keys
 * table and a display path; each call looks the id up again and matches names through the FoldName
 * form stored beside the name as typed.
 */
#include "platform/win32/registry/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/com/utf.h"

namespace koa::registry {

namespace {

// The row id of the root key; the schema inserts it with parent 0, which no key has, and every
// path is resolved below it.
constexpr int64_t kRootId = 1;
// Must equal the user_version that kSchema sets; a file with any other nonzero version is answered
// Corrupt.
constexpr int kSchemaVersion = 1;
// How long an operation waits for other processes' transactions before it answers Busy.
constexpr auto kBusyTimeout = std::chrono::seconds(10);

// Retries a busy database every millisecond or two until the bound: SQLite's own timeout backs off
// to 100 ms between tries, and under steady writing from several processes a writer that backs off
// keeps missing the moments the lock is free.
int RetryWhileBusy(void* deadline, int tries) {
  // SQLite passes back the pointer given to sqlite3_busy_handler, here the Db's busy_until_. The
  // try count is 0 at the start of each wait, and that is when the deadline is set.
  auto& until = *static_cast<std::chrono::steady_clock::time_point*>(deadline);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) until = now + kBusyTimeout;
  // Returning 0 makes SQLite give up with SQLITE_BUSY, which StatusFromSqlite turns into Busy.
  if (now >= until) return 0;
  // A per-thread pseudo-random step, seeded from the process id, spreads each sleep over 1000 to
  // 1999 microseconds, so competing processes do not retry in step.
  static thread_local unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
  seed = seed * 1103515245u + 12345u;
  usleep(1000 + (seed >> 16) % 1000);
  return 1;
}

// Internal failures travel as this exception up to the public member that made the call.
struct DbError {
  Status status;
};

Status StatusFromSqlite(int rc) {
  // Masking with 0xff reduces an extended result code to its primary code, so extended busy codes
  // still map to Busy. Every code not listed, such as SQLITE_CANTOPEN or SQLITE_FULL, becomes
  // IoError.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Status::Busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
      return Status::Corrupt;
    case SQLITE_TOOBIG:
      return Status::TooLarge;
    default:
      return Status::IoError;
  }
}

[[noreturn]] void Fail(Status status) {
  throw DbError{status};
}
// ROW and DONE count as success so that step results can pass through it too.
void Check(int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(StatusFromSqlite(rc));
}

// Owns one prepared statement for its lifetime and throws DbError through Check or Fail on any
// failing call; it cannot be copied, so the statement is finalized once.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Stmt& Bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view may end before Step runs.
    Check(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Stmt& BindBlob(int i, std::span<const uint8_t> bytes) {
    // A zero-length blob still has to be a blob, not NULL.
    static const uint8_t kEmpty = 0;
    Check(sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                              SQLITE_TRANSIENT));
    return *this;
  }
  bool Step() {  // true: a row is ready
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Fail never returns, so no value is needed after it.
    Fail(StatusFromSqlite(rc));
  }
  // Needed before a statement is bound again for another run, as Resolve does for each path
  // component.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // A NULL column yields an empty string; the byte count keeps any embedded NUL bytes.
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::vector<uint8_t> Blob(int col) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob, which gives an empty vector.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// ---- environment -------------------------------------------------------------------------------

std::atomic<bool> g_readOnly[3];

// Indexes g_readOnly; the Root enumerators are 0, 1 and 2, one for each of its three slots.
int RootIndex(Root root) {
  return static_cast<int>(root);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool EnvSaysReadOnly(Root root) {
  // The environment is read on every call, so a change to the list takes effect at the next check.
  std::string list = Getenv("KOA_REGISTRY_READONLY");
  if (list.empty()) return false;
  // FoldName upper-cases the list so that 'hklm' matches too. Items are split on commas, spaces,
  // semicolons and colons, and empty items are skipped: 'hkcu; HKLM' gives 'HKCU', '' and 'HKLM'.
  std::string up = FoldName(list);
  size_t pos = 0;
  // The <= bound lets the item after the last separator be read; pos then passes the end and the
  // loop stops.
  while (pos <= up.size()) {
    size_t end = up.find_first_of(", ;:", pos);
    if (end == std::string::npos) end = up.size();
    std::string_view item(up.data() + pos, end - pos);
    if (!item.empty()) {
      switch (root) {
        case Root::CurrentUser:
          if (item == "HKCU" || item == "HKEY_CURRENT_USER") return true;
          break;
        case Root::LocalMachine:
          if (item == "HKLM" || item == "HKEY_LOCAL_MACHINE") return true;
          break;
        case Root::ClassesRoot:
          if (item == "HKCR" || item == "HKEY_CLASSES_ROOT") return true;
          break;
      }
    }
    pos = end + 1;
  }
  return false;
}

// The folder with every symbolic link on the way resolved; as given when it does not exist yet.
std::string RealFolder(const std::string& dir) {
  char resolved[PATH_MAX];
  // realpath fails when the folder is missing, and the path is then used unresolved.
  return ::realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
}

// Creates each ancestor of dir in turn with mode 0700: for '/home/u/x' it makes '/home',
// '/home/u', then '/home/u/x', ignoring EEXIST at each step.
bool MakeDirectories(const std::string& dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    part = dir.substr(0, next);
    pos = next;
    if (part.empty() || part == "/") continue;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST also comes from a plain file, so the final stat confirms that dir is a directory.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- names -------------------------------------------------------------------------------------

locale_t FoldLocale() {
  // Made once per process, since static initialisation is thread-safe. If C.UTF-8 is unavailable
  // the locale is null, and FoldName then folds only ASCII.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): 'é' is two bytes and one
// character, so the name limits are in characters, not bytes.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void CheckKeyComponent(std::string_view c) {
  // SplitPath never yields an empty component, so only NUL and length are checked here.
  if (c.find('\0') != std::string_view::npos || CharCount(c) > kMaxKeyNameChars) Fail(Status::InvalidName);
}

// Unlike a key component, an empty value name passes: it names the unnamed value.
void CheckValueName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || CharCount(name) > kMaxValueNameChars)
    Fail(Status::InvalidName);
}

// ---- database ----------------------------------------------------------------------------------

const char* FileName(Root root) {
  // Each root has its own file in the registry folder, so a lock held on one root never blocks
  // another.
  switch (root) {
    case Root::CurrentUser:
      return "HKEY_CURRENT_USER.db";
    case Root::LocalMachine:
      return "HKEY_LOCAL_MACHINE.db";
    case Root::ClassesRoot:
      return "HKEY_CLASSES_ROOT.db";
  }
  return "invalid.db";
}

// Both tables store the name as given and its FoldName form; the UNIQUE constraints on fold keep
// names unique without regard to case. AUTOINCREMENT keeps SQLite from giving a deleted key's id
// to a new key, which is how a Key handle notices deletion. The root row is inserted only when
// missing.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');"
    "PRAGMA user_version = 1;";

enum class Mode { Read, Write };

// One connection and one transaction: opened for a single operation and closed with it, so no
// connection ever crosses a fork.
class Db {
 public:
  Db(Root root, Mode mode) {
    Result<std::string> dir = Directory();
    if (!dir) Fail(dir.status);
    // Only writers create the folder; a reader of a missing folder falls through to the in-memory
    // registry.
    if (mode == Mode::Write && !MakeDirectories(dir.value)) Fail(Status::IoError);
    // Folders on the way may be symbolic links (a linked ~/.config is common); the database file
    // itself may not, which SQLite checks when it opens it.
    std::string file = RealFolder(dir.value) + "/" + FileName(root);
    if (mode == Mode::Write) {
      struct stat st;
      // Remembers a file this call is about to create, so that Made removes it if nothing is ever
      // committed into it.
      if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) made_.file = file;
      Open(file.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      // IMMEDIATE takes the write lock before the version is read, so no other writer can come
      // between the version check and this call's changes.
      Exec("BEGIN IMMEDIATE");
      int version = UserVersion();
      // Version 0 is a new or empty file: the schema is made inside this transaction and lands
      // with the first commit.
      if (version == 0) {
        Exec(kSchema);
      } else if (version != kSchemaVersion) {
        Fail(Status::Corrupt);
      } else if (!CheckedOnce(file)) {
        Fail(Status::Corrupt);  // never write into a damaged database
      }
    } else {
      struct stat st;
      // A reader never creates a folder or file.
      bool present = stat(file.c_str(), &st) == 0;
      if (present) {
        Open(file.c_str(), SQLITE_OPEN_READWRITE);
        Exec("BEGIN");
        int version = UserVersion();
        if (version != 0 && version != kSchemaVersion) Fail(Status::Corrupt);
        // A file at version 0 holds no schema, for example one a failed writer left, and is read
        // as if it were absent.
        present = version != 0;
        if (!present) Close();
      }
      if (!present) {
        // Nothing stored yet: an empty registry holding only the root key.
        Open(":memory:", SQLITE_OPEN_READWRITE);
        Exec(kSchema);
        Exec("BEGIN");
      }
    }
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Clearing open keeps Conn from rolling back, and clearing made_.file keeps the file that now
  // holds committed data.
  void Commit() {
    Exec("COMMIT");
    conn_.open = false;
    made_.file.clear();
  }
  sqlite3* get() const { return conn_.db; }

  // Throws KeyDeleted unless the key is alive.
  void CheckAlive(int64_t id) {
    // The root row is never deleted, so it needs no query; id 0 is a default-built Key.
    if (id == kRootId) return;
    if (id <= 0) Fail(Status::KeyDeleted);
    Stmt s(conn_.db, "SELECT 1 FROM keys WHERE id = ?");
    if (!s.Bind(1, id).Step()) Fail(Status::KeyDeleted);
  }

  bool HasSubKeys(int64_t id) {
    Stmt s(conn_.db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    return s.Bind(1, id).Step();
  }

  // Walks the components below `start`; creates missing keys when asked.
  Result<int64_t> Resolve(int64_t start, const std::vector<std::string_view>& parts, bool create,
                          bool* created) {
    // One statement, reset for each component, finds a child by parent id and folded name. For
    // parts {'Software','Koa'} it finds Software under the root, then Koa under Software; with
    // create set, the first missing key and every key after it are inserted with the names as
    // given.
    Stmt find(conn_.db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    int64_t id = start;
    for (std::string_view part : parts) {
      std::string fold = FoldName(part);
      find.Reset();
      if (find.Bind(1, id).Bind(2, fold).Step()) {
        id = find.Int(0);
        continue;
      }
      // Without create, the first missing component ends the walk with NotFound and nothing is
      // inserted.
      if (!create) return Status::NotFound;
      Stmt ins(conn_.db, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
      ins.Bind(1, id).Bind(2, part).Bind(3, fold).Step();
      // The new row's id becomes the parent for the next component.
      id = sqlite3_last_insert_rowid(conn_.db);
      // Left untouched when every key already existed, so the caller must set it false first, as
      // CreateSubKey does.
      if (created) *created = true;
    }
    return id;
  }

  Result<Value> ReadValue(int64_t key, std::string_view name) {
    Stmt s(conn_.db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
    // The name is matched by its folded form, so 'Path' finds a value stored as 'PATH'.
    if (!s.Bind(1, key).Bind(2, FoldName(name)).Step()) return Status::NotFound;
    Value v;
    v.type = static_cast<uint32_t>(s.Int(0));
    v.data = s.Blob(1);
    return v;
  }

  void WriteValue(int64_t key, std::string_view name, uint32_t type, std::span<const uint8_t> bytes) {
    // For a name already present under the key only type and data change: the stored name keeps
    // its first case, and the row keeps its id, which Values orders by.
    Stmt s(conn_.db,
           "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
           " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, key).Bind(2, name).Bind(3, FoldName(name)).Bind(4, int64_t{type}).BindBlob(5, bytes);
    s.Step();
  }

  std::vector<std::string> ChildNames(int64_t key) {
    // Sorting by the folded name gives case-insensitive order while the names come back as
    // created.
    Stmt s(conn_.db, "SELECT name FROM keys WHERE parent = ? ORDER BY fold");
    s.Bind(1, key);
    std::vector<std::string> names;
    while (s.Step()) names.push_back(s.Text(0));
    return names;
  }

  // Removes every key below `id` with their values; `withSelf` removes the key itself too.
  void DeleteBelow(int64_t id, bool withSelf) {
    // The recursive query collects id and every key below it by following the parent links.
    const char* subtree =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) ";
    std::string vals = std::string(subtree) + "DELETE FROM vals WHERE key IN sub";
    std::string keys = std::string(subtree) + "DELETE FROM keys WHERE id IN sub AND id <> ?2";
    // Values go first, for the whole subtree including id itself, so a key that stays is left with
    // no values.
    Stmt(conn_.db, vals.c_str()).Bind(1, id).Step();
    if (!withSelf) {
      // Binding ?2 to id keeps the key itself out of the delete.
      Stmt(conn_.db, keys.c_str()).Bind(1, id).Bind(2, id).Step();
    } else {
      // ?2 = 0 matches no key, because ids start at 1, so the key itself goes too.
      Stmt(conn_.db, keys.c_str()).Bind(1, id).Bind(2, int64_t{0}).Step();
    }
  }

 private:
  void Open(const char* file, int flags) {
    // NOMUTEX: a connection serves one thread for one operation. NOFOLLOW refuses a database file
    // that is a symbolic link.
    int rc = sqlite3_open_v2(file, &conn_.db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
      // sqlite3_open_v2 can leave a handle even when it fails; closing releases it.
      Close();
      Fail(rc == SQLITE_CANTOPEN ? Status::IoError : StatusFromSqlite(rc));
    }
    sqlite3_extended_result_codes(conn_.db, 0);
    // The busy handler gets this Db's own deadline, so each connection times its own waits.
    sqlite3_busy_handler(conn_.db, RetryWhileBusy, &busy_until_);
    conn_.open = false;
  }
  void Close() { conn_.Close(); }
  void Exec(const char* sql) {
    Check(sqlite3_exec(conn_.db, sql, nullptr, nullptr, nullptr));
    // Both 'BEGIN' and 'BEGIN IMMEDIATE' mark a transaction open, so that Conn rolls it back if
    // the Db ends uncommitted.
    if (std::strncmp(sql, "BEGIN", 5) == 0) conn_.open = true;
  }
  int UserVersion() {
    Stmt s(conn_.db, "PRAGMA user_version");
    // A statement that returns no row counts as version 0.
    return s.Step() ? static_cast<int>(s.Int(0)) : 0;
  }
  bool Intact() {
    Stmt s(conn_.db, "PRAGMA quick_check(1)");
    // quick_check(1) stops at the first problem and returns the single row 'ok' when it finds
    // none.
    return s.Step() && s.Text(0) == "ok";
  }
  // The whole database is checked the first time this process writes into it (a process that
  // starts after a crash checks what the crash left), and again when the file was replaced; SQLite's
  // journal keeps each transaction whole after that. True when the database is intact.
  //
  // A checked file is known by its device and inode number, and held open (a path descriptor, no
  // access) while it is known: an inode number is free for another file once its file is gone, and a
  // database removed and made anew must not pass for the one checked before.
  bool CheckedOnce(const std::string& file) {
    // Shared by every Db in the process and guarded by mu. Each descriptor stays open until its
    // entry is evicted, so the inode cannot pass to another file while it is remembered.
    static std::mutex mu;
    static std::map<std::pair<dev_t, ino_t>, int> checked;  // the descriptor that holds each
    constexpr size_t kMostHeld = 32;                        // a process writes into three
    const int fd = open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A file that cannot be held open is checked on every write instead of being remembered.
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      return Intact();
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    {
      std::lock_guard<std::mutex> lock(mu);
      if (checked.count(id)) {
        close(fd);
        return true;
      }
    }
    // The lock is not held during the check, so two threads may check one file at once; the later
    // emplace then fails and closes its descriptor.
    if (!Intact()) {
      close(fd);
      return false;
    }
    std::lock_guard<std::mutex> lock(mu);
    // At the limit, the entry with the smallest device and inode pair is dropped, since the map
    // orders its keys.
    if (checked.size() >= kMostHeld) {
      // Forgotten, it is checked again when next written.
      close(checked.begin()->second);
      checked.erase(checked.begin());
    }
    if (!checked.emplace(id, fd).second) close(fd);
    return true;
  }

  // Set by RetryWhileBusy when a wait begins.
  std::chrono::steady_clock::time_point busy_until_;
  // A database file this connection made and never committed into (the disk was full, the work
  // failed) is removed once the connection is closed: a failed write leaves no empty file behind.
  // Only while it is empty: another process may have written into it meanwhile.
  struct Made {
    std::string file;
    ~Made() {
      struct stat st;
      // lstat and S_ISREG leave a symbolic link or anything else at the path alone. Made is
      // declared before conn_, so it is destroyed after it: the connection is already closed when
      // the file is removed.
      if (!file.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(file.c_str());
    }
  } made_;
  // A member, so that a constructor that throws still closes the connection.
  struct Conn {
    sqlite3* db = nullptr;
    bool open = false;  // a transaction is open
    ~Conn() { Close(); }
    void Close() {
      // An uncommitted transaction is rolled back before closing, so a failed write leaves the
      // file as it was.
      if (db && open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (db) sqlite3_close_v2(db);
      db = nullptr;
      open = false;
    }
  } conn_;
};

// These overloads let Transact read the status of a plain Status and of any Result<T> in the same
// way.
Status StatusOf(Status s) {
  return s;
}
template <typename T>
Status StatusOf(const Result<T>& r) {
  return r.status;
}

// Runs fn() and gives a database error, or running out of memory, as its status: the one place in
// the store where exceptions become results (a transaction runs inside it too).
template <typename F>
auto Guard(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const DbError& e) {
    // The status converts to the return type through Result's implicit constructor.
    return e.status;
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as IoError.
    return Status::IoError;
  }
}

// Runs fn(Db&) as one transaction; an error status rolls it back.
template <typename F>
auto Transact(Root root, Mode mode, F&& fn) -> decltype(fn(std::declval<Db&>())) {
  return Guard([&]() -> decltype(fn(std::declval<Db&>())) {
    // The Db is built inside Guard, so a failure to open, lock or check the file also comes back
    // as a status.
    Db db(root, mode);
    auto result = fn(db);
    // A read transaction always ends with a commit, since it changed nothing. A write with any
    // other status is left to the Db destructor, which rolls it back. A COMMIT that fails, for
    // example with Busy, throws, and Guard returns that status instead of result.
    if (StatusOf(result) == Status::Ok || mode == Mode::Read) db.Commit();
    return result;
  });
}

// Joins with backslashes, and puts none before the first part when base is empty: base 'Software'
// with parts {'Koa','X'} gives 'Software\Koa\X'.
std::string JoinPath(const std::string& base, const std::vector<std::string_view>& parts) {
  std::string out = base;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

size_t Depth(const std::string& path) {
  return SplitPath(path).size();
}

std::vector<std::string_view> CheckedParts(const std::string& base, std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  for (std::string_view p : parts) CheckKeyComponent(p);
  // Depth counts the handle's own path, so the limit holds for the full path: a handle 510 deep
  // with a 3-part path gives 513 > kMaxKeyDepth, InvalidName.
  if (Depth(base) + parts.size() > kMaxKeyDepth) Fail(Status::InvalidName);
  return parts;
}

}  // namespace

// ---- free helpers ------------------------------------------------------------------------------

const char* StatusText(Status status) {
  switch (status) {
    case Status::Ok:
      return "success";
    case Status::NotFound:
      return "not found";
    case Status::TypeMismatch:
      return "the value has another type";
    case Status::AccessDenied:
      return "access denied";
    case Status::InvalidName:
      return "invalid key or value name";
    case Status::KeyDeleted:
      return "the key was deleted";
    case Status::TooLarge:
      return "value too large";
    case Status::Busy:
      return "the registry is busy";
    case Status::Corrupt:
      return "the registry database is corrupt (damaged, or of an unknown format)";
    case Status::IoError:
      return "the registry folder cannot be used";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

const char* RootName(Root root) {
  switch (root) {
    case Root::CurrentUser:
      return "HKEY_CURRENT_USER";
    case Root::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Root::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The <= bound reads the piece after the last backslash; pieces of zero length, from leading,
  // trailing or doubled separators, are skipped.
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string_view::npos) end = path.size();
    // The views point into path, so path must outlive the result.
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::string NormalisePath(std::string_view path) {
  // Any run of backslashes becomes one and none is left at either end, since SplitPath drops empty
  // components.
  return JoinPath(std::string(), SplitPath(path));
}

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = FoldLocale();
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t len = com::DecodeUtf8(name, i, &cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is, so names that differ stay apart
      out += name[i++];
      continue;
    }
    if (cp < 0x80) {
      // ASCII letters are upper-cased directly, without the locale.
      cp = (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    } else if (loc) {
      // Other code points go through the C.UTF-8 upper-case mapping; when the locale could not be
      // made they are kept as they are.
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    com::AppendUtf8(out, cp);
    i += len;
  }
  return out;
}

void SetReadOnly(Root root, bool readOnly) {
  // Process-wide and atomic, so any thread may change it; the environment list is not affected.
  g_readOnly[RootIndex(root)] = readOnly;
}

bool IsReadOnly(Root root) {
  // Either source is enough, so SetReadOnly(false) cannot lift a root named in the environment.
  return g_readOnly[RootIndex(root)] || EnvSaysReadOnly(root);
}

Status CheckWritable(Root root) {
  if (IsReadOnly(root)) return Status::AccessDenied;
  // An empty write transaction: it makes the folder, opens or creates the file, takes the write
  // lock, checks version and integrity and commits on success, so a new file gets its schema.
  return Transact(root, Mode::Write, [](Db&) { return Status::Ok; });
}

Result<std::string> Directory() {
  std::string dir = Getenv("KOA_REGISTRY_DIR");
  if (dir.empty()) {
    std::string xdg = Getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of the home folder.
    if (!xdg.empty() && xdg[0] == '/') {
      dir = xdg + "/koa/registry";
    } else {
      std::string home = Getenv("HOME");
      if (home.empty()) {
        // Without HOME, the home folder comes from the password entry of the real user id.
        if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir ? pw->pw_dir : "";
      }
      if (home.empty()) return Status::IoError;
      dir = home + "/.config/koa/registry";
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// ---- Key ---------------------------------------------------------------------------------------

Result<Key> Key::Open(Root root, std::string_view path) {
  // Starts from a handle on the root row with an empty path and resolves path below it.
  return Key(root, kRootId, "").OpenSubKey(path);
}

Result<Key> Key::Create(Root root, std::string_view path) {
  return Create(root, path, nullptr);
}

Result<Key> Key::Create(Root root, std::string_view path, bool* created) {
  return Key(root, kRootId, "").CreateSubKey(path, created);
}

Result<Key> Key::OpenSubKey(std::string_view path) const {
  return Guard([&]() -> Result<Key> {
    auto parts = CheckedParts(path_, path);
    // The root with an empty path is returned without opening the database, so this works even
    // when the folder cannot be used. Any other key with an empty path still checks liveness and
    // returns a copy of itself.
    if (parts.empty() && id_ == kRootId) return *this;  // a root always exists
    return Transact(root_, Mode::Read, [&](Db& db) -> Result<Key> {
      db.CheckAlive(id_);
      Result<int64_t> id = db.Resolve(id_, parts, false, nullptr);
      if (!id) return id.status;
      // The handle's path is built from the components in the case they were asked for, not as
      // stored.
      return Key(root_, id.value, JoinPath(path_, parts));
    });
  });
}

Result<Key> Key::CreateSubKey(std::string_view path, bool* created) const {
  // Cleared first because Resolve only ever sets it to true, so it stays false on any failure.
  if (created) *created = false;
  return Guard([&]() -> Result<Key> {
    auto parts = CheckedParts(path_, path);
    if (IsReadOnly(root_)) {
      // An existing key may still be opened; nothing new is made.
      Result<Key> existing = OpenSubKey(path);
      // Only NotFound turns into AccessDenied; an existing key or any other error passes through
      // unchanged.
      return existing.status == Status::NotFound ? Result<Key>(Status::AccessDenied) : existing;
    }
    return Transact(root_, Mode::Write, [&](Db& db) -> Result<Key> {
      db.CheckAlive(id_);
      Result<int64_t> id = db.Resolve(id_, parts, true, created);
      if (!id) return id.status;
      return Key(root_, id.value, JoinPath(path_, parts));
    });
  });
}

bool Key::SubKeyExists(std::string_view path) const {
  // Any failure gives false, not only a missing key.
  return OpenSubKey(path).ok();
}

Result<Value> Key::GetValue(std::string_view name) const {
  return Guard([&]() -> Result<Value> {
    CheckValueName(name);
    return Transact(root_, Mode::Read, [&](Db& db) -> Result<Value> {
      db.CheckAlive(id_);
      return db.ReadValue(id_, name);
    });
  });
}

bool Key::ValueExists(std::string_view name) const {
  // Any failure gives false, not only a missing value.
  return GetValue(name).ok();
}

namespace {

Result<std::string> AsString(Result<Value> v) {
  if (!v) return v.status;
  if (v.value.type != static_cast<uint32_t>(ValueType::String) &&
      v.value.type != static_cast<uint32_t>(ValueType::ExpandString))
    return Status::TypeMismatch;
  // The bytes are the stored UTF-8 text; cutting at the first NUL makes data a, b, NUL, c read as
  // 'ab'.
  std::string text(v.value.data.begin(), v.value.data.end());
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

Result<std::string> Key::GetString(std::string_view name) const {
  return AsString(GetValue(name));
}

Result<uint32_t> Key::GetDword(std::string_view name) const {
  Result<Value> v = GetValue(name);
  if (!v) return v.status;
  // A DWORD stored with any size other than 4 bytes is answered TypeMismatch.
  if (v.value.type != static_cast<uint32_t>(ValueType::Dword) || v.value.data.size() != 4)
    return Status::TypeMismatch;
  const auto& d = v.value.data;
  // Little-endian: bytes 78 56 34 12 (hex) give 0x12345678. The top byte is widened to uint32_t
  // first, so the shift by 24 cannot overflow int.
  return static_cast<uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t{d[3]} << 24));
}

Result<std::vector<uint8_t>> Key::GetBinary(std::string_view name) const {
  Result<Value> v = GetValue(name);
  if (!v) return v.status;
  if (v.value.type != static_cast<uint32_t>(ValueType::Binary)) return Status::TypeMismatch;
  // Moves the buffer out instead of copying it.
  return std::move(v.value.data);
}

Status Key::SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> bytes) const {
  return Guard([&]() -> Status {
    CheckValueName(name);
    // Size and read-only are checked before any database is opened, so a refused write never
    // touches the file.
    if (bytes.size() > kMaxValueBytes) return Status::TooLarge;
    if (IsReadOnly(root_)) return Status::AccessDenied;
    return Transact(root_, Mode::Write, [&](Db& db) -> Status {
      db.CheckAlive(id_);
      db.WriteValue(id_, name, type, bytes);
      return Status::Ok;
    });
  });
}

Status Key::SetString(std::string_view name, std::string_view text) const {
  // The text is stored without a terminator; GetString stops at the first NUL in it.
  return SetValue(name, static_cast<uint32_t>(ValueType::String),
                  {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Status Key::SetExpandString(std::string_view name, std::string_view text) const {
  return SetValue(name, static_cast<uint32_t>(ValueType::ExpandString),
                  {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Status Key::SetDword(std::string_view name, uint32_t value) const {
  // Stored little-endian, the order that GetDword reads.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetValue(name, static_cast<uint32_t>(ValueType::Dword), bytes);
}

Status Key::SetBinary(std::string_view name, std::span<const uint8_t> bytes) const {
  return SetValue(name, static_cast<uint32_t>(ValueType::Binary), bytes);
}

Status Key::DeleteValue(std::string_view name) const {
  return Guard([&]() -> Status {
    CheckValueName(name);
    if (IsReadOnly(root_)) return Status::AccessDenied;
    return Transact(root_, Mode::Write, [&](Db& db) -> Status {
      db.CheckAlive(id_);
      Stmt s(db.get(), "DELETE FROM vals WHERE key = ? AND fold = ?");
      s.Bind(1, id_).Bind(2, FoldName(name)).Step();
      // sqlite3_changes counts the rows this DELETE removed, so zero means no value had the name.
      return sqlite3_changes(db.get()) > 0 ? Status::Ok : Status::NotFound;
    });
  });
}

Status Key::DeleteSubKey(std::string_view path) const {
  return Guard([&]() -> Status {
    auto parts = CheckedParts(path_, path);
    if (IsReadOnly(root_)) return Status::AccessDenied;
    return Transact(root_, Mode::Write, [&](Db& db) -> Status {
      db.CheckAlive(id_);
      Result<int64_t> id = db.Resolve(id_, parts, false, nullptr);
      if (!id) return id.status;
      // An empty path resolves to this key itself, so the root and any key with children are
      // refused. Otherwise DeleteBelow removes the key and its values; there are no keys below it.
      if (id.value == kRootId || db.HasSubKeys(id.value)) return Status::AccessDenied;
      db.DeleteBelow(id.value, true);
      return Status::Ok;
    });
  });
}

Status Key::DeleteTree(std::string_view path) const {
  return Guard([&]() -> Status {
    auto parts = CheckedParts(path_, path);
    if (IsReadOnly(root_)) return Status::AccessDenied;
    return Transact(root_, Mode::Write, [&](Db& db) -> Status {
      db.CheckAlive(id_);
      Result<int64_t> id = db.Resolve(id_, parts, false, nullptr);
      if (!id) return id.status;
      // An empty path empties this key but keeps it; a non-empty path removes the target too. On
      // the root, an empty path empties the whole registry, but the root row stays.
      db.DeleteBelow(id.value, !parts.empty());
      return Status::Ok;
    });
  });
}

Result<std::vector<std::string>> Key::SubKeyNames() const {
  // No Guard is needed here, because Transact wraps the work in one.
  return Transact(root_, Mode::Read, [&](Db& db) -> Result<std::vector<std::string>> {
    db.CheckAlive(id_);
    return db.ChildNames(id_);
  });
}

Result<std::vector<ValueInfo>> Key::Values() const {
  return Transact(root_, Mode::Read, [&](Db& db) -> Result<std::vector<ValueInfo>> {
    db.CheckAlive(id_);
    // length(data) gives each size without reading the data out. ORDER BY id lists values in the
    // order they were first set, because an update keeps the row.
    Stmt s(db.get(), "SELECT name, type, length(data) FROM vals WHERE key = ? ORDER BY id");
    s.Bind(1, id_);
    std::vector<ValueInfo> values;
    while (s.Step()) {
      values.push_back({s.Text(0), static_cast<uint32_t>(s.Int(1)), static_cast<uint64_t>(s.Int(2))});
    }
    return values;
  });
}

// ---- one-call helpers --------------------------------------------------------------------------

// Each helper is a single transaction: no other process can come between finding the key and
// using it.
Status SetString(Root root, std::string_view path, std::string_view name, std::string_view text) {
  return Guard([&]() -> Status {
    // Checked before the transaction: a bad path or name throws InvalidName, which Guard returns.
    auto parts = CheckedParts(std::string(), path);
    CheckValueName(name);
    if (text.size() > kMaxValueBytes) return Status::TooLarge;
    if (IsReadOnly(root)) return Status::AccessDenied;
    return Transact(root, Mode::Write, [&](Db& db) -> Status {
      // Resolves from the root, which needs no liveness check, and creates every missing key in
      // the same transaction as the write.
      Result<int64_t> id = db.Resolve(kRootId, parts, true, nullptr);
      if (!id) return id.status;
      db.WriteValue(id.value, name, static_cast<uint32_t>(ValueType::String),
                    {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      return Status::Ok;
    });
  });
}

Status SetStrings(Root root, std::span<const StringValue> values) {
  return Guard([&]() -> Status {
    std::vector<std::vector<std::string_view>> parts;
    parts.reserve(values.size());
    for (const StringValue& v : values) {
      // Every entry is checked before the database is opened; the stored views point into the
      // StringValue paths, which outlive the call.
      parts.push_back(CheckedParts(std::string(), v.path));
      CheckValueName(v.name);
      if (v.text.size() > kMaxValueBytes) return Status::TooLarge;
    }
    if (IsReadOnly(root)) return Status::AccessDenied;
    return Transact(root, Mode::Write, [&](Db& db) -> Status {
      for (size_t i = 0; i < values.size(); ++i) {
        Result<int64_t> id = db.Resolve(kRootId, parts[i], true, nullptr);
        // Any failure returns a status other than Ok, so Transact leaves the transaction
        // uncommitted and none of the values are written.
        if (!id) return id.status;
        db.WriteValue(id.value, values[i].name, static_cast<uint32_t>(ValueType::String),
                      {reinterpret_cast<const uint8_t*>(values[i].text.data()), values[i].text.size()});
      }
      return Status::Ok;
    });
  });
}

Result<std::string> GetString(Root root, std::string_view path, std::string_view name) {
  return Guard([&]() -> Result<std::string> {
    auto parts = CheckedParts(std::string(), path);
    CheckValueName(name);
    // The transaction yields the raw Value, and the type check runs after it ends; a missing
    // folder or file reads as an empty registry and gives NotFound.
    return AsString(Transact(root, Mode::Read, [&](Db& db) -> Result<Value> {
      Result<int64_t> id = db.Resolve(kRootId, parts, false, nullptr);
      if (!id) return id.status;
      return db.ReadValue(id.value, name);
    }));
  });
}

bool KeyExists(Root root, std::string_view path) {
  // Any error gives false, not only a missing key.
  return Key::Open(root, path).ok();
}

Status DeleteKeyTree(Root root, std::string_view path) {
  // An empty path would make DeleteTree empty the whole root, so it is refused here.
  if (SplitPath(path).empty()) return Status::AccessDenied;
  Result<Key> rootKey = Key::Open(root, "");
  // With a non-empty path, DeleteTree removes the key itself along with everything below it.
  return rootKey ? rootKey.value.DeleteTree(path) : rootKey.status;
}

Result<std::vector<std::string>> SubKeyNames(Root root, std::string_view path) {
  return Guard([&]() -> Result<std::vector<std::string>> {
    auto parts = CheckedParts(std::string(), path);
    return Transact(root, Mode::Read, [&](Db& db) -> Result<std::vector<std::string>> {
      Result<int64_t> id = db.Resolve(kRootId, parts, false, nullptr);
      if (!id) return id.status;
      return db.ChildNames(id.value);
    });
  });
}

}  // namespace koa::registry
