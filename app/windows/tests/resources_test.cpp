// The resources of qerno-remote.exe, linked into this test program exactly
// as into the program, read back through the Win32 calls: the icon group and
// each of its images, the default window icon, the version block and the
// manifest's effect.
#include "png_pixels.h"
#include "qerno/shell/icon.h"
#include "qerno/shell/win32/module_icon.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qerno::windows_resources {
namespace {

constexpr WORD kEnglishUnitedStates = 1033;
// The sizes of the icon group's images, resources 1 to 6 in this order.
constexpr std::array<int, 6> kIconSizes = {16, 24, 32, 48, 64, 256};

// The resource types of winuser.h (RT_ICON, ...) in the form the wide
// calls take; this program is not built with UNICODE.
LPCWSTR wide(LPSTR type) {
  return MAKEINTRESOURCEW(reinterpret_cast<std::uintptr_t>(type));
}

std::span<const std::uint8_t> resource(LPSTR type_id, int id) {
  const LPCWSTR type = wide(type_id);
  HRSRC found = FindResourceExW(nullptr, type, MAKEINTRESOURCEW(id), kEnglishUnitedStates);
  if (found == nullptr) {
    return {};
  }
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) {
    return {};
  }
  return {static_cast<const std::uint8_t*>(bytes), SizeofResource(nullptr, found)};
}

std::vector<WORD> languages(LPSTR type, int id) {
  std::vector<WORD> found;
  EnumResourceLanguagesW(
      nullptr, wide(type), MAKEINTRESOURCEW(id),
      [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR into) -> BOOL {
        reinterpret_cast<std::vector<WORD>*>(into)->push_back(language);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&found));
  return found;
}

std::vector<std::uintptr_t> resource_types() {
  std::vector<std::uintptr_t> found;
  EnumResourceTypesW(
      nullptr,
      [](HMODULE, LPWSTR type, LONG_PTR into) -> BOOL {
        reinterpret_cast<std::vector<std::uintptr_t>*>(into)->push_back(
            IS_INTRESOURCE(type) ? reinterpret_cast<std::uintptr_t>(type) : ~std::uintptr_t{0});
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&found));
  std::sort(found.begin(), found.end());
  return found;
}

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le16(bytes, at) | std::uint32_t{le16(bytes, at + 2)} << 16;
}
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// One entry of the icon group as the resource holds it (14 bytes each after
// a 6-byte header).
struct GroupEntry {
  int width, height, colours, planes, bits;
  std::uint32_t bytes;
  int id;
};

std::vector<GroupEntry> group_entries(std::span<const std::uint8_t> group) {
  std::vector<GroupEntry> entries;
  if (group.size() < 6 || le16(group, 0) != 0 || le16(group, 2) != 1) {
    return entries;
  }
  const std::size_t count = le16(group, 4);
  for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
    const std::size_t at = 6 + 14 * i;
    entries.push_back({group[at], group[at + 1], group[at + 2], le16(group, at + 4),
                       le16(group, at + 6), le32(group, at + 8), le16(group, at + 12)});
  }
  return entries;
}

// The first pixel where `got` and `want` differ, as text; empty when equal.
std::string first_difference(const shell::RgbaImage& got, const PngPixels& want) {
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + " x " + std::to_string(got.height);
  }
  if (got.rgba.size() != want.rgba.size()) {
    return "byte count " + std::to_string(got.rgba.size());
  }
  auto [at, _] = std::mismatch(got.rgba.begin(), got.rgba.end(), want.rgba.begin());
  if (at == got.rgba.end()) {
    return {};
  }
  const auto pixel = static_cast<std::size_t>(at - got.rgba.begin()) / 4;
  std::string text = "pixel " + std::to_string(pixel % got.width) + ", " +
                     std::to_string(pixel / got.width) + ": got";
  for (int c = 0; c < 4; ++c) {
    text += " " + std::to_string(got.rgba[pixel * 4 + c]);
  }
  text += ", want";
  for (int c = 0; c < 4; ++c) {
    text += " " + std::to_string(want.rgba[pixel * 4 + c]);
  }
  return text;
}

std::optional<PngPixels> png_of_size(std::uint32_t width, std::uint32_t height) {
  for (const auto& png : kIconPngs) {
    if (png.width == width && png.height == height) {
      return png;
    }
  }
  return std::nullopt;
}

TEST(ProgramResources, AreTheIconsVersionBlockAndManifestInEnglishUnitedStates) {
  const auto as_type = [](LPSTR type) { return reinterpret_cast<std::uintptr_t>(type); };
  EXPECT_EQ(resource_types(),
            (std::vector<std::uintptr_t>{as_type(RT_ICON), as_type(RT_GROUP_ICON),
                                         as_type(RT_VERSION), as_type(RT_MANIFEST)}));
  const std::vector<WORD> english = {kEnglishUnitedStates};
  EXPECT_EQ(languages(RT_GROUP_ICON, shell::kDefaultIconResource), english);
  for (int id = 1; id <= 6; ++id) {
    EXPECT_EQ(languages(RT_ICON, id), english) << "icon " << id;
  }
  EXPECT_EQ(languages(RT_VERSION, 1), english);
  EXPECT_EQ(languages(RT_MANIFEST, 1), english);
}

TEST(IconGroup, ListsSixPngImagesFrom16To256Pixels) {
  auto group = resource(RT_GROUP_ICON, shell::kDefaultIconResource);
  ASSERT_FALSE(group.empty());
  const auto entries = group_entries(group);
  ASSERT_EQ(entries.size(), kIconSizes.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int size = kIconSizes[i];
    const auto& entry = entries[i];
    SCOPED_TRACE(::testing::Message() << "entry " << i << ", " << size << " pixels");
    EXPECT_EQ(entry.id, static_cast<int>(i) + 1);
    // The group writes 256 as 0.
    EXPECT_EQ(entry.width, size % 256);
    EXPECT_EQ(entry.height, size % 256);
    EXPECT_EQ(entry.colours, 0);
    EXPECT_EQ(entry.planes, 1);
    EXPECT_EQ(entry.bits, 32);
    // The system picks this image when asked for this size.
    std::vector<std::uint8_t> directory(group.begin(), group.end());
    EXPECT_EQ(LookupIconIdFromDirectoryEx(directory.data(), TRUE, size, size, LR_DEFAULTCOLOR),
              entry.id);

    auto image = resource(RT_ICON, entry.id);
    ASSERT_EQ(image.size(), entry.bytes);
    ASSERT_GE(image.size(), 26u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), image.begin()))
        << "not stored as PNG";
    EXPECT_EQ(be32(image, 16), static_cast<std::uint32_t>(size));
    EXPECT_EQ(be32(image, 20), static_cast<std::uint32_t>(size));
    EXPECT_EQ(image[24], 8) << "bit depth";
    EXPECT_EQ(image[25], 6) << "colour type RGBA";
  }
}

TEST(IconGroup, EachSizeLoadsWithThePixelsOfItsPng) {
  ASSERT_EQ(kIconPngs.size(), kIconSizes.size());
  shell::win32::ModuleIconResources resources;
  for (std::size_t i = 0; i < kIconSizes.size(); ++i) {
    const int size = kIconSizes[i];
    SCOPED_TRACE(::testing::Message() << size << " pixels");
    ASSERT_EQ(kIconPngs[i].width, static_cast<std::uint32_t>(size));
    auto pixels = resources.load_icon(shell::kDefaultIconResource, size, size);
    ASSERT_TRUE(pixels) << pixels.error();
    auto image = shell::icon_to_rgba(pixels->width, pixels->height, pixels->bgra, pixels->mask);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(first_difference(*image, kIconPngs[i]), "");
  }
}

TEST(DefaultWindowIcon, IsTheIconAtTheSystemsStandardSize) {
  shell::win32::ModuleIconResources resources;
  auto icon = shell::default_window_icon(resources);
  ASSERT_TRUE(icon);
  const auto width =
      static_cast<std::uint32_t>(shell::icon_request_size(GetSystemMetrics(SM_CXICON)));
  const auto height =
      static_cast<std::uint32_t>(shell::icon_request_size(GetSystemMetrics(SM_CYICON)));
  EXPECT_EQ(icon->width, width);
  EXPECT_EQ(icon->height, height);
  // At a size the group holds, the image is that PNG's, unscaled.
  if (auto png = png_of_size(width, height)) {
    EXPECT_EQ(first_difference(*icon, *png), "");
  }
}

// The version block of this program's file.
class VersionBlock {
 public:
  VersionBlock() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    block_.resize(size);
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block_.data())) {
      block_.clear();
    }
  }

  bool empty() const { return block_.empty(); }

  std::span<const std::uint8_t> value(const wchar_t* path) {
    void* found = nullptr;
    UINT length = 0;
    if (block_.empty() || !VerQueryValueW(block_.data(), path, &found, &length)) {
      return {};
    }
    return {static_cast<const std::uint8_t*>(found), length};
  }

  // A string of the table "000004b0", in UTF-8; none when it is absent.
  std::optional<std::string> text(const std::wstring& name) {
    const std::wstring path = L"\\StringFileInfo\\000004b0\\" + name;
    void* found = nullptr;
    UINT length = 0;
    if (block_.empty() || !VerQueryValueW(block_.data(), path.c_str(), &found, &length)) {
      return std::nullopt;
    }
    std::wstring_view wide(static_cast<const wchar_t*>(found), length);
    while (!wide.empty() && wide.back() == L'\0') {
      wide.remove_suffix(1);
    }
    return std::string(wide.begin(), wide.end());  // the values are ASCII
  }

 private:
  std::vector<std::uint8_t> block_;
};

TEST(VersionBlock, NamesTheProgramAndItsVersion) {
  VersionBlock block;
  ASSERT_FALSE(block.empty());

  auto fixed_bytes = block.value(L"\\");
  ASSERT_EQ(fixed_bytes.size(), sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed{};
  std::memcpy(&fixed, fixed_bytes.data(), sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  // 0.1.0.0: major and minor in the high word, patch and build in the low.
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00000001u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(fixed.dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed.dwFileFlags, 0u);
  EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed.dwFileSubtype, 0u);
  EXPECT_EQ(fixed.dwFileDateMS, 0u);
  EXPECT_EQ(fixed.dwFileDateLS, 0u);

  auto translation = block.value(L"\\VarFileInfo\\Translation");
  ASSERT_EQ(translation.size(), 4u) << "one language and code page";
  EXPECT_EQ(le16(translation, 0), 0x0000) << "language neutral";
  EXPECT_EQ(le16(translation, 2), 0x04B0) << "Unicode";

  struct Case {
    const wchar_t* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {L"FileDescription", "qerno Remote"}, {L"FileVersion", "0.1.0"},
      {L"ProductName", "qerno Remote"},     {L"ProductVersion", "0.1.0"},
      {L"CompanyName", std::nullopt},       {L"OriginalFilename", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    EXPECT_EQ(block.text(c.name), c.want);
  }
}

TEST(Manifest, GivesTheProgramVersion6OfTheCommonControls) {
  // The manifest's dependency makes the loader take the controls library
  // from the side-by-side assembly of version 6.0; without it the program
  // gets the old one from the system folder.
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(controls, path.data(), static_cast<DWORD>(path.size())));
  FreeLibrary(controls);
  std::string lower(path.begin(), path.end());  // the folder names are ASCII
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("\\winsxs\\"), std::string::npos) << lower;
  EXPECT_NE(lower.find("microsoft.windows.common-controls_6595b64144ccf1df_6.0."),
            std::string::npos)
      << lower;
}

}  // namespace
}  // namespace qerno::windows_resources
