#include "engine/core/workers/python_version.h"

#include "engine/core/base/utf8.h"
#include "engine/core/sys/child_process.h"

namespace varnoset::core {

std::string last_version_word(std::string_view stdout_text, std::string_view stderr_text) {
  std::string text = utf8_lossy(stdout_text.empty() ? stderr_text : stdout_text);
  std::string last;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (is_unicode_white_space(c)) {
      if (!word.empty()) {
        last = std::move(word);
        word.clear();
      }
    } else {
      word.append(text, start, pos - start);
    }
  }
  if (!word.empty()) {
    last = std::move(word);
  }
  return last.empty() ? std::string("unknown") : last;
}

std::string python_version_word(const std::string& python) {
  SpawnOptions options;
  options.argv = {python, "--version"};
  options.stdin_plan = Stdio::null();
  options.stdout_plan = Stdio::pipe();
  options.stderr_plan = Stdio::pipe();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    return "unknown";
  }
  auto out_fd = child->take_stdout();
  auto err_fd = child->take_stderr();
  // The version line is a few bytes; neither pipe can fill while the other is read.
  auto out = read_to_end(out_fd.get());
  auto err = read_to_end(err_fd.get());
  (void)child->wait();  // the exit status says nothing the words do not
  return last_version_word(out ? *out : std::string(), err ? *err : std::string());
}

std::vector<std::string> python_installation_paths(const std::string& python) {
  // The worker leaves reads below the same directories out of a test's inputs.
  static constexpr const char* kScript =
      "import os,site,sys,sysconfig\n"
      "p=sysconfig.get_paths()\n"
      "c=[p.get(k) for k in ('stdlib','platstdlib','purelib','platlib')]\n"
      "try:\n c+=site.getsitepackages()\nexcept Exception:\n pass\n"
      "if site.ENABLE_USER_SITE:\n c.append(site.getusersitepackages())\n"
      "print(os.path.realpath(sys.executable))\n"
      "for d in sorted({os.path.realpath(x) for x in c if x and os.path.isdir(x)}):\n print(d)\n"
      // A .pth file's lines change sys.path or run code at start-up; an edit of one leaves its
      // directory's listing as it was.
      " for n in sorted(os.listdir(d)):\n  n.endswith('.pth') and print(os.path.join(d,n))\n";
  SpawnOptions options;
  options.argv = {python, "-c", kScript};
  options.stdin_plan = Stdio::null();
  options.stdout_plan = Stdio::pipe();
  options.stderr_plan = Stdio::null();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    return {};
  }
  auto out_fd = child->take_stdout();
  auto out = read_to_end(out_fd.get());
  auto status = child->wait();
  std::vector<std::string> paths;
  if (!out || !status) {
    return paths;
  }
  std::string_view text = *out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.front() == '/') {
      paths.emplace_back(line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return paths;
}

}  // namespace varnoset::core
