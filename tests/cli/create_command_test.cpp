/*
 * These tests drive the `create` subcommand by running the built executable in a scratch directory
 * and reading the result back. They check the result with `info --json` and with the package's raw
 * bytes. The fixture writes an Intel HEX image with a gap and a six-byte binary, and its Files()
 * listing shows what each run left in the directory. Most tests run a table of cases under
 * SCOPED_TRACE, matching an exit status and a fragment of stderr or stdout. Exit status 2 goes
 * with argument errors and 3 with image errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash {
namespace {

using test::Bytes;
using test::RunPkgflash;

class CreateCommand : public testing::Test {
 protected:
  // Members are initialized in declaration order, so dir must stay first: hex, binary and out are
  // all built from it.
  test::ScratchDir dir;
  // Bytes 0..15 at 0x0000 and 0xA0 0xA1 at 0x0020: a gap of 16 bytes between.
  std::string hex = dir.Write("cpu.hex", std::string(":10000000000102030405060708090A0B0C0D0E0F78\n"
                                                     ":02002000A0A19D\n"
                                                     ":00000001FF\n"))
                        .string();
  // Six bytes; their size and their place at the very end of the package are checked below.
  std::string binary = dir.Write("io.bin", Bytes{0x0C, 0x94, 0x00, 0x01, 0xFF, 0x00}).string();
  // Only a path: the fixture does not create it, so Files() starts with just the two images.
  std::string out = (dir.path() / "out.pkg").string();

  // Sorted because directory_iterator gives no fixed order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(file.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Mixes a 32-hex-digit target with a short text target, and Cyrillic descriptions with ASCII ones.
TEST_F(CreateCommand, WritesWhatInfoShowsBack) {
  const auto created = RunPkgflash({"create", out, "--description", "Пакет для изделия 7",
                                    "--entry", "00112233445566778899AABBCCDDEEFF", "Процессор", hex,
                                    "--entry", "IO", "IO board", binary});
  ASSERT_EQ(created.exit_status, 0) << created.err;
  EXPECT_EQ(created.err, "");

  const auto info = RunPkgflash({"info", out, "--json"});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  const auto json = nlohmann::json::parse(info.out);
  EXPECT_EQ(json["description"], "Пакет для изделия 7");
  ASSERT_EQ(json["entry_count"], 2);
  // The hex target comes back lowercased. "IO" comes back as its ASCII bytes 0x49 0x4F followed by
  // zeros to 16 bytes.
  EXPECT_EQ(json["entries"][0]["target_id"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(json["entries"][0]["description"], "Процессор");
  // 0x22 = 34 bytes: from address 0x0000 through 0x0021, the last of the two bytes at 0x0020.
  EXPECT_EQ(json["entries"][0]["size"], 0x22);
  EXPECT_EQ(json["entries"][1]["target_id"], "494f0000000000000000000000000000");
  EXPECT_EQ(json["entries"][1]["description"], "IO board");
  EXPECT_EQ(json["entries"][1]["size"], 6);

  // The images as they stand in the file: the HEX gap filled with 0xFF.
  const Bytes file = test::ReadFile(out);
  const std::size_t first_image = 50 + 60;
  // Guards the slice below against reading past a file too short to hold the first image at offset
  // 110.
  ASSERT_GE(file.size(), first_image + 0x22);
  Bytes expected(0x22, 0xFF);
  // 0x00..0x0F hold 0..15, 0x10..0x1F keep the 0xFF fill, and 0x20 and 0x21 hold 0xA0 0xA1.
  for (std::uint8_t i = 0; i < 16; ++i) expected[i] = i;
  expected[0x20] = 0xA0;
  expected[0x21] = 0xA1;
  EXPECT_EQ(Bytes(file.begin() + first_image, file.begin() + first_image + 0x22), expected);
  // The binary is compared against the file's last six bytes, so nothing may follow the second
  // image.
  EXPECT_EQ(Bytes(file.end() - 6, file.end()), (Bytes{0x0C, 0x94, 0x00, 0x01, 0xFF, 0x00}));
  // No temporary or extra file is left beside the output.
  EXPECT_EQ(Files(), (std::vector<std::string>{"cpu.hex", "io.bin", "out.pkg"}));
}

TEST_F(CreateCommand, RefusesAndWritesNothing) {
  // 500001 is one byte over the 500000-byte limit the message names.
  const std::string big = dir.Write("big.bin", Bytes(500001, 0)).string();
  const std::string bad_hex =
      dir.Write("bad.hex", std::string(":00000001FF\n").insert(0, ":0100000042BC\n")).string();
  std::vector<std::string> seventeen = {"create", out, "--description", "x"};
  // Seventeen copies of the same entry, one more than the 16 allowed.
  for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {"--entry", "t", "d", binary});

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
    std::string err;  // a part of stderr
  };
  // The "entry with two values" case has an empty err, which find always matches, so only its exit
  // status is checked.
  const std::vector<Case> cases = {
      {"33-character description",
       {"create", out, "--description", std::string(33, 'x'), "--entry", "t", "d", binary}, 2,
       "--description is longer than the 32 characters"},
      {"Ё in an entry description",
       {"create", out, "--description", "x", "--entry", "t", "Ёмкость", binary}, 2,
       "--entry #1 DESCRIPTION holds the character \"Ё\" (U+0401)"},
      {"bad target id",
       {"create", out, "--description", "x", "--entry", "a-target-id-far-too-long", "d", binary}, 2,
       "--entry #1 TARGET: "},
      {"17 entries", seventeen, 2, "17 entries given; a package holds at most 16"},
      {"no entry", {"create", out, "--description", "x"}, 2, "--entry"},
      {"no description", {"create", out, "--entry", "t", "d", binary}, 2, "--description"},
      {"entry with two values", {"create", out, "--description", "x", "--entry", "t", "d"}, 2, ""},
      {"image over 500000 bytes",
       {"create", out, "--description", "x", "--entry", "t", "d", big}, 3,
       "big.bin: 500001 bytes; an image may hold at most 500000"},
      {"HEX checksum", {"create", out, "--description", "x", "--entry", "t", "d", bad_hex}, 3,
       "bad.hex:1: checksum mismatch"},
      {"missing image",
       {"create", out, "--description", "x", "--entry", "t", "d", binary, "--entry", "u", "e",
        (dir.path() / "none.bin").string()},
       3, "none.bin: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RunPkgflash(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // After every refusal the directory holds only the inputs: no out.pkg, partial or complete.
    EXPECT_EQ(Files(), (std::vector<std::string>{"bad.hex", "big.bin", "cpu.hex", "io.bin"}));
  }
}

// What goes in is what the name (or --format) says, and create shows it.
TEST_F(CreateCommand, ReadsEachImageInTheFormatItsNameOrFormatSays) {
  // One data byte at address 0x0002. Sizes count from address 0, so this gives 3 bytes, the first
  // two filled, as the 0x22 case shows.
  const std::string hex_text = ":0100020042BB\r\n:00000001FF\r\n";
  // A UTF-8 byte order mark in front, CRLF line ends and a trailing 0x1A, all under an uppercase
  // .HEX name.
  const std::string edited = dir.Write("edited.HEX", "\xEF\xBB\xBF" + hex_text + "\x1A").string();
  // The name decides: this HEX text is packed byte for byte, and its size is text_size.
  const std::string hex_as_bin = dir.Write("looks-like-hex.bin", hex_text).string();
  const std::string hex_as_txt = dir.Write("image.txt", hex_text).string();
  const std::string ihx = dir.Write("image.ihx", hex_text).string();
  const auto text_size = static_cast<int>(hex_text.size());
  struct Case {
    const char* name;
    std::vector<std::string> entry;  // what follows --description
    std::vector<std::string> lines;  // each a part of stdout
    std::vector<int> sizes;
  };
  const std::vector<Case> cases = {
      {"BOM, CRLF and 0x1A in a .HEX file",
       {"--entry", "t", "d", edited},
       {"entry 1: " + edited + ", Intel HEX, 3 bytes, addresses 0x0002-0x0002\n"},
       {3}},
      {"HEX text named .bin is packed as it stands",
       {"--entry", "t", "d", hex_as_bin},
       {"entry 1: " + hex_as_bin + ", binary, " + std::to_string(text_size) + " bytes\n"},
       {text_size}},
      {".ihx is Intel HEX", {"--entry", "t", "d", ihx}, {"Intel HEX, 3 bytes"}, {3}},
      {"--format hex for a .txt name", {"--format", "hex", "--entry", "t", "d", hex_as_txt}, {"Intel HEX"}, {3}},
      {"--format applies to the next entry only",
       {"--format", "bin", "--entry", "t", "d", ihx, "--entry", "u", "e", ihx},
       {"entry 1: " + ihx + ", binary, ", "entry 2: " + ihx + ", Intel HEX, 3 bytes"},
       {text_size, 3}},
      {"empty DESCRIPTION", {"--entry", "t", "", binary}, {"entry 1: " + binary + ", binary, 6 bytes\n"}, {6}},
      {"--format=hex", {"--format=hex", "--entry", "t", "d", hex_as_txt}, {"Intel HEX, 3 bytes"}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // --force is needed because each case writes over the package left by the one before; the
    // empty description must be accepted.
    std::vector<std::string> arguments = {"create", out, "--force", "--description", ""};
    arguments.insert(arguments.end(), c.entry.begin(), c.entry.end());
    const auto created = RunPkgflash(arguments);
    ASSERT_EQ(created.exit_status, 0) << created.err;
    for (const std::string& line : c.lines) EXPECT_NE(created.out.find(line), std::string::npos) << created.out;
    const auto info = RunPkgflash({"info", out, "--json"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    const auto json = nlohmann::json::parse(info.out);
    // The number of entries and each size are compared in order.
    ASSERT_EQ(json["entries"].size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(json["entries"][i]["size"], c.sizes[i]);
  }
}

TEST_F(CreateCommand, RefusesImagesAndTextsThatWouldNotBeWhatWasMeant) {
  const std::string comment = dir.Write("comment.hex", std::string(":0100000042BD\n; прошивка\n:00000001FF\n")).string();
  const std::string no_colon = dir.Write("plain.hex", std::string("0100000042BD\n:00000001FF\n")).string();
  const std::string eof_inside = dir.Write("cut.hex", std::string(":0100000042BD\n\x1A\n:00000001FF\n")).string();
  const std::string empty = dir.Write("empty.bin", Bytes{}).string();
  const std::string no_data = dir.Write("nodata.hex", std::string(":00000001FF\n")).string();
  const std::string empty_record = dir.Write("nodata2.hex", std::string(":00010000FF\n:00000001FF\n")).string();
  // A colon followed by the byte 0xE9 and '0', which together are not two hex digits.
  const std::string latin = dir.Write("latin.hex", std::string(":\xe9" "0\n")).string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after OUT
    int exit_status;
    std::string err;  // a part of stderr
  };
  const std::vector<Case> cases = {
      {"non-ASCII comment in HEX", {"--description", "x", "--entry", "t", "d", comment}, 3,
       "comment.hex:2: a record must begin with ':'"},
      {"HEX line without ':'", {"--description", "x", "--entry", "t", "d", no_colon}, 3,
       "plain.hex:1: a record must begin with ':'"},
      {"0x1A before the end record", {"--description", "x", "--entry", "t", "d", eof_inside}, 3, "cut.hex:2: "},
      {"empty binary", {"--description", "x", "--entry", "t", "d", empty}, 3, "empty.bin: image is empty"},
      {"HEX without data", {"--description", "x", "--entry", "t", "d", no_data}, 3, "nodata.hex: image is empty"},
      {"HEX whose only data record is empty", {"--description", "x", "--entry", "t", "d", empty_record}, 3,
       "nodata2.hex: image is empty"},
      // The byte is shown, not sent to the terminal raw.
      {"a Latin-1 byte in HEX", {"--description", "x", "--entry", "t", "d", latin}, 3,
       "latin.hex:1: \"\\xe90\" is not a hex byte"},
      {"empty TARGET", {"--description", "x", "--entry", "", "d", binary}, 2,
       "--entry #1 TARGET: target id is empty"},
      {"newline in TARGET", {"--description", "x", "--entry", "a\nb", "d", binary}, 2, "not printable ASCII"},
      {"newline in the description", {"--description", "two\nlines", "--entry", "t", "d", binary}, 2,
       "--description holds the control character U+000A"},
      {"DEL in an entry description", {"--description", "x", "--entry", "t", "d\x7F", binary}, 2,
       "--entry #1 DESCRIPTION holds the control character U+007F"},
      {"two values, then an option", {"--description", "x", "--entry", "t", "d", "--force"}, 2,
       "--entry #1 was given \"t\" \"d\" (2 of 3 values); it expects TARGET DESCRIPTION IMAGE"},
      {"second entry with one value", {"--description", "x", "--entry", "t", "d", binary, "--entry", "u"}, 2,
       "--entry #2 was given \"u\" (1 of 3 values)"},
      {"four values", {"--description", "x", "--entry", "t", "d", binary, "extra"}, 2,
       "--entry #1 takes 3 values (TARGET DESCRIPTION IMAGE); \"extra\" is one too many"},
      {"unknown format", {"--description", "x", "--format", "srec", "--entry", "t", "d", binary}, 2,
       "--format \"srec\": expected hex or bin"},
      {"format after the last entry", {"--description", "x", "--entry", "t", "d", binary, "--format", "hex"}, 2,
       "--format is not followed by an --entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OUT always comes right after the command; each case supplies the rest.
    std::vector<std::string> arguments = {"create", out};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = RunPkgflash(arguments);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // No refused run may leave an output file.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(CreateCommand, ReplacesAnExistingOutputOnlyWithForce) {
  dir.Write("out.pkg", std::string("old"));
  const std::vector<std::string> arguments = {"create", out, "--description", "x",
                                              "--entry", "t", "d", binary};
  // Without --force the existing file is refused, and its three bytes must be untouched.
  const auto refused = RunPkgflash(arguments);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
  EXPECT_EQ(test::ReadFile(out), (Bytes{'o', 'l', 'd'}));

  auto forced_arguments = arguments;
  forced_arguments.push_back("--force");
  const auto forced = RunPkgflash(forced_arguments);
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  // The replacement must be a package info accepts, and Files() shows no leftover beside it.
  EXPECT_EQ(RunPkgflash({"info", out}).exit_status, 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"cpu.hex", "io.bin", "out.pkg"}));
}

// --force replaces OUT, never one of the images it is made from, under
// whatever name that image is given.
TEST_F(CreateCommand, RefusesToWriteOverItsOwnImage) {
  // Kept to prove that no refused run altered the image.
  const Bytes before = test::ReadFile(binary);
  const std::string linked = (dir.path() / "linked.bin").string();
  // The hard link and the "." path both reach the same file as binary, so comparing path strings
  // alone would not catch them.
  std::filesystem::create_hard_link(binary, linked);
  const std::string dotted = (dir.path() / "." / "io.bin").string();
  // In each run binary is the IMAGE of entry #2, so every name is expected to report #2.
  for (const std::string& output : {binary, linked, dotted}) {
    SCOPED_TRACE(output);
    const auto result = RunPkgflash({"create", output, "--description", "x", "--entry", "t", "d", hex,
                                     "--entry", "u", "e", binary, "--force"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("is also the IMAGE of --entry #2"), std::string::npos) << result.err;
    EXPECT_EQ(test::ReadFile(binary), before);
  }
}

// Two entries for one controller is legal but rarely meant: created, with a
// warning.
TEST_F(CreateCommand, WarnsOfTwoEntriesWithOneTarget) {
  const auto result = RunPkgflash({"create", out, "--description", "x", "--entry", "IO", "a", binary,
                                   "--entry", "CPU", "b", hex, "--entry", "494f0000000000000000000000000000", "c", binary});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("warning: --entry #3 has the TARGET of --entry #1"), std::string::npos) << result.err;
  // Entry #2's distinct target must not show up in any warning.
  EXPECT_EQ(result.err.find("--entry #2"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace pkgflash
