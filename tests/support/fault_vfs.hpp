#pragma once
// A SQLite VFS over the default one that fails chosen reads, writes or syncs,
// installed as the default while it lives: a failing disk under the store
// without a real one. Reads count on database files only (their number
// follows the pages read); writes and syncs count on every file (the
// rollback journal included).
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {

class FaultVfs {
 public:
  enum class Op { Read, Write, Sync };
  struct Plan {
    Op op = Op::Read;
    int nth = 1;              // the first call of `op` that fails, from 1
    bool persistent = false;  // every later call fails too
    int code = SQLITE_IOERR_READ;
    bool block = false;  // the chosen calls never return instead (a disk that stopped answering)
  };

  explicit FaultVfs(Plan plan) : plan_(plan) {
    base_ = sqlite3_vfs_find(nullptr);
    if (base_ == nullptr || current_ != nullptr) throw std::logic_error("no default VFS, or one fault VFS already");
    vfs_ = *base_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.zName = "pelorine-fault";
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open;
    methods_.iVersion = 1;  // no shared memory or memory map: the store keeps a rollback journal
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
      if (self(f)->database_ && current_->hit(Op::Read)) return current_->plan_.code;
      return real(f)->pMethods->xRead(real(f), buf, n, off);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
      if (current_->hit(Op::Write)) return current_->plan_.code;
      return real(f)->pMethods->xWrite(real(f), buf, n, off);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (current_->hit(Op::Sync)) return current_->plan_.code;
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    methods_.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    current_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultVfs() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // How many calls failed.
  int failed() const { return failed_; }
  // A new plan, its calls counted from here (a disk that fills up later).
  void replan(Plan plan) {
    plan_ = plan;
    seen_ = 0;
  }

 private:
  struct File {
    sqlite3_file base;
    bool database_;
  };
  static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(self(f) + 1); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* me = static_cast<FaultVfs*>(vfs->pAppData);
    std::memset(f, 0, sizeof(File));
    int rc = me->base_->xOpen(me->base_, name, real(f), flags, out_flags);
    if (real(f)->pMethods == nullptr) return rc;  // nothing to close
    self(f)->database_ = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->pMethods = &me->methods_;
    return rc;
  }

  bool hit(Op op) {
    if (op != plan_.op) return false;
    ++seen_;
    const bool fail = seen_ == plan_.nth || (plan_.persistent && seen_ > plan_.nth);
    if (fail) ++failed_;
    // Only for a process that ends without this call (a forked child).
    while (fail && plan_.block) ::pause();
    return fail;
  }

  static inline FaultVfs* current_ = nullptr;
  Plan plan_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  int seen_ = 0;
  int failed_ = 0;
};

}  // namespace testing_support
