#include "engine/daemon_lib/socket_path.h"

#include <unistd.h>

#include <cstdlib>

#include "engine/core/text.h"

namespace varnoset::daemon {
namespace {

// SipHash-1-3 (one compression round per block, three finalisation rounds) under the all-zero key.
// Private here until the engine offers a shared one.
class SipHash13 {
 public:
  std::uint64_t hash(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t blocks = n / 8;
    for (std::size_t b = 0; b < blocks; ++b) {
      compress(load_le(p + b * 8, 8));
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    last |= load_le(p + blocks * 8, n % 8);
    compress(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) {
      round();
    }
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t load_le(const unsigned char* p, std::size_t len) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) {
      v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return v;
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  // The key words are zero, so the initial state is the bare constants.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
};

}  // namespace

std::string socket_hash_message(std::string_view path) {
  std::string message;
  message.reserve(path.size() + 8);
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view component = path.substr(i, end - i);
    // A "." after a separator names the same directory and is left out; a leading "." of a
    // relative path is kept, as is every "..".
    bool after_separator = i > 0;
    if (!component.empty() && !(component == "." && after_separator)) {
      message.append(component);
      total += component.size();
    }
    i = end + 1;
  }
  for (int b = 0; b < 8; ++b) {
    message += static_cast<char>((total >> (8 * b)) & 0xff);
  }
  return message;
}

std::uint64_t socket_path_hash(std::string_view path) {
  return SipHash13().hash(socket_hash_message(path));
}

std::string socket_file_name(std::uint64_t hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(16, '0');
  for (int i = 15; i >= 0; --i) {
    name[static_cast<std::size_t>(i)] = kHex[hash & 15];
    hash >>= 4;
  }
  return name + ".sock";
}

std::filesystem::path temp_dir_from(std::optional<std::string_view> tmpdir) {
  // An empty TMPDIR would put the socket directory relative to the working directory.
  if (tmpdir && !tmpdir->empty()) {
    return std::filesystem::path(std::string(*tmpdir));
  }
  return "/tmp";
}

std::filesystem::path socket_dir_in(const std::filesystem::path& temp_dir, uid_t uid) {
  return temp_dir / format("varnoset-{}", static_cast<std::uint64_t>(uid));
}

std::filesystem::path canonical_root(const std::filesystem::path& root) {
  // The path is handed to the system as a C string: one holding a NUL would silently name another
  // directory, so it is used as given instead.
  if (root.native().find('\0') != std::string::npos) {
    return root;
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) {
    return root;
  }
  return canonical;
}

std::filesystem::path daemon_socket_path_in(const std::filesystem::path& temp_dir, uid_t uid,
                                            const std::filesystem::path& root) {
  auto canonical = canonical_root(root);
  return socket_dir_in(temp_dir, uid) / socket_file_name(socket_path_hash(canonical.native()));
}

std::filesystem::path daemon_socket_path_of_root(const std::filesystem::path& root) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::optional<std::string_view> value;
  if (tmpdir != nullptr) {
    value = tmpdir;
  }
  return daemon_socket_path_in(temp_dir_from(value), ::getuid(), root);
}

DaemonSocketPath daemon_socket_path(const std::filesystem::path& given) {
  auto root = canonical_root(given);
  // Hashing the canonical form of the canonical root again yields the same path whenever the root
  // exists; canonicalising inside daemon_socket_path_of_root keeps one rule for both programs.
  return DaemonSocketPath{root, daemon_socket_path_of_root(root)};
}

}  // namespace varnoset::daemon
