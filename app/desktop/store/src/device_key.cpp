#include "qerno/desktop/device_key.h"

#include <utility>

#include "device_key_files.h"

namespace qerno::desktop {
namespace {

using relay::kSeedBytes;

std::expected<relay::DeviceSigningKey, std::string> key_from(const detail::SeedBuffer& buffer) {
  if (buffer.size != kSeedBytes) {
    return std::unexpected(std::string(kDeviceKeyCorruptText));
  }
  return relay::DeviceSigningKey::from_seed(
      std::span<const std::uint8_t, kSeedBytes>(buffer.bytes.data(), kSeedBytes));
}

}  // namespace

std::expected<relay::DeviceSigningKey, std::string> load_device_key(
    const std::filesystem::path& folder, const session::RandomSource& random,
    const shell::FolderOwner& owner) {
  // Made first when missing: the key is read only from a folder that no one
  // else could have put a file in.
  if (auto ready = shell::make_private_folder(folder, owner); !ready) {
    return std::unexpected(ready.error().text);
  }
  const auto file = folder / kDeviceKeyFile;
  detail::SeedBuffer buffer;
  auto read = detail::read_key_file(file, owner, buffer);
  if (!read) {
    return std::unexpected(read.error());
  }
  if (*read == detail::KeyRead::Read) {
    return key_from(buffer);
  }

  detail::SeedBuffer seed;
  seed.size = kSeedBytes;
  random(std::span<std::uint8_t>(seed.bytes.data(), kSeedBytes));
  const std::span<const std::uint8_t, kSeedBytes> seed_bytes(seed.bytes.data(), kSeedBytes);
  auto key = relay::DeviceSigningKey::from_seed(seed_bytes);

  auto created = detail::create_key_file(file, seed_bytes);
  if (!created) {
    return std::unexpected(created.error());
  }
  if (*created == detail::KeyCreated::Created) {
    return key;
  }
  // Another start created the key first: its key is this computer's identity.
  read = detail::read_key_file(file, owner, buffer);
  if (!read) {
    return std::unexpected(read.error());
  }
  if (*read == detail::KeyRead::Missing) {
    return std::unexpected(detail::missing_file_text());
  }
  return key_from(buffer);
}

}  // namespace qerno::desktop
