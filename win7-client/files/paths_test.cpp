/*
 * Pins the path rules down with tables of inputs and hand-worked results; no case touches a disk,
 * and file status values are filled in by hand. Cleaning is tested first because root identifiers
 * and the protected-path tests compare cleaned text. Relative paths go through one helper that
 * compares the exact refusal code, so the order in which the rules run is part of what is tested.
 * The last test fixes the text of file versions, which the read commands compare as plain strings.
 */
#include "win7-client/files/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkoran::files {
namespace {

// A tick is 100 ns long, so the time word of a version is (ticks - kEpochTicks) * 100.
constexpr std::int64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in file-time ticks

// The volume decides what ".." may remove. After a root separator, surplus ".." elements vanish,
// while a relative path keeps them, so "a\..\..\b" becomes "..\b". "C:" has no root separator; its
// empty remainder cleans to "." and gives "C:.", which is not the same path as "C:\".
TEST(CleanNativePath, SettlesSeparatorsAndDotsButKeepsTheVolume) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"C:/a//b/./c/../d/", "C:\\a\\b\\d"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\a\\..", "C:\\"},
      {"C:\\..\\..\\x", "C:\\x"},  // nothing above the root
      {"C:", "C:."},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {"\\\\server\\share\\x\\..\\..", "\\\\server\\share\\"},
      {"\\\\?\\C:\\a\\.\\b\\", "\\\\?\\C:\\a\\b"},
      {"C:\\Пользователи\\\\Боб\\", "C:\\Пользователи\\Боб"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNativePath(c.in), c.out) << c.in;
}

// The parent is what stands before the last separator, so "C:\a\b\" yields "C:\a\b" and not
// "C:\a". Callers that want the containing directory must pass a path without a trailing
// separator. lastNativeElement differs: it ignores that separator.
TEST(CleanNativePath, ParentEndsAtTheVolumeRootWhichIsItsOwnParent) {
  EXPECT_EQ(parentNativePath("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(parentNativePath("C:\\a"), "C:\\");
  EXPECT_EQ(parentNativePath("C:\\"), "C:\\");
  EXPECT_EQ(parentNativePath("C:\\a\\b\\"), "C:\\a\\b");
  EXPECT_EQ(lastNativeElement("C:\\Users\\Bob\\Документы\\"), "Документы");
  EXPECT_EQ(lastNativeElement("D:\\"), "D:\\");
}

TEST(RootID, SpellingsOfOnePathGiveOneIdentifier) {
  // SHA-256 prefixes computed with Python's hashlib over the cleaned,
  // lower-cased UTF-8 text.
  EXPECT_EQ(rootID("C:\\Users\\Bob\\Data"), "4184570b33dadb452ac04c00");
  EXPECT_EQ(rootID("c:/USERS//bob/./Temp/../DATA/"), "4184570b33dadb452ac04c00");
  EXPECT_EQ(rootID("C:\\Пользователи\\БОБ"), "85bf8d61fce5acce6e41cf0a");
  // This is the form chooseRoot hashes: path, "|" and anchor. A last digit of 0 or 1 in the file
  // index is enough to give another identifier, so a folder recreated under the same path does not
  // inherit the old one.
  EXPECT_EQ(rootID("C:\\Data|1234abcd-0001000000000010"), "a5f7ca45c1e5ff1cb980a451");
  EXPECT_NE(rootID("C:\\Data|1234abcd-0001000000000010"),
            rootID("C:\\Data|1234abcd-0001000000000011"));
}

struct RelativeCase {
  std::string path;
  std::string code;  // empty: valid
};

// Runs a table through relativeFilePath. The error is read only when the check failed: gtest
// evaluates the streamed message of EXPECT_TRUE on failure alone, and a valid result has no error
// to read.
void expectRelative(const std::vector<RelativeCase>& cases) {
  for (const auto& c : cases) {
    const auto checked = relativeFilePath(c.path);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << "'" << c.path << "': " << checked.error().text;
    } else {
      // ASSERT leaves this helper at once, since error() must not be called on a success; the
      // remaining cases of the table are then not run.
      ASSERT_FALSE(checked) << "'" << c.path << "' passed";
      EXPECT_EQ(checked.error().text, c.code) << "'" << c.path << "'";
    }
  }
}

// Names that come close to a rule without breaking it. Device numbers run from 1 to 9, so COM0 and
// LPT10 pass, and a device name must be the whole part before the first dot, so "console.txt"
// passes. The trash name is refused only at the start of a component.
TEST(RelativeFilePath, ValidNamesIncludingTheGrammarsLooseEnds) {
  expectRelative({
      {"", ""},
      {"a", ""},
      {"a/b/c.txt", ""},
      {"COM0", ""},
      {"LPT10", ""},
      {"CONSOLE", ""},
      {"console.txt", ""},
      {"nul_file", ""},
      {"a..b", ""},
      {".hidden", ""},
      {" leading space", ""},
      {"tab\there", ""},
      {"Отчёт за май.docx", ""},
      {"x.velkoran-trash", ""},
      {"CON .txt", ""},  // no device name by the grammar; the guard must catch what it opens
      {"COM\u00b9", ""},
  });
}

// Windows drops trailing dots and spaces from ordinary path names, so "a." and "a " could open "a"
// under a second spelling. Leading, trailing and doubled slashes all fail as empty components.
TEST(RelativeFilePath, ShapeErrorsAreInvalid) {
  const std::string code(message::kInvalidRelativePath);
  expectRelative({
      {"/a", code},
      {"a/", code},
      {"a//b", code},
      {".", code},
      {"..", code},
      {"a/./b", code},
      {"a/../b", code},
      {"a.", code},
      {"a ", code},
      {"a/b./c", code},
      {"a/b /c", code},
      {"C:\\Windows", code},
      {"C:/Windows", code},
      {"//server/share", code},
  });
}

TEST(RelativeFilePath, EveryForbiddenCharacterIsInvalid) {
  // The length is given explicitly because the list starts with a NUL, which would otherwise end
  // the string at once. The character is placed in the second component to show that the check
  // reaches past the first.
  for (char c : std::string("\0\n\r\"*:<>?\\|", 11)) {
    const auto path = std::string("dir/a") + c + "b";
    const auto checked = relativeFilePath(path);
    ASSERT_FALSE(checked) << "character " << int(c);
    EXPECT_EQ(checked.error().text, message::kInvalidRelativePath) << "character " << int(c);
  }
}

// The limit is 1024 bytes, not characters: 512 two-byte letters just fit and one more byte fails.
// Separators count too, as 511 + 1 + 512 = 1024 shows.
TEST(RelativeFilePath, LengthCountsBytes) {
  const std::string code(message::kInvalidRelativePath);
  std::string cyrillic;
  for (int i = 0; i < 512; ++i) cyrillic += "я";  // two bytes each
  expectRelative({
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), code},
      {cyrillic, ""},
      {cyrillic + "a", code},
      {std::string(511, 'a') + "/" + std::string(512, 'b'), ""},
  });
}

// The same prefix rule, in any case, hides entries in Command::listing, so a name the listing
// leaves out cannot be addressed by a path either.
TEST(RelativeFilePath, TrashNameInAnyCaseAndAsPrefixIsInvalid) {
  const std::string code(message::kInvalidRelativePath);
  expectRelative({
      {".velkoran-trash", code},
      {".VELKORAN-TRASH", code},
      {"a/.Velkoran-Trash/b", code},
      {".velkoran-trash-old", code},
      {".velkoran-trashcan.txt", code},
  });
}

// The text before the first dot is compared, so "PrN.tar.gz" is refused, and a directory component
// is tested just like the last one.
TEST(RelativeFilePath, ReservedDeviceNamesInAnyCaseWithExtensions) {
  const std::string code(message::kReservedDeviceName);
  expectRelative({
      {"nul.txt", code},
      {"dir/nul.txt", code},
      {"nul.txt/below", code},
      {"Com1", code},
      {"lpt9.log", code},
      {"AUX", code},
      {"con", code},
      {"PrN.tar.gz", code},
      {"COM9", code},
      {"lPt1.", std::string(message::kInvalidRelativePath)},  // the dot rule comes first
  });
}

// Forbidden characters are looked for in the whole path first, then the components are judged from
// left to right. Reordering the checks would change the code a caller receives.
TEST(RelativeFilePath, FirstFailingRuleAndComponentDecide) {
  expectRelative({
      {"nul/..", std::string(message::kReservedDeviceName)},  // the earlier component fails first
      {"../nul", std::string(message::kInvalidRelativePath)},
      {"nul/a:b",
       std::string(message::kInvalidRelativePath)},  // forbidden characters before components
      {".velkoran-trash/con", std::string(message::kInvalidRelativePath)},
  });
}

class ProtectedPaths : public ::testing::Test {
 protected:
  const std::vector<std::string> dirs{"C:\\Users\\Bob\\AppData\\Local\\Velkoran",
                                      "C:\\Program Files\\Velkoran"};
};

// A match must end at a separator, or "VelkoranX" would count as inside "Velkoran". Paths are
// cleaned before the comparison, so ".." can lead both out of a protected directory and into one.
TEST_F(ProtectedPaths, TheDirectoriesAndWhatIsInsideThem) {
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {"C:\\Users\\Bob\\AppData\\Local\\Velkoran", true},
      {"C:\\Users\\Bob\\AppData\\Local\\Velkoran\\profile\\x.dpapi", true},
      {"c:/users/bob/appdata/local/VELKORAN/", true},
      {"C:\\Users\\Bob\\AppData\\Local\\VelkoranX", false},  // a sibling sharing its letters
      {"C:\\Users\\Bob\\AppData\\Local\\Velkoran.old\\x", false},
      {"C:\\Users\\Bob\\AppData\\Local", false},
      {"C:\\Users\\Bob\\AppData\\Local\\Velkoran\\..\\Other", false},
      {"C:\\Temp\\..\\Program Files\\Velkoran\\velkoran.exe", true},
      {"C:\\Program Files\\Velkoran\\", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fileProtected(c.path, dirs), c.inside) << c.path;
}

// The opposite direction of fileProtected: ancestors count, descendants do not. Only the directory
// itself satisfies both tests, so code that must exclude both cases has to ask both functions.
// "C:\" already ends in a separator, and a prefix test that added a second one would miss it.
TEST_F(ProtectedPaths, TreeTestCoversEveryAncestorButNoSubdirectory) {
  const struct {
    std::string path;
    bool contains;
  } cases[] = {
      {"C:\\Program Files\\Velkoran", true},
      {"C:\\Program Files", true},
      {"c:\\program files\\", true},
      {"C:\\", true},
      {"C:\\Users\\Bob", true},
      {"C:\\Program Files\\Velkoran\\plugins", false},
      {"C:\\Program", false},  // begins with the letters, is no ancestor
      {"C:\\Program Files (x86)", false},
      {"D:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileProtectedTree(c.path, dirs), c.contains) << c.path;
}

TEST_F(ProtectedPaths, AnUnknownDirectoryProtectsNothing) {
  const std::vector<std::string> none{"", ""};
  EXPECT_FALSE(fileProtected("C:\\anything", none));
  EXPECT_FALSE(fileProtectedTree("C:\\", none));
}

// The words are size, nanoseconds since 1970 and mode. Size 34 is 0x22; a directory's size is
// written as 0 whatever its status says. Read-only clears the write bits: 0x1b6 (octal 666)
// becomes 0x124 (444), and 0x1ff becomes 0x16d under the directory bit. A time before 1970 keeps
// its minus sign, hence the double dash.
TEST(FileVersion, SizeTimeAndModeWords) {
  auto entry = [](std::uint32_t attributes, std::int64_t size, std::int64_t ticks) {
    EntryInfo info;
    info.attributes = attributes;
    info.size = size;
    info.lastWrite = ticks;
    return info;
  };
  const std::int64_t oneSecond = kEpochTicks + 10'000'000;  // 1e9 ns = 0x3b9aca00
  // For tick 0 the product is -11644473600000000000 ns, below the 64-bit range; adding 2^64 gives
  // 6802270473709551616, which is 0x5e6684f4b3960000.
  const struct {
    EntryInfo info;
    std::string version;
  } cases[] = {
      {entry(0x20, 34, oneSecond), "22-3b9aca00-1b6"},
      {entry(0x20 | kAttributeReadOnly, 34, oneSecond), "22-3b9aca00-124"},
      {entry(kAttributeDirectory, 4096, oneSecond), "0-3b9aca00-800001ff"},
      {entry(kAttributeDirectory | kAttributeReadOnly, 0, oneSecond), "0-3b9aca00-8000016d"},
      {entry(0x20, 0, kEpochTicks - 10'000'000), "0--3b9aca00-1b6"},
      {entry(0x20, 0x123456789, kEpochTicks), "123456789-0-1b6"},
      // The year 1601 overflows the nanoseconds; they wrap as 64-bit numbers do.
      {entry(0x20, 1, 0), "1-5e6684f4b3960000-1b6"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileVersion(c.info), c.version);
}

}  // namespace
}  // namespace velkoran::files
