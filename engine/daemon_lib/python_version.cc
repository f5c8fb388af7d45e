/*
 * Finds an interpreter's version word by running it with --version and taking the last
 * whitespace-separated word it prints. When the process cannot be started, or it prints no word at
 * all, the result is "unknown".
 */
#include "engine/daemon_lib/python_version.h"

#include "engine/core/base/utf8.h"
#include "engine/core/sys/child_process.h"

namespace varnoset::daemon {

std::string last_version_word(std::string_view stdout_text, std::string_view stderr_text) {
  // stdout is used unless it is empty, in which case stderr is used. The lossy conversion keeps
  // invalid bytes from stopping the split.
  std::string text = core::utf8_lossy(stdout_text.empty() ? stderr_text : stdout_text);
  std::string last;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // The decode moves pos past one code point, and the bytes from start to pos are appended
    // whole, so multi-byte characters stay intact.
    char32_t c = core::decode_utf8(text, pos);
    if (core::is_unicode_white_space(c)) {
      if (!word.empty()) {
        last = std::move(word);
        word.clear();
      }
    } else {
      word.append(text, start, pos - start);
    }
  }
  // This keeps a last word that has no whitespace after it. For example, "Python 3.12.1\n" gives
  // "3.12.1".
  if (!word.empty()) {
    last = std::move(word);
  }
  return last.empty() ? std::string("unknown") : last;
}

std::string python_version_word(const std::string& python) {
  core::SpawnOptions options;
  options.argv = {python, "--version"};
  options.stdin_plan = core::Stdio::null();
  options.stdout_plan = core::Stdio::pipe();
  options.stderr_plan = core::Stdio::pipe();
  auto child = core::ChildProcess::spawn(options);
  if (!child) {
    return "unknown";
  }
  auto out_fd = child->take_stdout();
  auto err_fd = child->take_stderr();
  // The version line is a few bytes; neither pipe can fill while the other is read.
  auto out = core::read_to_end(out_fd.get());
  auto err = core::read_to_end(err_fd.get());
  (void)child->wait();  // the exit status says nothing the words do not
  return last_version_word(out ? *out : std::string(), err ? *err : std::string());
}

}  // namespace varnoset::daemon
