// The single-instance lock across processes: a holder excludes a second
// start; an exec'd image or a started child never keeps it.
#include "base/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.hpp"

namespace {

using base::InstanceLock;
using testing_support::TempDir;

// A forked process that runs `body(ready)`; `body` or a program it execs
// writes one byte to `ready` (its result), and the process then stays until
// it is killed.
class Child {
 public:
  template <class F>
  explicit Child(F body) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      body(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) == 1) result_ = c - '0';
    ::close(ready[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int result_ = -1;
};

void answer(int fd, int value) {
  const char c = static_cast<char>('0' + value);
  (void)!::write(fd, &c, 1);
}

// Execs a shell that answers 0 on `fd` and then sleeps for `secs`.
void exec_answering_sleeper(int fd, int secs) {
  const std::string script = "printf 0 >&" + std::to_string(fd) + "; exec sleep " + std::to_string(secs);
  ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
  answer(fd, 9);
}

Child taking(const std::filesystem::path& file) {
  return Child([&](int fd) { answer(fd, static_cast<int>(base::take_instance_lock(file))); });
}

TEST(InstanceLock, AHolderExcludesASecondStartUntilItEnds) {
  TempDir dir;
  const auto file = dir.path() / "data" / "PELORINE" / "pelorine.lock";
  {
    Child holder = taking(file);
    ASSERT_EQ(holder.result(), static_cast<int>(InstanceLock::Taken));
    EXPECT_EQ(taking(file).result(), static_cast<int>(InstanceLock::HeldElsewhere));
    EXPECT_EQ(taking(dir.path() / "other" / "lock").result(), static_cast<int>(InstanceLock::Taken))
        << "another data folder is independent";
  }
  EXPECT_EQ(taking(file).result(), static_cast<int>(InstanceLock::Taken)) << "released when the holder ends";

  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A restart replaces the holder's image; the program also starts children
// that outlive it (the browser, pkexec). Neither keeps the lock.
TEST(InstanceLock, ExecAndChildrenDoNotKeepIt) {
  TempDir dir;
  const auto file = dir.path() / "pelorine.lock";
  {
    Child restarted([&](int fd) {
      if (base::take_instance_lock(file) != InstanceLock::Taken) return answer(fd, 1);
      exec_answering_sleeper(fd, 30);
    });
    ASSERT_EQ(restarted.result(), 0);
    EXPECT_EQ(taking(file).result(), static_cast<int>(InstanceLock::Taken)) << "the new image does not hold it";
  }
  {
    Child parent([&](int fd) {
      if (base::take_instance_lock(file) != InstanceLock::Taken) return answer(fd, 1);
      if (::fork() == 0) exec_answering_sleeper(fd, 5);
    });
    ASSERT_EQ(parent.result(), 0);
    EXPECT_EQ(taking(file).result(), static_cast<int>(InstanceLock::HeldElsewhere)) << "the parent holds it";
  }
  EXPECT_EQ(taking(file).result(), static_cast<int>(InstanceLock::Taken)) << "its child lives on without it";
}

}  // namespace
