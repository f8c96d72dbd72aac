// The relay's registry: the host ID of every device key it has seen, the
// hosts online now, and the devices bound to each account, each bounded in
// size. Synchronous and without I/O; the server calls it from its one
// executor. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qerno/proto/relay_message.h"
#include "qerno/relay_server/server.h"
#include "qerno/runtime/queue.h"

namespace qerno::relay_server::detail {

struct Conn;
using Bytes = std::vector<std::uint8_t>;

// A registered host that is online: where to send its Incoming messages.
struct HostLink {
  std::uint32_t id = 0;
  proto::DevicePublicKey key{};
  std::weak_ptr<Conn> conn;
  runtime::QueueSender<Bytes> outbox;
  std::size_t pending = 0;  // tickets waiting for this host's Accept
};

class Registry {
 public:
  // Uses max_known_devices, max_devices_per_account and max_accounts.
  explicit Registry(const Limits& limits) : limits_(limits) {}

  // The key's host ID: the one it had, or a fresh one derived from the key.
  // At max_known_devices an offline device is forgotten first.
  std::uint32_t id_for(const proto::DevicePublicKey& key);

  // Puts `link` online under its ID and returns the link it replaces (the
  // same device registered again; the caller closes the old connection).
  std::shared_ptr<HostLink> go_online(std::shared_ptr<HostLink> link);
  // Takes `link` offline if it is still the one online under its ID.
  bool go_offline(const std::shared_ptr<HostLink>& link);
  // The host online under `id`, if any.
  std::shared_ptr<HostLink> online_host(std::uint32_t id) const;
  bool is_online(std::uint32_t id, const proto::DevicePublicKey& key) const;
  void clear_online() { online_.clear(); }

  // Remembers the device under the account (updating its ID and name). A
  // full account makes room by dropping an offline device; with none, and
  // once max_accounts accounts are known, the binding is not kept.
  void bind_to_account(const std::string& sub, const proto::DevicePublicKey& key, std::uint32_t id,
                       std::string name);
  // The account's devices in the order they were bound, with who is online.
  std::vector<proto::RelayDevice> account_devices(const std::string& sub) const;

 private:
  struct AccountDevice {
    proto::DevicePublicKey key{};
    std::uint32_t id = 0;
    std::string name;
  };

  void forget_an_offline_device();

  Limits limits_;
  std::map<proto::DevicePublicKey, std::uint32_t> ids_by_key_;
  std::unordered_map<std::uint32_t, proto::DevicePublicKey> keys_by_id_;
  std::unordered_map<std::uint32_t, std::shared_ptr<HostLink>> online_;
  std::map<std::string, std::vector<AccountDevice>> accounts_;
};

}  // namespace qerno::relay_server::detail
