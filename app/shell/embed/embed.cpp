// Build step: writes files into a C++ source as constants.
//
//   qerno_embed table <out.cpp> <symbol> <key>=<file>...   Brotli-compressed page files
//   qerno_embed text  <out.cpp> <symbol> <file>            a script, and <symbol>Hash,
//                                                          its "'sha256-...'" policy form
//   qerno_embed bytes <out.cpp> <symbol> <file>            raw bytes
//
// Everything lands in namespace qerno::shell::generated.
#include <brotli/encode.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "qerno_embed: cannot read " << path << "\n";
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), data.data(), &size, out.data())) {
    std::cerr << "qerno_embed: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

void write_array(std::ostream& out, const std::string& name,
                 const std::vector<unsigned char>& data) {
  out << "alignas(8) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    out << (i % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(data[i]) << ",";
  }
  // An empty file still needs one element for a valid array.
  out << (data.empty() ? "0" : "") << "\n};\n";
}

std::string string_literal(const std::vector<unsigned char>& data) {
  std::ostringstream out;
  out << "std::string_view(\"";
  for (unsigned char c : data) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\%03o", c);
    out << escaped;
  }
  out << "\", " << data.size() << ")";
  return out.str();
}

std::string policy_hash(const std::vector<unsigned char>& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || sodium_init() < 0) {
    std::cerr << "usage: qerno_embed table|text|bytes <out.cpp> <symbol> <inputs>...\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string symbol = argv[3];
  std::ostringstream out;
  out << "// Written by qerno_embed when the program is built; do not edit.\n"
      << "#include \"qerno/shell/assets.h\"\n#include <cstdint>\n#include <span>\n"
      << "#include <string_view>\n\nnamespace qerno::shell::generated {\nnamespace {\n";
  if (mode == "table") {
    std::string entries;
    for (int i = 4; i < argc; ++i) {
      std::string arg = argv[i];
      auto equals = arg.find('=');
      if (equals == std::string::npos) {
        std::cerr << "qerno_embed: expected key=file, got " << arg << "\n";
        return 2;
      }
      auto name = "file" + std::to_string(i);
      write_array(out, name, compress(read_file(arg.substr(equals + 1))));
      entries += "    {\"" + arg.substr(0, equals) + "\", " + name + "},\n";
    }
    out << "const PackagedFile entries[] = {\n"
        << entries << "};\n}  // namespace\n"
        << "extern const std::span<const PackagedFile> " << symbol << ";\n"
        << "const std::span<const PackagedFile> " << symbol << "{entries};\n";
  } else if (mode == "text") {
    auto data = read_file(argv[4]);
    out << "}  // namespace\n"
        << "extern const std::string_view " << symbol << ";\n"
        << "extern const std::string_view " << symbol << "Hash;\n"
        << "const std::string_view " << symbol << " = " << string_literal(data) << ";\n"
        << "const std::string_view " << symbol << "Hash = \"" << policy_hash(data) << "\";\n";
  } else if (mode == "bytes") {
    write_array(out, "data", read_file(argv[4]));
    out << "}  // namespace\n"
        << "extern const std::span<const std::uint8_t> " << symbol << ";\n"
        << "const std::span<const std::uint8_t> " << symbol << "{data};\n";
  } else {
    std::cerr << "qerno_embed: unknown mode " << mode << "\n";
    return 2;
  }
  out << "}  // namespace qerno::shell::generated\n";

  // Write only when the text changed, so an unchanged input rebuilds nothing.
  const std::string path = argv[2];
  {
    std::ifstream existing(path, std::ios::binary);
    std::string old{std::istreambuf_iterator<char>(existing), std::istreambuf_iterator<char>()};
    if (existing && old == out.str()) {
      return 0;
    }
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
