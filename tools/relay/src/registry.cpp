#include "registry.h"

#include <algorithm>
#include <utility>

#include "host_ids.h"

namespace qerno::relay_server::detail {

std::uint32_t Registry::id_for(const proto::DevicePublicKey& key) {
  if (auto it = ids_by_key_.find(key); it != ids_by_key_.end()) {
    return it->second;
  }
  if (ids_by_key_.size() >= limits_.max_known_devices) {
    forget_an_offline_device();
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::uint32_t id = derive_host_id(key, attempt);
    if (keys_by_id_.emplace(id, key).second) {
      ids_by_key_.emplace(key, id);
      return id;
    }
  }
}

void Registry::forget_an_offline_device() {
  for (auto it = ids_by_key_.begin(); it != ids_by_key_.end(); ++it) {
    if (!online_.contains(it->second)) {
      keys_by_id_.erase(it->second);
      ids_by_key_.erase(it);
      return;
    }
  }
}

std::shared_ptr<HostLink> Registry::go_online(std::shared_ptr<HostLink> link) {
  auto& slot = online_[link->id];
  std::shared_ptr<HostLink> replaced = slot != link ? std::move(slot) : nullptr;
  slot = std::move(link);
  return replaced;
}

bool Registry::go_offline(const std::shared_ptr<HostLink>& link) {
  const auto it = online_.find(link->id);
  if (it == online_.end() || it->second != link) {
    return false;
  }
  online_.erase(it);
  return true;
}

std::shared_ptr<HostLink> Registry::online_host(std::uint32_t id) const {
  const auto it = online_.find(id);
  return it != online_.end() ? it->second : nullptr;
}

bool Registry::is_online(std::uint32_t id, const proto::DevicePublicKey& key) const {
  const auto it = online_.find(id);
  return it != online_.end() && it->second->key == key;
}

void Registry::bind_to_account(const std::string& sub, const proto::DevicePublicKey& key,
                               std::uint32_t id, std::string name) {
  auto account = accounts_.find(sub);
  if (account == accounts_.end()) {
    if (accounts_.size() >= limits_.max_accounts) {
      return;
    }
    account = accounts_.emplace(sub, std::vector<AccountDevice>{}).first;
  }
  auto& devices = account->second;
  auto same = std::find_if(devices.begin(), devices.end(),
                           [&](const AccountDevice& d) { return d.key == key; });
  if (same != devices.end()) {
    same->id = id;
    same->name = std::move(name);
    return;
  }
  if (devices.size() >= limits_.max_devices_per_account) {
    auto offline = std::find_if(devices.begin(), devices.end(),
                                [&](const AccountDevice& d) { return !is_online(d.id, d.key); });
    if (offline == devices.end()) {
      return;
    }
    devices.erase(offline);
  }
  devices.push_back({key, id, std::move(name)});
}

std::vector<proto::RelayDevice> Registry::account_devices(const std::string& sub) const {
  std::vector<proto::RelayDevice> listed;
  if (const auto account = accounts_.find(sub); account != accounts_.end()) {
    for (const AccountDevice& device : account->second) {
      listed.push_back({device.id, device.name, is_online(device.id, device.key)});
    }
  }
  return listed;
}

}  // namespace qerno::relay_server::detail
