// The packaged page files: the page's four files, Brotli-compressed when the
// program is built and decompressed anew on every request.
//
//   AssetTable table = page_assets();
//   ServedFile file = table.serve("/app.js?v=1#top");   // never fails
//
// The table is immutable; every member is safe from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qerno::shell {

struct PackagedFile {
  std::string_view file_key;  // "/" + the path in the page folder
  std::span<const std::uint8_t> compressed;
};

enum class HashKind { Script, Style };

struct CspHash {
  HashKind kind = HashKind::Script;
  std::string_view value;  // "'sha256-<base64>'"
};

struct ServedFile {
  std::string file_key;  // the key that was served
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML only
};

class AssetTable {
 public:
  AssetTable(std::span<const PackagedFile> files, std::vector<CspHash> global_script_hashes,
             std::map<std::string, std::vector<CspHash>, std::less<>> page_script_hashes,
             std::string csp);

  // The start-up hook; nothing to prepare.
  void prepare() const {}

  // The decompressed file, or nothing for an unknown key or a stream that
  // does not decompress.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view file_key) const;

  // (file_key, compressed) in table order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate() const;

  // The global hashes, then the page's own for exactly `page_key`.
  std::vector<CspHash> script_hashes_for(std::string_view page_key) const;

  // The answer to a request for `path` under the app's origin: query and
  // fragment dropped, "" and "/" mean the start page, an unknown path gets
  // the start page. HTML carries the policy with the page's script hashes.
  ServedFile serve(std::string_view path) const;

 private:
  std::span<const PackagedFile> files_;
  std::vector<CspHash> global_script_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_script_hashes_;
  std::string csp_;
};

inline constexpr std::string_view kStartPage = "/index.html";

// The content type served for `file_key`, by its extension.
std::string_view content_type_for(std::string_view file_key);

// `csp` with `hashes` added to its script-src directive.
std::string policy_with_hashes(std::string_view csp, std::span<const CspHash> hashes);

// The program's own page: the four files of the page folder and the hashes
// of the shell's injected scripts.
AssetTable page_assets();

}  // namespace qerno::shell
