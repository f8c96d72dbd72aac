#include "qerno/shell/assets.h"

#include "embedded.h"
#include "qerno/shell/config.h"

#include <brotli/decode.h>

namespace qerno::shell {

AssetTable::AssetTable(std::span<const PackagedFile> files,
                       std::vector<CspHash> global_script_hashes,
                       std::map<std::string, std::vector<CspHash>, std::less<>> page_script_hashes,
                       std::string csp)
    : files_(files),
      global_script_hashes_(std::move(global_script_hashes)),
      page_script_hashes_(std::move(page_script_hashes)),
      csp_(std::move(csp)) {}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view file_key) const {
  for (const auto& file : files_) {
    if (file.file_key != file_key) {
      continue;
    }
    auto decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    const std::uint8_t* next_in = file.compressed.data();
    std::size_t available_in = file.compressed.size();
    for (;;) {
      std::uint8_t* next_out = chunk;
      std::size_t available_out = sizeof chunk;
      auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                  &available_out, &next_out, nullptr);
      out.insert(out.end(), chunk, next_out);
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        if (available_in != 0) {
          return std::nullopt;  // bytes after the end of the stream
        }
        return out;
      }
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        continue;
      }
      return std::nullopt;  // an error, or a stream cut short
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::iterate()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries;
  for (const auto& file : files_) {
    entries.emplace_back(file.file_key, file.compressed);
  }
  return entries;
}

std::vector<CspHash> AssetTable::script_hashes_for(std::string_view page_key) const {
  auto hashes = global_script_hashes_;
  if (auto found = page_script_hashes_.find(page_key); found != page_script_hashes_.end()) {
    hashes.insert(hashes.end(), found->second.begin(), found->second.end());
  }
  return hashes;
}

ServedFile AssetTable::serve(std::string_view path) const {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  std::string key = path.empty() ? std::string(kStartPage) : "/" + std::string(path);
  auto body = lookup(key);
  if (!body) {
    key = std::string(kStartPage);
    body = lookup(key);
  }
  ServedFile served;
  served.file_key = key;
  served.body = body.value_or(std::vector<std::uint8_t>{});
  served.content_type = std::string(content_type_for(key));
  if (served.content_type == "text/html") {
    served.content_security_policy = policy_with_hashes(csp_, script_hashes_for(key));
  }
  return served;
}

std::string_view content_type_for(std::string_view file_key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},  {".svg", "image/svg+xml"},  {".json", "application/json"},
  };
  for (const auto& kind : kKinds) {
    if (file_key.ends_with(kind.extension)) {
      return kind.type;
    }
  }
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view csp, std::span<const CspHash> hashes) {
  std::string policy(csp);
  constexpr std::string_view kScriptSrc = "script-src 'self'";
  auto at = policy.find(kScriptSrc);
  if (at == std::string::npos) {
    return policy;
  }
  std::string extra;
  for (const auto& hash : hashes) {
    if (hash.kind == HashKind::Script) {
      extra += " ";
      extra += hash.value;
    }
  }
  policy.insert(at + kScriptSrc.size(), extra);
  return policy;
}

AssetTable page_assets() {
  return AssetTable(generated::kPageFiles,
                    {{HashKind::Script, generated::kIpcScriptHash},
                     {HashKind::Script, generated::kDragScriptHash}},
                    {{std::string(kStartPage), {}}}, shell_config().csp);
}

}  // namespace qerno::shell
