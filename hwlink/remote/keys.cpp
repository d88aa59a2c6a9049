// CURVE key folders, the remote error category and the loopback test of endpoints.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "remote.h"

namespace hwlink_remote {
namespace {

// Gives each remote error a message and, where one exists, a generic std::errc condition.
class RemoteCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "hwlink_remote"; }
  // A value outside the enum falls through the switch and gets the fallback text.
  std::string message(int value) const override {
    switch (static_cast<error>(value)) {
      case error::controlled_elsewhere:
        return "the instrument is controlled by another client";
      case error::authentication_refused:
        return "the server refused this client's key";
      case error::server_lost:
        return "the server stopped answering";
      case error::no_answer:
        return "no server answered";
      case error::insecure_bind:
        return "serving off loopback needs CURVE keys (tdc serve --keygen --keys DIR)";
      case error::bad_keys:
        return "bad key files";
      case error::client_backlog:
        return "too many replies wait for this client on the server";
    }
    return "unknown remote error";
  }
  // Four errors map to std::errc, so callers can test ec == std::errc::permission_denied; all
  // other values stay conditions of this category.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<error>(value)) {
      case error::controlled_elsewhere:
        return std::errc::device_or_resource_busy;
      case error::authentication_refused:
        return std::errc::permission_denied;
      case error::server_lost:
        return std::errc::not_connected;
      case error::client_backlog:
        return std::errc::no_buffer_space;
      default:
        return {value, *this};
    }
  }
};

// Every key failure becomes bad_keys with the path in front, as in "keys/server.secret: missing".
[[noreturn]] void keyError(const std::filesystem::path& file, const std::string& why) {
  throw std::system_error(make_error_code(error::bad_keys), file.string() + ": " + why);
}

// A failed stat is reported as "missing". Mode 0640 gives 0640 & 077 = 040, which refuses the
// secret key with "(mode 0640)". Only the first whitespace-separated word is read, and only its
// length is checked: 40 characters is the Z85 form of a 32-byte key.
std::string readKeyFile(const std::filesystem::path& file, bool secret) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) keyError(file, "missing");
  if (secret && (st.st_mode & 077) != 0) {
    char mode[8];
    // Masking with 07777 keeps the special bits and the permission bits; four octal digits and the
    // terminator fit in the 8 bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    keyError(file, std::string("group or others may read this secret key (mode ") + mode +
                       "); chmod 600 it");
  }
  std::ifstream in(file);
  std::string key;
  in >> key;
  if (key.size() != 40) keyError(file, "not a Z85 CURVE key");
  return key;
}

void writeKeyFile(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  // O_EXCL makes creation fail when the file exists; the mode applies only at creation and is
  // reduced by the umask.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    keyError(file, errno == EEXIST ? "exists already; keys are never overwritten"
                                   : std::generic_category().message(errno));
  }
  const std::string line = text + "\n";
  // A single write; a short write counts as a failure. The descriptor is closed before any throw
  // so it is not leaked.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) keyError(file, "can't write it");
}

// Each 41-byte buffer holds 40 Z85 characters plus the terminator that zmq_curve_keypair writes.
KeyPair newPair() {
  char pub[41] = {};
  char sec[41] = {};
  if (zmq_curve_keypair(pub, sec) != 0) {
    throw std::system_error(make_error_code(error::bad_keys),
                            "this ZeroMQ library has no CURVE support");
  }
  return {pub, sec};
}

}  // namespace

// The function-local static is built once, with thread-safe initialization, so every code shares
// one category address, which error_code comparison relies on.
const std::error_category& remote_category() noexcept {
  static const RemoteCategory category;
  return category;
}

std::error_code make_error_code(error e) noexcept {
  return {static_cast<int>(e), remote_category()};
}

// Both pairs are generated before any file is written, so a library without CURVE support leaves
// no key files. authorized_clients is seeded with the new client's public key, so that client is
// admitted at once.
void generateKeys(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) keyError(folder, ec.message());
  ::chmod(folder.c_str(), 0700);
  const KeyPair server = newPair();
  const KeyPair client = newPair();
  writeKeyFile(folder / "server.secret", server.secretKey, 0600);
  writeKeyFile(folder / "server.public", server.publicKey, 0644);
  writeKeyFile(folder / "client.secret", client.secretKey, 0600);
  writeKeyFile(folder / "client.public", client.publicKey, 0644);
  writeKeyFile(folder / "authorized_clients", client.publicKey, 0644);
}

// The secret file is read with the permission check. In authorized_clients, blank lines and words
// starting with '#' are skipped, any other first word that is not 40 characters throws, and an
// empty file gives an empty list.
ServerKeys readServerKeys(const std::filesystem::path& folder) {
  ServerKeys keys;
  keys.server.secretKey = readKeyFile(folder / "server.secret", true);
  keys.server.publicKey = readKeyFile(folder / "server.public", false);
  std::ifstream in(folder / "authorized_clients");
  if (!in) keyError(folder / "authorized_clients", "missing");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    // On a blank line the extraction fails first, so front() is never called on an empty key.
    if (!(words >> key) || key.front() == '#') continue;
    if (key.size() != 40) keyError(folder / "authorized_clients", "holds a line that is no key");
    keys.authorizedClients.push_back(key);
  }
  return keys;
}

ClientKeys readClientKeys(const std::filesystem::path& folder) {
  ClientKeys keys;
  keys.serverPublic = readKeyFile(folder / "server.public", false);
  keys.client.publicKey = readKeyFile(folder / "client.public", false);
  keys.client.secretKey = readKeyFile(folder / "client.secret", true);
  return keys;
}

bool isLoopback(const std::string& endpoint) {
  if (endpoint.starts_with("ipc://") || endpoint.starts_with("inproc://")) return true;
  if (!endpoint.starts_with("tcp://")) return false;
  std::string host = endpoint.substr(6);
  const auto colon = host.rfind(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
  return (numeric && host.starts_with("127.")) || host == "localhost" || host == "[::1]" ||
         host == "::1";
}

}  // namespace hwlink_remote
