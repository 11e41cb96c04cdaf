#pragma once
// Release material for update tests: minisign keys and signatures made by the
// real minisign tool, and gzip-compressed tar archives written with libarchive
// (well-formed bundles and hostile ones).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string base64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a program (looked up in PATH) with its output discarded; gives its exit status.
inline int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A minisign key pair without a password.
class MinisignKey {
 public:
  MinisignKey() {
    if (run_program({"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
                     (dir_ / "key.sec").string()}) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
  }
  // The key as the updater's settings carry it: base64 of the public key file.
  std::string pubkey_setting() const { return base64(read_file(dir_ / "key.pub")); }
  std::string public_key_file() const { return read_file(dir_ / "key.pub"); }

  // base64 of the signature file for `data`; legacy: the "Ed" form.
  std::string sign(std::string_view data, bool legacy = false, const std::string& trusted = "") const {
    auto file = dir_ / ("data" + std::to_string(counter_++));
    write_file(file, data);
    std::vector<std::string> args = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string()};
    if (legacy) args.push_back("-l");
    if (!trusted.empty()) args.insert(args.end(), {"-t", trusted});
    if (run_program(args) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(file.string() + ".minisig"));
  }
  std::string sign(const Bytes& data, bool legacy = false) const {
    return sign(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), legacy);
  }

 private:
  TempDir dir_;
  mutable int counter_ = 0;
};

// Builds a .tar.gz in memory, entry by entry.
class TarGz {
 public:
  TarGz() {
    a_ = archive_write_new();
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    archive_write_open(a_, this, nullptr, &TarGz::on_write, nullptr);
  }
  ~TarGz() {
    if (a_ != nullptr) archive_write_free(a_);
  }
  TarGz(const TarGz&) = delete;
  TarGz& operator=(const TarGz&) = delete;

  TarGz& dir(const std::string& name, int mode = 0755) { return add(name, AE_IFDIR, mode, ""); }
  TarGz& file(const std::string& name, std::string_view content, int mode = 0644) {
    return add(name, AE_IFREG, mode, content);
  }
  TarGz& symlink(const std::string& name, const std::string& target) {
    return add(name, AE_IFLNK, 0777, "", [&](archive_entry* e) { archive_entry_set_symlink(e, target.c_str()); });
  }
  // With `content`, a pax hard link that carries data of its own.
  TarGz& hardlink(const std::string& name, const std::string& target, std::string_view content = "", int mode = 0644) {
    return add(name, AE_IFREG, mode, content, [&](archive_entry* e) { archive_entry_set_hardlink(e, target.c_str()); });
  }
  TarGz& device(const std::string& name) {
    return add(name, AE_IFCHR, 0644, "", [](archive_entry* e) { archive_entry_set_rdev(e, makedev(1, 3)); });
  }
  TarGz& fifo(const std::string& name) { return add(name, AE_IFIFO, 0644, ""); }

  Bytes finish() {
    archive_write_close(a_);
    archive_write_free(a_);
    a_ = nullptr;
    return std::move(out_);
  }

 private:
  template <class F = void (*)(archive_entry*)>
  TarGz& add(
      const std::string& name, unsigned type, int mode, std::string_view content, F extra = [](archive_entry*) {}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    extra(e);
    archive_write_header(a_, e);
    if (!content.empty()) archive_write_data(a_, content.data(), content.size());
    archive_entry_free(e);
    return *this;
  }
  static la_ssize_t on_write(struct archive*, void* self, const void* buf, size_t n) {
    auto* t = static_cast<TarGz*>(self);
    auto p = static_cast<const std::uint8_t*>(buf);
    t->out_.insert(t->out_.end(), p, p + n);
    return static_cast<la_ssize_t>(n);
  }
  struct archive* a_ = nullptr;
  Bytes out_;
};

// A .tar.gz written header by header, for what libarchive's writer will not
// produce: a hard link that carries data (it writes every hard link empty).
// Such a link is preceded by a pax header, since a reader keeps a hard
// link's data only in a pax interchange archive.
class PaxTar {
 public:
  PaxTar& dir(const std::string& name, int mode = 0755) { return entry(name, '5', mode, "", ""); }
  PaxTar& file(const std::string& name, std::string_view content, int mode = 0644) {
    return entry(name, '0', mode, content, "");
  }
  PaxTar& hardlink(const std::string& name, const std::string& target, std::string_view content, int mode) {
    entry("PaxHeader/" + std::to_string(out_.size()), 'x', 0644, record("path", name), "");
    return entry(name, '1', mode, content, target);
  }

  Bytes finish() {
    out_.resize(out_.size() + 1024, 0);  // the two empty blocks that end a tar stream
    Bytes gz;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    archive_write_open(a, &gz, nullptr, &PaxTar::on_write, nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    archive_write_data(a, out_.data(), out_.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return gz;
  }

 private:
  // "<length> key=value\n", the length counting itself.
  static std::string record(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    std::size_t n = body.size() + 1;
    while (std::to_string(n).size() + body.size() != n) ++n;
    return std::to_string(n) + body;
  }
  static void octal(char* field, std::size_t width, unsigned long value) {
    std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
  }
  PaxTar& entry(const std::string& name, char type, int mode, std::string_view content, const std::string& link) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    octal(h + 100, 8, static_cast<unsigned long>(mode));
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, content.size());
    octal(h + 136, 12, 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h + 148, 8, "%06o", sum);
    out_.insert(out_.end(), h, h + sizeof h);
    out_.insert(out_.end(), content.begin(), content.end());
    out_.resize((out_.size() + 511) / 512 * 512, 0);
    return *this;
  }
  static la_ssize_t on_write(struct archive*, void* gz, const void* buf, size_t n) {
    auto p = static_cast<const std::uint8_t*>(buf);
    static_cast<Bytes*>(gz)->insert(static_cast<Bytes*>(gz)->end(), p, p + n);
    return static_cast<la_ssize_t>(n);
  }
  Bytes out_;
};

// A well-formed release archive: PELORINE/bin/pelorine-desktop, PELORINE/version.
inline Bytes bundle_archive(const std::string& version, std::string_view program = "#!/bin/sh\necho new\n") {
  TarGz t;
  t.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/pelorine-desktop", program, 04755);
  t.file("PELORINE/version", version + "\n").dir("PELORINE/share").file("PELORINE/share/readme", "hello");
  return t.finish();
}

// A gzip header followed by a first deflate block that cannot be decoded
// (reserved block type).
inline Bytes corrupt_gzip() {
  Bytes b = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  b.insert(b.end(), 64, 0xff);
  return b;
}

// Every entry under `root`: kind, mode and content or link target.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  struct stat st {};
  ::lstat(root.c_str(), &st);
  out["."] = "mode " + std::to_string(st.st_mode & 07777);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      v += fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      v += read_file(it->path());
    }
    out[fs::relative(it->path(), root).string()] = v;
  }
  return out;
}

// Names in `dir` other than the expected ones (work directories left behind,
// files that escaped the bundle).
inline std::vector<std::string> strays(const std::filesystem::path& dir, const std::set<std::string>& expected) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

// A stand-in for pkexec that blocks the way the password dialog does: writes
// the staged archive's path to `dir`/staged, waits until `dir`/go exists,
// copies the archive to `dir`/archive and exits 0. `ignores_term` makes it
// stand for the root helper, which the user cannot signal. bash, unlike
// dash, keeps the signal mask it was started with, as pkexec does.
inline std::filesystem::path waiting_pkexec(const std::filesystem::path& dir, bool ignores_term) {
  std::filesystem::path script = dir / "pkexec";
  write_file(script, "#!/bin/bash\nrec=" + dir.string() + "\n" + (ignores_term ? "trap '' TERM\n" : "") +
                         "printf '%s\\n' \"$3\" > \"$rec/staged.part\"; mv \"$rec/staged.part\" \"$rec/staged\"\n"
                         "while [ ! -e \"$rec/go\" ]; do sleep 0.02; done\n"
                         "cp \"$3\" \"$rec/archive\"\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// A well-formed release whose gzip stream ends inside its trailer; libarchive
// fails to open it without setting an error text.
inline Bytes truncated_gzip() {
  Bytes b = bundle_archive("1.5.0");
  // The writer pads the stream with zeros to a whole block; the trailer's
  // own last bytes may be zeros too, so cutting two more lands inside it.
  while (!b.empty() && b.back() == 0) b.pop_back();
  b.resize(b.size() - 2);
  return b;
}

// The process umask for one scope. libarchive's disk writer reads it when
// it is made, so it is set before the install starts.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// A release that lists no folder, not even its top one, as `tar` makes it
// from a list of files: PELORINE/bin/pelorine-desktop, version, share/doc/readme.
inline Bytes files_only_archive(const std::string& version) {
  TarGz t;
  t.file("PELORINE/bin/pelorine-desktop", "#!/bin/sh\necho new\n", 0755).file("PELORINE/version", version + "\n");
  t.file("PELORINE/share/doc/readme", "hello");
  return t.finish();
}

// An installed bundle at `bundle` (version and program) for installs to replace.
inline void make_installed_bundle(const std::filesystem::path& bundle, const std::string& version = "1.4.0") {
  std::filesystem::create_directories(bundle / "bin");
  write_file(bundle / "bin/pelorine-desktop", "#!/bin/sh\necho old\n");
  ::chmod((bundle / "bin/pelorine-desktop").c_str(), 0755);
  write_file(bundle / "version", version + "\n");
  ::chmod(bundle.c_str(), 0755);
}

}  // namespace testing_support
