// TempDir: a fresh directory for one test, removed with everything in it when the test ends.
// Helpers to write files and run the built programs live beside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `relative` below the directory, creating parent directories.
  std::filesystem::path write(std::string_view relative, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Makes below `dir` a chain of folders, starting with `top`, longer than a path may be, and the
// file `file` holding `text` at its bottom; returns the chain's relative path. TempDir removes it.
std::string make_folders_beyond_path_max(const TempDir& dir, std::string_view top,
                                         std::string_view file, std::string_view text);

struct CommandOutput {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv (no shell) with `env` added to this process's environment, stdin from /dev/null, and
// collects both output streams.
CommandOutput run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// The text of a /proc file, or "" once its process has ended (reading a file of a process that
// exits meanwhile fails with ESRCH, which a stream would throw out of).
std::string read_proc_file(const std::string& path);

// Process ids of every process (but this one) whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text);

}  // namespace varnoset::testing
