/*
 * Checks how the saved list of computers becomes JSON text and is read back, and how a list is
 * cleaned before it is kept. Golden files drive the reader: their text goes through
 * decode_computers_file, and a list that comes out is written again with encode_computers_file to
 * be compared byte for byte. Further tests pin the exact layout, the limits on nesting and size,
 * the cutting of texts, and the sorting and trimming done by normalize_computers.
 */
#include "qerno/desktop/computers_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qerno::desktop {
namespace {

const std::filesystem::path kGolden = QERNO_COMPUTERS_GOLDEN_DIR;

// Binary mode keeps the bytes as stored, which the exact comparisons need. A file that cannot be
// opened records a failure and gives an empty string; EXPECT is used because ASSERT only works in
// functions returning void.
std::string golden(const std::string& name) {
  std::ifstream in(kGolden / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One row per reading rule: the file, and what reading it gives: the list as
// the writer writes it (name.expected.json), or the error.
struct GoldenCase {
  std::string file;
  std::optional<ComputersFileError> error;  // none: read; compare with the expected file
};

TEST(ComputersFileTest, GoldenFiles) {
  using enum ComputersFileError;
  const GoldenCase cases[] = {
      {"only_id", std::nullopt},  // defaults for every key but "id"
      {"empty_list", std::nullopt},
      {"time_max", std::nullopt},  // 64-bit time
      {"ids_out_of_range_and_repeated", std::nullopt},
      {"saved_without_favorite", std::nullopt},
      {"texts_cleaned", std::nullopt},
      {"unknown_keys_ignored", std::nullopt},
      {"newest_first", std::nullopt},
      {"version_2", Version},
      {"version_missing", Unreadable},
      {"computers_missing", Unreadable},
      {"version_string", Unreadable},
      {"favorite_string", Unreadable},
      {"name_null", Unreadable},
      {"id_missing", Unreadable},
      {"repeated_top_key", Unreadable},
      {"repeated_computer_key", Unreadable},
      {"repeated_unknown_key", Unreadable},
      {"trailing_text", Unreadable},
      {"two_values", Unreadable},
      {"nul_then_text", Unreadable},  // a NUL byte does not end the text
      {"negative_time", Unreadable},
      {"negative_zero", Unreadable},
      {"fraction_id", Unreadable},
      {"exponent_version", Unreadable},
      {"id_beyond_32_bits", Unreadable},
      {"version_beyond_32_bits", Unreadable},
      {"time_beyond_64_bits", Unreadable},
      {"top_array", Unreadable},
      {"element_not_object", Unreadable},
      {"computers_object", Unreadable},
      {"invalid_utf8", Unreadable},
      {"lone_surrogate", Unreadable},
      {"comment", Unreadable},
      {"not_json", Unreadable},
      {"empty_file", Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto list = decode_computers_file(golden(c.file + ".json"));
    if (c.error) {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error(), *c.error);
    } else {
      ASSERT_TRUE(list.has_value());
      // Comparing the written text covers defaults, cleaned texts and order at once, so a change
      // to the writer's layout also changes what these rows expect.
      EXPECT_EQ(encode_computers_file(*list), golden(c.file + ".expected.json"));
    }
  }
}

TEST(ComputersFileTest, WrittenLayoutIsExact) {
  // The rows are newest first and their texts already clean, so reading the text back gives an
  // equal list.
  const std::vector<Computer> list = {
      {987654321, "Ayşe\"nin \\ bilgisayarı", "Windows 11", 1700000000, true, "Ev 🏠", true},
      {123456789, "", "", 0, false, std::nullopt, false},
  };
  const std::string text = encode_computers_file(list);
  EXPECT_EQ(text, golden("written_layout.expected.json"));
  EXPECT_EQ(decode_computers_file(text).value(), list);
  EXPECT_EQ(encode_computers_file({}), "{\n  \"version\": 1,\n  \"computers\": []\n}");
}

// The depth must be at least 1, since depth - 1 is unsigned. A depth of 3 gives the object and two
// nested arrays.
std::string nested(std::size_t depth) {
  // The top object is level 1, the unknown key's arrays the rest.
  return "{\"version\": 1, \"computers\": [], \"deep\": " + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST(ComputersFileTest, NestingIsCapped) {
  // The nesting sits under a key the reader ignores, so the cap covers skipped values too.
  EXPECT_TRUE(decode_computers_file(nested(kMaxComputersJsonDepth)).has_value());
  EXPECT_EQ(decode_computers_file(nested(kMaxComputersJsonDepth + 1)).error(),
            ComputersFileError::Unreadable);
}

TEST(ComputersFileTest, SizeIsCapped) {
  const std::string body = "{\"version\": 1, \"computers\": []}";
  // Spaces after the closing brace are valid JSON, so only the length decides between this text
  // and the one a byte longer.
  const std::string at_limit = body + std::string(kMaxComputersFileBytes - body.size(), ' ');
  EXPECT_TRUE(decode_computers_file(at_limit).has_value());
  EXPECT_FALSE(decode_computers_file(at_limit + " ").has_value());
}

TEST(ComputersFileTest, CleanText) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // Literals are split where the next letter is a or b, which a hex escape would otherwise take as
  // another digit. The row with 62 x shows the order of steps: cutting to 64 leaves two spaces at
  // the end, and trimming then takes them off.
  const Case cases[] = {
      {"Ofis", 40, "Ofis"},
      {"   ", 40, ""},
      {"\x01\x1f\x7f", 40, ""},
      {"\xc2\x80\xc2\x9f"
       "a",
       40, "a"},  // U+0080, U+009F: control characters
      {"\xc2\xa0"
       "a b\xe3\x80\x80",
       40, "a b"},  // U+00A0, U+3000 trimmed, inner space kept
      {std::string(70, 'x'), 64, std::string(64, 'x')},
      {std::string(62, 'x') + "  more", 64, std::string(62, 'x')},
      {"ğ" + std::string(50, 'y'), 40, "ğ" + std::string(39, 'y')},  // characters, not bytes
      {"a\x01"
       "b",
       2, "ab"},  // dropped before counting
      {"a\xff"
       "b",
       40,
       "a\xef\xbf\xbd"
       "b"},  // a stray byte becomes U+FFFD
      {"\xe2\x80\x8b"
       "a",
       40,
       "\xe2\x80\x8b"
       "a"},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_and_trim(c.in, c.limit), c.out) << c.in;
  }
}

// Row i gets ID 100000000 + i and time 1000 - i, so a higher ID means an older connection. The
// time is unsigned, which limits count to 1001.
std::vector<Computer> numbered(std::size_t count, bool favorite) {
  std::vector<Computer> list;
  for (std::size_t i = 0; i < count; ++i) {
    Computer c;
    c.id = static_cast<std::uint32_t>(100000000 + i);
    c.last_connected = 1000 - i;  // newest first already
    c.favorite = favorite;
    list.push_back(c);
  }
  return list;
}

TEST(ComputersFileTest, NormalizeTrimsOldestNonFavouritesFirst) {
  auto plain = numbered(51, false);
  normalize_computers(plain);
  ASSERT_EQ(plain.size(), 50u);
  EXPECT_EQ(plain.back().id, 100000049u) << "the 50 newest stay";

  auto favourites = numbered(51, true);
  normalize_computers(favourites);
  ASSERT_EQ(favourites.size(), 50u);
  EXPECT_EQ(favourites.back().id, 100000049u) << "the oldest favourite goes";

  auto mixed = numbered(51, true);
  // Row 10 has time 990 and would stay if age alone decided. As the one non-favourite it goes
  // first, so the oldest row, 100000050 with time 950, is still there at the end.
  mixed[10].favorite = false;  // newer than 40 favourites
  normalize_computers(mixed);
  ASSERT_EQ(mixed.size(), 50u);
  EXPECT_TRUE(
      std::all_of(mixed.begin(), mixed.end(), [](const Computer& c) { return c.favorite; }));
  EXPECT_EQ(mixed.back().id, 100000050u);
}

TEST(ComputersFileTest, NormalizeIsStableAndNewestFirst) {
  std::vector<Computer> list(4);
  // Sorting gives 9, 5, 5, 0. The two rows with time 5 keep their order, 200000000 before
  // 200000002, which an unstable sort would not promise.
  const std::uint64_t times[] = {5, 9, 5, 0};
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].id = static_cast<std::uint32_t>(200000000 + i);
    list[i].last_connected = times[i];
  }
  normalize_computers(list);
  std::vector<std::uint32_t> ids;
  for (const auto& c : list) {
    ids.push_back(c.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{200000001, 200000000, 200000002, 200000003}));
}

}  // namespace
}  // namespace qerno::desktop
