#include "daemon/rpc_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "engine/core/base/io_error.h"
#include "engine/core/base/text.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/protocol/frame.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

void print_err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string error_text(const core::WorkerError& error) {
  return error.kind() == core::WorkerError::Kind::Io ? error.io_error().display() : error.display();
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The identity of the socket file we bound, to tell it from one a later daemon put in its place.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

Result<ConnectionEnd, ConnectionError> serve_connection(core::UnixStream connection,
                                                        const RequestHandler& handle) {
  core::FrameInput input(connection.release_fd(), core::FrameInput::Transport::Socket);
  for (;;) {
    auto body = core::read_frame_body(input);
    if (!body) {
      // Closed inside a frame, or reset: the client is gone, whatever it meant to ask.
      return unexpected(ConnectionError{error_text(body.error()), true});
    }
    if (!*body) {
      return ConnectionEnd{false};
    }
    auto request = decode_request(**body);
    if (!request) {
      return unexpected(ConnectionError{std::move(request).error(), false});
    }
    bool shutdown = std::holds_alternative<RpcRequest::Shutdown>(request->value);
    RpcResponse reply = handle(std::move(*request));
    auto sent = core::send_frame(input.fd(), encode_response(reply));
    if (shutdown) {
      // The daemon was asked to stop; a client that left before reading the reply changes nothing.
      return ConnectionEnd{true};
    }
    if (!sent) {
      bool gone = sent.error().kind() == core::WorkerError::Kind::Io;
      return unexpected(ConnectionError{error_text(sent.error()), gone});
    }
  }
}

Result<void, std::string> prepare_socket_directory(const fs::path& dir) {
  std::error_code ignored;  // a missing ancestor shows up in the mkdir below
  fs::create_directories(dir.parent_path(), ignored);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(format("cannot create the socket directory {}: {}", dir.string(),
                             IoError::from_errno(errno).display()));
  }
  struct stat st {};
  // lstat: a symbolic link in its place could lead anywhere, including to someone else's directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return unexpected(format("cannot inspect the socket directory {}: {}", dir.string(),
                             IoError::from_errno(errno).display()));
  }
  std::string refuse = format("refusing to serve: the socket directory {} ", dir.string());
  if (!S_ISDIR(st.st_mode)) {
    return unexpected(refuse + "is not a directory");
  }
  if (st.st_uid != ::getuid()) {
    return unexpected(
        refuse +
        format("belongs to user id {}, not to us ({}) — another user could replace the socket",
               st.st_uid, ::getuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unexpected(
        refuse + format("is writable by group or others (mode {}) — they could replace the socket",
                        octal_mode(st.st_mode)));
  }
  return {};
}

int serve_on_socket(const fs::path& socket_path, bool private_directory,
                    const RequestHandler& handle) {
  fs::path dir = socket_path.parent_path();
  if (!dir.empty()) {
    std::error_code ignored;  // created (and checked) again below, where a failure counts
    if (private_directory) {
      fs::create_directories(dir.parent_path(), ignored);
      (void)::mkdir(dir.c_str(), 0700);
    } else {
      fs::create_directories(dir, ignored);
    }
  }
  print_err(format("serving on {} …", socket_path.string()));

  auto serve_error = [](const std::string& text) {
    print_err(format("serve error: {}", text));
    return 1;
  };
  if (!dir.empty()) {
    if (private_directory) {
      auto prepared = prepare_socket_directory(dir);
      if (!prepared) {
        return serve_error(prepared.error());
      }
    } else {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        return serve_error(ec.message());
      }
    }
  }

  auto listener = core::UnixListener::bind(socket_path);
  if (!listener) {
    return serve_error(listener.error().display());
  }
  auto bound = identity_of(socket_path);
  const uid_t our_uid = ::getuid();

  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      return serve_error(accepted.error().display());
    }
    if (!*accepted) {
      continue;  // the listener blocks, so this does not happen; accept again if it does
    }
    core::UnixStream connection = std::move(**accepted);
    // The directory and the socket's mode keep other users out already; the peer check holds
    // even if one of them was loosened by hand.
    auto peer = connection.peer_credentials();
    if (!peer || peer->uid != our_uid) {
      print_err(peer ? format("varnoset: refused a connection from user id {}", peer->uid)
                     : format("varnoset: refused a connection whose user is unknown: {}",
                              peer.error().display()));
      continue;
    }
    auto ended = serve_connection(std::move(connection), handle);
    if (!ended) {
      if (ended.error().client_gone) {
        print_err(format("varnoset: a client went away — {}", ended.error().text));
        continue;
      }
      return serve_error(ended.error().text);
    }
    if (ended->shutdown) {
      break;
    }
  }

  // Only our own socket: a daemon started since for the same root may have bound a new one here.
  auto current = identity_of(socket_path);
  if (bound && current && current->dev == bound->dev && current->ino == bound->ino) {
    (void)::unlink(socket_path.c_str());  // gone already is as good as removed
  }
  return 0;
}

}  // namespace varnoset::daemon
