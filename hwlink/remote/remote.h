// Instruments over the network. A Server exposes the devices of some providers on a ZeroMQ
// endpoint; a RemoteProvider on another computer lists and opens them like local devices (their
// descriptions carry "remote" = the server's endpoint).
//
//   hwlink_remote::Server server({.bind = "tcp://127.0.0.1:*"}, hwlink_driver::providers());
//   hwlink_driver::ProviderRegistration r(
//       std::make_shared<hwlink_remote::RemoteProvider>(ClientOptions{server.endpoint()}));
//
// Security: a server binds to loopback unless it has CURVE keys; with keys only the clients
// whose public keys are listed in the key folder's authorized_clients get an answer. One client
// controls an instrument at a time. A client that stops answering releases its instruments; a
// server that stops answering shows as a disconnected device on the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "driver.h"

namespace hwlink_remote {

// Errors of remote instruments (category "hwlink_remote"); usable as std::error_code.
enum class error : int {
  controlled_elsewhere = 1,    // another client controls the instrument
  authentication_refused = 2,  // the server refused this client's key
  server_lost = 3,             // the server stopped answering
  no_answer = 4,               // no server answered at the endpoint
  insecure_bind = 5,           // a non-loopback endpoint without CURVE keys
  bad_keys = 6,                // key files missing, malformed or readable by others
  client_backlog = 7,          // the replies queued for this client reached the server's limit
};
// The category of `error`: name "hwlink_remote", a readable message per value.
const std::error_category& remote_category() noexcept;
// An error_code of remote_category() (found by ADL: `std::error_code ec = error::no_answer`).
std::error_code make_error_code(error e) noexcept;

// Z85 keys (40 characters) of a CURVE key pair.
struct KeyPair {
  std::string publicKey;  // may be handed out
  std::string secretKey;  // stays with its owner
};

// The key folder that `tdc serve --keygen` writes:
//   server.public, server.secret   the server's pair
//   client.public, client.secret   a client's pair (copy these and server.public to clients)
//   authorized_clients             one client public key per line
// Secret files are created 0600 and refused when group or others may read them.
struct ServerKeys {
  KeyPair server;                              // server.public and server.secret
  std::vector<std::string> authorizedClients;  // public keys of the clients let in
};
// What a client needs to reach a server that has keys (read by readClientKeys).
struct ClientKeys {
  std::string serverPublic;  // the server's public key (server.public)
  KeyPair client;            // this client's pair (client.public, client.secret)
};
// Writes a new key folder. Throws std::system_error (bad_keys) when keys exist already.
void generateKeys(const std::filesystem::path& folder);
// Throws std::system_error (bad_keys) with a message naming the file and the reason.
ServerKeys readServerKeys(const std::filesystem::path& folder);
// The client's files of a key folder (server.public, client.public, client.secret); throws
// like readServerKeys.
ClientKeys readClientKeys(const std::filesystem::path& folder);

// True for tcp://127.x.x.x, tcp://localhost, tcp://[::1] and ipc:// / inproc:// endpoints.
bool isLoopback(const std::string& endpoint);

// Where and how a Server serves.
struct ServerOptions {
  std::string bind = "tcp://127.0.0.1:5555";  // "tcp://HOST:*" picks a free port
  // CURVE keys; required for a non-loopback endpoint (readServerKeys).
  std::optional<ServerKeys> keys;
  // A client silent this long loses its instruments (clients with an instrument open ping every
  // 100 ms).
  std::chrono::milliseconds clientTimeout{3000};
  // Bytes queued for one client that does not read them (replies, pushes, stream blocks). Past
  // it reads are refused (client_backlog) and device traffic to that client is dropped.
  std::int64_t clientQueueLimit = std::int64_t{256} << 20;
  // The longest time-out a client may ask of one transfer; longer requests get this one.
  std::chrono::milliseconds maxTransferTimeout{10000};
};

// Serves the devices of its providers to remote clients, on threads of its own, until it is
// destroyed.
class Server {
 public:
  // Binds and starts serving. Throws std::system_error: insecure_bind for a non-loopback
  // endpoint without keys, or the socket's error.
  Server(ServerOptions options,
         std::vector<std::shared_ptr<hwlink_driver::DeviceProvider>> providers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The endpoint bound (with the port picked for "*").
  std::string endpoint() const;
  // Instruments a client has open now.
  std::size_t openSessions() const;

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

// Which server a RemoteProvider talks to, and how patiently.
struct ClientOptions {
  std::string endpoint;  // the server's endpoint, e.g. "tcp://HOST:5555"
  // CURVE keys (readClientKeys), for a server that has keys.
  std::optional<ClientKeys> keys;
  // Listing and opening wait this long for the server.
  std::chrono::milliseconds requestTimeout{3000};
  // The server counts as gone after this long without any message.
  std::chrono::milliseconds serverTimeout{3000};
};

// The devices of one server as devices of this process's link: register it
// (hwlink_driver::ProviderRegistration) and open its devices like local ones.
class RemoteProvider final : public hwlink_driver::DeviceProvider {
 public:
  // Connects in the background (ZeroMQ retries); nothing is asked of the server yet.
  explicit RemoteProvider(ClientOptions options);
  ~RemoteProvider() override;

  // Asks the server for its devices (waits up to requestTimeout). Each description gets
  // "remote" = the endpoint. Empty when the server did not answer or refused: see lastError().
  std::vector<hwlink_driver::DeviceDescription> devices() override;
  // True for descriptions whose "remote" is this provider's endpoint.
  bool claims(const hwlink_driver::DeviceDescription& device) override;
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription& device,
                                                 const hwlink_driver::Arguments& arguments,
                                                 hwlink_driver::Sink& sink,
                                                 std::error_code& ec) override;
  // Why the last listing came back empty-handed (no answer, refused key), or none.
  std::error_code lastError() const;
  // "tcp": descriptions that name this scheme are opened by a provider of remote instruments.
  std::string scheme() const override { return "tcp"; }

  struct impl;

 private:
  std::shared_ptr<impl> d_;
};

// The address scheme "tcp": "tcp://HOST:PORT/SERIAL" reaches that instrument of the server at
// tcp://HOST:PORT, "tcp://HOST:PORT" its first one; the server's provider stays registered while
// the device is open. Option "keys": the folder of CURVE client keys (readClientKeys). Refusals
// are hwlink_driver::AddressError: std::errc::invalid_argument for a malformed address or
// unusable keys, std::errc::no_such_device when the server did not answer, offers no instrument
// or not that one ("no instrument at tcp://HOST:PORT: no server answered"). Registers the scheme
// with the link once per process; later calls do nothing.
void registerAddressScheme();

}  // namespace hwlink_remote

namespace std {
template <>
struct is_error_code_enum<hwlink_remote::error> : true_type {};
}  // namespace std
