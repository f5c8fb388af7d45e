/*
 * Provides a scratch directory for each test, plus process helpers. TempDir makes a unique folder
 * under TMPDIR (or /tmp) and removes the whole tree when destroyed; if removing by path fails, it
 * falls back to a removal through descriptors, which also reaches trees deeper than the path
 * limit. run_command spawns a program without a shell and captures both output streams through
 * pipes that poll drains together. The /proc helpers read each process's command line with raw
 * reads, so a process that exits partway through gives an empty or partial text.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varnoset::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place, so
  // afterwards pattern holds the path it made.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/varnoset-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // canonical resolves any links in the base, so path_ names the real folder.
  path_ = std::filesystem::canonical(pattern);
}

namespace {

// Removes `name` below the open folder `parent` through descriptors, so that trees deeper than a
// path may name (see make_folders_beyond_path_max) go too.
void remove_tree_at(int parent, const char* name) {
  // Without flags, unlinkat removes a file or a link but fails on a directory; that case falls
  // through to the recursive walk below.
  if (::unlinkat(parent, name, 0) == 0) {
    return;
  }
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // All names are gathered before anything is removed, so the folder is not changed while readdir
  // is still walking it.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") {
      names.emplace_back(n);
    }
  }
  for (const auto& n : names) {
    // Each child is reached through this folder's descriptor, so no full path is ever built and
    // the depth is not bounded by the path limit.
    remove_tree_at(::dirfd(listing), n.c_str());
  }
  ::closedir(listing);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);  // best effort: a test's leftovers only
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps remove_all from throwing out of the destructor; on failure, the
  // descriptor walk starts again from the top.
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    remove_tree_at(AT_FDCWD, path_.c_str());
  }
}

std::string make_folders_beyond_path_max(const TempDir& dir, std::string_view top,
                                         std::string_view file, std::string_view text) {
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string rel;
  // The 23 generated names of 202 or 203 bytes add up to more than 4600 bytes, past Linux's
  // 4096-byte PATH_MAX; each level is made and opened relative to the previous one's descriptor.
  for (int level = 0; level < 24; ++level) {
    std::string name =
        level == 0 ? std::string(top) : "d" + std::to_string(level) + std::string(200, 'x');
    ::mkdirat(fd, name.c_str(), 0700);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    rel += (rel.empty() ? "" : "/") + name;
  }
  int out = ::openat(fd, std::string(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  (void)!::write(out, text.data(), text.size());
  ::close(out);
  ::close(fd);
  return rel;
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view text) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  // Binary mode writes the bytes of text unchanged.
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CommandOutput run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Inherited variables come first and env then overwrites them, so a key given in env replaces
  // the inherited value.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) {
      merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : env) {
    merged[k] = v;
  }
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : merged) {
    env_texts.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : env_texts) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) {
    argp.push_back(s.data());
  }
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] when the name has no slash.
  int rc = ::posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandOutput result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  // Both streams are read as data arrives, so a child that fills one pipe while the other is being
  // waited on cannot stall.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // A read of 0, or an error other than EINTR, closes that stream; setting the slot's fd to
        // -1 makes poll skip it.
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit entries in /proc are processes, so names like self are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) {
      continue;
    }
    // cmdline separates the arguments with NUL bytes, so a text can match across two arguments
    // only if the text itself contains that NUL.
    if (read_proc_file("/proc/" + name + "/cmdline").find(text) != std::string::npos) {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace varnoset::testing
