#include "qerno/shell/assets.h"
#include "embedded.h"
#include "qerno/shell/config.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

namespace qerno::shell {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_policy_form(const std::vector<std::uint8_t>& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

TEST(PageAssets, HoldsTheFourFilesInOrderEachDecompressingToItsFile) {
  auto table = page_assets();
  auto entries = table.iterate();
  ASSERT_EQ(entries.size(), 4u);
  const char* keys[] = {"/app.js", "/index.html", "/account.js", "/style.css"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(entries[i].first, keys[i]);
    auto original = read_file(std::string(QERNO_UI_DIR) + keys[i]);
    EXPECT_LT(entries[i].second.size(), original.size() + 16);
    EXPECT_EQ(table.lookup(keys[i]), original);
  }
  EXPECT_FALSE(table.lookup("/missing.js"));
  EXPECT_FALSE(table.lookup("app.js"));  // keys compare byte for byte
}

TEST(PageAssets, ServesByPathWithTheRightTypeAndTheStartPageOtherwise) {
  auto table = page_assets();
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/app.js?v=2#top", "/app.js", "text/javascript"},
      {"/account.js", "/account.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/no/such/file.png", "/index.html", "text/html"},
      {"/style.css/", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = table.serve(c.path);
    EXPECT_EQ(served.file_key, c.key);
    EXPECT_EQ(served.content_type, c.type);
    EXPECT_EQ(served.body, table.lookup(c.key));
    EXPECT_EQ(served.content_security_policy.has_value(), std::string(c.type) == "text/html");
  }
}

TEST(PageAssets, StartPagePolicyCarriesExactlyTheShellScriptHashes) {
  ASSERT_GE(sodium_init(), 0);
  auto table = page_assets();
  const std::string scripts = QERNO_SHELL_SCRIPTS_DIR;
  auto ipc = sha256_policy_form(read_file(scripts + "/ipc.js"));
  auto drag = sha256_policy_form(read_file(scripts + "/drag.js"));
  auto api = sha256_policy_form(read_file(scripts + "/api.js"));
  EXPECT_EQ(ipc.size(), 53u);

  auto policy = table.serve("/").content_security_policy.value();
  EXPECT_EQ(policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' " + ipc +
                " " + drag + "; connect-src 'none'");
  EXPECT_EQ(policy.find(api), std::string::npos);

  for (const char* key : {"/app.js", "/index.html"}) {
    auto hashes = table.script_hashes_for(key);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].value, ipc);
    EXPECT_EQ(hashes[1].value, drag);
  }
}

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(AssetTable, StreamsThatDoNotDecompressCountAsAbsent) {
  const std::string page = "<p>start</p>";
  auto good = compress(page);
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 1);
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  const PackagedFile files[] = {
      {"/index.html", good},
      {"/cut.js", truncated},
      {"/tail.js", trailing},
      {"/junk.css", garbage},
  };
  AssetTable table(files, {}, {}, "script-src 'self'");
  EXPECT_EQ(table.lookup("/index.html"), std::vector<std::uint8_t>(page.begin(), page.end()));
  EXPECT_FALSE(table.lookup("/cut.js"));
  EXPECT_FALSE(table.lookup("/tail.js"));
  EXPECT_FALSE(table.lookup("/junk.css"));
  // A broken file is answered with the start page, like any unknown path.
  EXPECT_EQ(table.serve("/junk.css").file_key, "/index.html");
  EXPECT_EQ(table.serve("/junk.css").content_type, "text/html");
}

TEST(AssetTable, PageHashesJoinOnlyForTheirExactKey) {
  const std::string page = "x";
  auto good = compress(page);
  const PackagedFile files[] = {{"/index.html", good}};
  AssetTable table(files, {{HashKind::Script, "'g'"}},
                   {{"/index.html", {{HashKind::Script, "'p'"}, {HashKind::Style, "'s'"}}}},
                   "default-src 'self'; script-src 'self'; connect-src ipc:");
  EXPECT_EQ(table.script_hashes_for("/index.html").size(), 3u);
  EXPECT_EQ(table.script_hashes_for("/index.html/").size(), 1u);
  EXPECT_EQ(table.serve("/").content_security_policy,
            "default-src 'self'; script-src 'self' 'g' 'p'; connect-src ipc:");
}

}  // namespace
}  // namespace qerno::shell
